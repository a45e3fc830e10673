// What a host keeps while peers come, open streams, send and leave: three
// peers at a time each open 40 streams of 2 MiB, end them and go, round
// after round. The host's heap (measured once the peers are gone) must level
// off at about its kept-bytes cap plus a fixed overhead, instead of growing
// by what every round sent. Run alone:
//   build/bench/nethost/qev_nethost_bench --benchmark_filter=BM_HostHeapUnderPeers
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nethost/host.h"
#include "platform/memory.h"

namespace qev::nethost {
namespace {

constexpr int kPeers = 3;
constexpr int kStreamsPerPeer = 40;
constexpr std::size_t kStreamBytes = 2u << 20;
constexpr std::size_t kSend = 64u << 10;
constexpr int kRounds = 6;

asio::ip::udp::endpoint loopback() { return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }

std::shared_ptr<Host> start(std::uint8_t n, HostConfig config = {}) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(n);
  auto h = Host::start(store::identity_from_secret(secret), loopback(), config);
  if (!h) throw std::runtime_error(h.error());
  return *h;
}

void wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the host did not settle");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One peer's visit: dial, 40 streams of 2 MiB each, ended, then leave.
void visit(Host& host, std::uint8_t n) {
  auto peer = start(n);
  auto dialed = peer->dial(host.local_addr());
  if (!dialed) throw std::runtime_error(dialed.error());
  const std::string block(kSend, static_cast<char>('a' + n % 26));
  for (int s = 0; s < kStreamsPerPeer; ++s) {
    auto stream = peer->open_stream(dialed->conn_id);
    if (!stream) throw std::runtime_error(stream.error());
    for (std::size_t sent = 0; sent < kStreamBytes; sent += kSend) {
      if (!peer->send_on_stream(*stream, block, false)) throw std::runtime_error("send");
    }
    if (!peer->send_on_stream(*stream, "", true)) throw std::runtime_error("finish");
  }
  // Leave only once the host has read everything.
  const std::string id = peer->node_id();
  wait_until([&] {
    int ended = 0;
    for (auto& s : host.list_streams()) ended += (s.remote_id_hex == id && s.finished);
    return ended == kStreamsPerPeer;
  });
}

std::size_t heap() { return platform::heap_in_use().value_or(0); }

void BM_HostHeapUnderPeers(benchmark::State& state) {
  HostConfig config;
  config.kept_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    auto host = start(1, config);
    const std::size_t base = heap();
    std::size_t most = 0, last = 0;
    std::uint8_t next_peer = 10;
    std::size_t streams = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::thread> peers;
      for (int p = 0; p < kPeers; ++p) peers.emplace_back([&host, n = next_peer++] { visit(*host, n); });
      for (auto& t : peers) t.join();
      streams += kPeers * kStreamsPerPeer;
      wait_until([&] { return host->conn_count() == 0 && host->list_streams().size() == streams; });
      last = heap() - std::min(heap(), base);
      most = std::max(most, last);
      std::fprintf(stderr, "round %d: heap +%.1f MiB, logs keep %.1f MiB (cap %lld MiB), %zu streams listed\n",
                   round + 1, static_cast<double>(last) / (1 << 20),
                   static_cast<double>(host->kept_log_bytes()) / (1 << 20), static_cast<long long>(state.range(0)),
                   streams);
    }
    state.counters["heap_last_MiB"] = static_cast<double>(last) / (1 << 20);
    state.counters["heap_most_MiB"] = static_cast<double>(most) / (1 << 20);
    state.counters["kept_MiB"] = static_cast<double>(host->kept_log_bytes()) / (1 << 20);
    state.counters["sent_MiB"] =
        static_cast<double>(kRounds * kPeers * kStreamsPerPeer) * static_cast<double>(kStreamBytes) / (1 << 20);
  }
}
BENCHMARK(BM_HostHeapUnderPeers)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qev::nethost
