// End to end through a broker in this process, over its real socket:
// output throughput of a program writing 64 MiB, consumed by a controller
// client that decodes every frame and its base64; and the input-to-echo
// round trip. Each has a raw-pty figure beside it for comparison.

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/broker.h"
#include "live_broker.h"
#include "platform/pty.h"
#include "wire/base64.h"
#include "wire/frame_codec.h"
#include "wire/transport.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kBytes = 64 << 20;
constexpr int kEchoRounds = 2000;

uint64_t spawn(const platform::LocalStream& s, std::vector<std::string> argv) {
  wire::Json p = {{"program", argv.front()},
                  {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
                  {"rows", 24},
                  {"cols", 80}};
  if (!wire::write_frame(s, wire::make_envelope("spawn", p))) return 0;
  for (;;) {
    auto f = wire::read_frame(s);
    if (!f) return 0;
    if (f->kind == "spawned") return f->payload["session_id"].get<uint64_t>();
    if (f->kind == "error") return 0;
  }
}

void BM_BrokerOutputThroughput(benchmark::State& state) {
  LiveBroker live;
  if (!live.broker) return state.SkipWithError("bind failed");
  int64_t total = 0;
  for (auto _ : state) {
    auto client = connect_client(live.name);
    if (!client) return state.SkipWithError("connect failed");
    if (!spawn(*client, {"head", "-c", std::to_string(kBytes), "/dev/zero"})) {
      return state.SkipWithError("spawn failed");
    }
    int64_t got = 0;
    while (got < kBytes) {
      auto f = wire::read_frame(*client);
      if (!f) break;
      if (f->kind != "output") continue;
      auto bytes = wire::base64_decode(f->payload["data_b64"].get_ref<const std::string&>());
      if (!bytes) return state.SkipWithError("bad base64");
      got += static_cast<int64_t>(bytes->size());
    }
    if (got != kBytes) return state.SkipWithError("short output: the controller fell behind");
    total += got;
  }
  state.SetBytesProcessed(total);
}

void BM_RawPtyOutputThroughput(benchmark::State& state) {
  int64_t total = 0;
  for (auto _ : state) {
    auto pair = platform::open_pty(24, 80);
    if (!pair) return state.SkipWithError(pair.error().c_str());
    auto pid = platform::spawn_on_pty_slave(
        pair->slave.get(), {"head", {"-c", std::to_string(kBytes), "/dev/zero"}, {}, {}});
    if (!pid) return state.SkipWithError(pid.error().c_str());
    pair->slave.reset();
    platform::PtyChild child(*pid);
    char buf[8192];
    int64_t got = 0;
    for (;;) {
      ssize_t n = ::read(pair->master.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    (void)child.wait();
    total += got;
  }
  state.SetBytesProcessed(total);
}

const std::vector<std::string> kEchoProgram = {"/bin/sh", "-c",
                                               "stty -icanon; echo READY; exec cat >/dev/null"};

void BM_BrokerEchoRoundTrip(benchmark::State& state) {
  LiveBroker live;
  if (!live.broker) return state.SkipWithError("bind failed");
  auto client = connect_client(live.name);
  if (!client) return state.SkipWithError("connect failed");
  uint64_t sid = spawn(*client, kEchoProgram);
  if (!sid) return state.SkipWithError("spawn failed");
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    auto f = wire::read_frame(*client);
    if (!f) return state.SkipWithError("no READY");
    if (f->kind == "output") seen += *wire::base64_decode(f->payload["data_b64"].get<std::string>());
  }
  const std::string x_b64 = wire::base64_encode("x");
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      wire::Json p = {{"session_id", sid}, {"data_b64", x_b64}};
      auto took = time_until_echo(*client, wire::make_envelope("input", p));
      if (!took) return state.SkipWithError("echo lost");
      us.push_back(*took);
    }
  }
  report_latencies(state, us);
  wire::write_frame(*client, wire::make_envelope("kill", {{"session_id", sid}}));
  while (session_count(*live.broker) != 0) std::this_thread::yield();
}

void BM_RawPtyEchoRoundTrip(benchmark::State& state) {
  auto pair = platform::open_pty(24, 80);
  if (!pair) return state.SkipWithError(pair.error().c_str());
  auto pid = platform::spawn_on_pty_slave(
      pair->slave.get(), {kEchoProgram[0], {kEchoProgram[1], kEchoProgram[2]}, {}, {}});
  if (!pid) return state.SkipWithError(pid.error().c_str());
  pair->slave.reset();
  platform::PtyChild child(*pid);
  const int fd = pair->master.get();
  char buf[8192];
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return state.SkipWithError("no READY");
    seen.append(buf, static_cast<size_t>(n));
  }
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto start = Clock::now();
      if (::write(fd, "x", 1) != 1) return state.SkipWithError("write failed");
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return state.SkipWithError("echo lost");
        if (std::string_view(buf, static_cast<size_t>(n)).find('x') != std::string_view::npos) {
          break;
        }
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  report_latencies(state, us);
  child.kill_group();
  (void)child.wait();
}

BENCHMARK(BM_RawPtyOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BrokerOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawPtyEchoRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BrokerEchoRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qev::broker
