// What the broker benchmarks share: a broker served in this process on a
// fresh name, client connections that cannot hang a run, and latency
// percentiles.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/broker.h"
#include "wire/base64.h"
#include "wire/frame_codec.h"
#include "wire/transport.h"

namespace qev::broker {

// A broker bound on a fresh name, served on a thread of its own. Its
// standard error (a trace line per input write and per output chunk) goes
// to a file for the broker's life: written to a terminal or a pipe, every
// line would wake the reader on the other side and the figures would
// measure that.
struct LiveBroker {
  explicit LiveBroker(BindOptions options = {}) {
    dir = std::filesystem::temp_directory_path() /
          ("qev-broker-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    saved_stderr = ::dup(STDERR_FILENO);
    int log = ::open((dir / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDERR_FILENO);
      ::close(log);
    }
    ::setenv("QEV_HOME", (dir / "home").c_str(), 1);
    name = dir.filename().string();
    options.name = name;
    options.journal = dir / "effects.log";
    auto b = bind(std::move(options));
    if (b) {
      broker = *b;
      server = std::thread([b = broker] { (void)b.serve(); });
    }
  }
  ~LiveBroker() {
    if (broker) {
      broker.stop();
      server.join();
    }
    if (saved_stderr >= 0) {
      ::dup2(saved_stderr, STDERR_FILENO);
      ::close(saved_stderr);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static inline std::atomic<int> counter{0};
  int saved_stderr = -1;
  std::filesystem::path dir;
  std::string name;
  Broker broker;
  std::thread server;
};

// A client connection with a receive time-out, so a lost frame ends the run
// instead of hanging it.
inline std::optional<platform::LocalStream> connect_client(const std::string& name) {
  auto s = wire::connect(name);
  if (!s) return std::nullopt;
  timeval tv{10, 0};
  ::setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!wire::send_hello(*s, wire::Role::Brain)) return std::nullopt;
  return std::move(*s);
}

// Sends one request and reads until an output chunk holding 'x' arrives;
// the round trip in microseconds, or nothing when the connection failed.
// Frames are read from `in` (the client's buffered reading end).
inline std::optional<double> time_until_echo(const platform::LocalStream& client,
                                             wire::Reader& in, const wire::Envelope& request) {
  auto start = std::chrono::steady_clock::now();
  if (!wire::write_frame(client, request)) return std::nullopt;
  for (;;) {
    auto f = wire::read_frame(in);
    if (!f) return std::nullopt;
    if (f->kind == "output" &&
        wire::base64_decode(f->payload["data_b64"].get<std::string>())->find('x') !=
            std::string::npos) {
      break;
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

inline void report_latencies(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

}  // namespace qev::broker
