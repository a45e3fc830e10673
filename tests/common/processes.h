// The machine's processes as /proc shows them, for tests that check that
// nothing was left running. A zombie (ended, not reaped yet by whoever
// inherited it; the init of a container may never reap) counts as gone.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qev::testing {

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';
  pid_t group = 0;
  std::vector<std::string> argv;
};

// Every process that has not ended (a process that goes while it is read is
// left out).
inline std::vector<ProcessInfo> live_processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::atol(name.c_str()));
    pid_t parent = 0;
    if (!(rest >> p.state >> parent >> p.group)) continue;
    if (p.state == 'Z' || p.state == 'X') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < args.size();) {
      size_t end = args.find('\0', at);
      if (end == std::string::npos) end = args.size();
      p.argv.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The live processes of process group `group`.
inline std::vector<pid_t> live_processes_in_group(pid_t group) {
  std::vector<pid_t> out;
  for (const ProcessInfo& p : live_processes()) {
    if (p.group == group) out.push_back(p.pid);
  }
  return out;
}

// The live processes one of whose arguments is `arg` exactly.
inline std::vector<pid_t> live_processes_with_argument(std::string_view arg) {
  std::vector<pid_t> out;
  for (const ProcessInfo& p : live_processes()) {
    for (const std::string& a : p.argv) {
      if (a == arg) {
        out.push_back(p.pid);
        break;
      }
    }
  }
  return out;
}

}  // namespace qev::testing
