// The machine's processes as /proc shows them, for tests that check that
// nothing was left running. A zombie (ended, not reaped yet by whoever
// inherited it; the init of a container may never reap) counts as gone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qev::testing {

// The whole of a /proc file; empty when it cannot be read (the process
// ends meanwhile: a stream would throw on that read error).
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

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
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and ')'.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::atol(name.c_str()));
    pid_t parent = 0;
    if (!(rest >> p.state >> parent >> p.group)) continue;
    if (p.state == 'Z' || p.state == 'X') continue;
    const std::string args = read_proc_file(entry.path() / "cmdline");
    for (size_t at = 0; at < args.size();) {
      size_t stop = args.find('\0', at);
      if (stop == std::string::npos) stop = args.size();
      p.argv.push_back(args.substr(at, stop - at));
      at = stop + 1;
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
