// qev-daemon processes for tests: each with a home folder of its own, its
// stdout line read with a deadline, and stopped with SIGTERM (on Windows,
// ended).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/broker_fixture.h"
#include "common/temp_dir.h"
#include "platform/channel.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/handle_io.h"
#include "platform/path_text.h"

namespace qev::daemon::testing {

using namespace std::chrono_literals;
using broker::testing::Client;
using broker::testing::eventually;
using wire::Json;

// What to do before a daemon starts.
struct DaemonSetup {
  // Runs the daemon through this command (for instance a shell that sets
  // limits and execs "$@"); empty: the daemon itself.
  std::vector<std::string> launcher;
  // Prepares the home folder (made for it, empty).
  std::function<void(const std::filesystem::path& home)> prepare;
  // The daemon's standard error comes in with its standard output (lines()).
  bool merge_stderr = false;
};

class Daemon {
 public:
  // `env`: more NAME=value settings. The ceremony clock never asks a time
  // server in tests.
  explicit Daemon(std::vector<std::string> extra = {"--listen", "127.0.0.1:0"}, std::string name = "",
                  std::vector<std::string> env = {}, const DaemonSetup& setup = {}) {
    name_ = name.empty() ? broker::testing::unique_socket_name() : name;
    if (setup.prepare) {
      std::filesystem::create_directories(home());
      setup.prepare(home());
    }
    std::vector<std::string> settings = {"QEV_HOME=" + platform::path_to_utf8_lossy(home_.path() / "home"),
                                         "QEV_NTP_SERVER=off"};
    settings.insert(settings.end(), env.begin(), env.end());
    std::vector<std::string> command = setup.launcher;
    command.push_back(QEV_DAEMON_PATH);
    command.push_back(name_);
    command.insert(command.end(), extra.begin(), extra.end());
    if (setup.merge_stderr) command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
    auto child = spawn_with(settings, command);
    EXPECT_TRUE(child);
    if (!child) return;
    child_.emplace(std::move(*child));
    auto [tx, rx] = platform::unbounded_channel<std::string>();
    lines_ = std::move(rx);
    reader_ = std::thread([fd = child_->take_stdout(), tx = std::move(tx)]() mutable {
      std::string buf;
      char c;
      for (;;) {
        auto n = platform::read_waiting(fd.get(), &c, 1);
        if (!n || *n == 0) return;
        if (c != '\n') {
          buf += c;
          continue;
        }
        // A Windows program's standard output ends its lines with CR LF.
        if (buf.ends_with('\r')) buf.pop_back();
        if (!tx.offer(std::move(buf))) return;
        buf.clear();
      }
    });
  }
  ~Daemon() {
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // The line the daemon prints once it serves; empty when none came.
  std::string ready_line(std::chrono::milliseconds deadline = 20s) {
    auto line = lines_.recv_for(deadline);
    return line ? *line : std::string();
  }
  // Every line of a daemon that ends by itself, once its output closes
  // (within `deadline`).
  std::vector<std::string> lines(std::chrono::milliseconds deadline = 20s) {
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (auto line = lines_.recv_until(until)) out.push_back(std::move(*line));
    return out;
  }
  const std::string& name() const { return name_; }
  // The daemon's process id (a launcher and the merging shell exec it in
  // place).
  std::uint32_t pid() const { return child_->pid(); }
  std::filesystem::path home() const { return home_.path() / "home"; }

  // SIGTERM (on Windows the process is ended with 143), then the exit code
  // (nothing when it did not end in time).
  std::optional<int> stop(std::chrono::milliseconds deadline = 20s) {
    child_->terminate();
    return exit_code(deadline);
  }
  std::optional<int> exit_code(std::chrono::milliseconds deadline = 20s) {
    std::optional<int> code;
    eventually(
        [&] {
          auto r = child_->try_wait();
          if (r && *r) code = **r;
          return code.has_value();
        },
        deadline);
    return code;
  }

 private:
  // Starts the daemon with `settings` (NAME=value) in its environment: set
  // in this process's own for the start, which the child copies, and put
  // back at once.
  // Runs command[0] with the rest as its arguments and `settings` (NAME=value)
  // in its environment.
  static std::expected<platform::ChildProcess, std::error_code> spawn_with(
      const std::vector<std::string>& settings, const std::vector<std::string>& command) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& s : settings) {
      auto eq = s.find('=');
      std::string name = s.substr(0, eq);
      saved.emplace_back(name, platform::env_var(name));
      platform::set_env_var(name, s.substr(eq + 1));
    }
    auto child = platform::ChildProcess::spawn_piped(command.front(),
                                                     std::vector<std::string>(command.begin() + 1, command.end()));
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        platform::set_env_var(it->first, *it->second);
      } else {
        platform::unset_env_var(it->first);
      }
    }
    return child;
  }

  qev::testing::TempDir home_;
  std::string name_;
  std::optional<platform::ChildProcess> child_;
  platform::Receiver<std::string> lines_;
  std::thread reader_;
};

}  // namespace qev::daemon::testing
