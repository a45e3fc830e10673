// qev-daemon processes for tests: each with a home folder of its own, its
// stdout line read with a deadline, and stopped with SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_fixture.h"
#include "broker/temp_dir.h"
#include "platform/channel.h"
#include "platform/child_process.h"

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
    std::vector<std::string> args = {"QEV_HOME=" + (home_.path() / "home").string(), "QEV_NTP_SERVER=off"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), setup.launcher.begin(), setup.launcher.end());
    args.push_back(QEV_DAEMON_PATH);
    args.push_back(name_);
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = "env";
    if (setup.merge_stderr) {
      args.insert(args.begin(), {"-c", "exec env \"$@\" 2>&1", "sh"});
      program = "sh";
    }
    auto child = platform::ChildProcess::spawn_piped(program, args);
    EXPECT_TRUE(child);
    if (!child) return;
    child_.emplace(std::move(*child));
    auto [tx, rx] = platform::unbounded_channel<std::string>();
    lines_ = std::move(rx);
    reader_ = std::thread([fd = child_->take_stdout(), tx = std::move(tx)]() mutable {
      std::string buf;
      char c;
      while (::read(fd.get(), &c, 1) == 1) {
        if (c != '\n') {
          buf += c;
          continue;
        }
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
  // The daemon's process id (`env` and a launcher exec it in place).
  pid_t pid() const { return static_cast<pid_t>(child_->pid()); }
  std::filesystem::path home() const { return home_.path() / "home"; }

  // SIGTERM, then the exit code (nothing when it did not end in time).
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
  broker::testing::TempDir home_;
  std::string name_;
  std::optional<platform::ChildProcess> child_;
  platform::Receiver<std::string> lines_;
  std::thread reader_;
};

}  // namespace qev::daemon::testing
