// Stream throughput through two brokers and their network hosts:
// client -> broker A ("net-stream-send") -> QUIC -> broker B -> subscribed
// client ("net-stream-data"), 64 MiB per iteration in sends of the size given
// (64 KiB, and 1 MiB: more than the stream's send buffer takes at once).
// Compare with the QUIC layer's own figure (qev_net_bench, BM_QuicStreams/1)
// run just before it; this one is meant to reach at least half of that.
// Each host's CPU time is counted apart: the threads made while it and its
// broker were set up (runtime, writers, the broker's connection threads).
//
// BM_StalledSubscriber: the CPU both hosts use while a stream is held up
// by a subscriber that reads nothing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "broker/broker.h"
#include "nethost/host.h"
#include "platform/memory.h"
#include "wire/base64.h"
#include "wire/envelope.h"
#include "wire/frame_codec.h"
#include "wire/hello.h"
#include "wire/transport.h"

namespace qev::nethost {
namespace {

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kBlock = 64u << 10;

using wire::Json;

// The threads of this process, by kernel id.
std::set<long> thread_ids() {
  std::set<long> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stol(e.path().filename().string()));
  }
  return ids;
}

// CPU seconds of the given threads of this process (those still running).
double cpu_seconds(const std::set<long>& ids) {
  double total = 0;
  for (long id : ids) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
    unsigned long long run_ns = 0;
    if (in >> run_ns) total += static_cast<double>(run_ns) / 1e9;
  }
  return total;
}

std::set<long> minus(const std::set<long>& after, const std::set<long>& before) {
  std::set<long> out;
  for (long id : after) {
    if (!before.count(id)) out.insert(id);
  }
  return out;
}

platform::LocalStream client(const std::string& name) {
  auto s = wire::connect(name);
  if (!s) throw std::runtime_error("connect: " + s.error().message);
  if (!wire::send_hello(*s, wire::Role::Brain)) throw std::runtime_error("hello");
  return std::move(*s);
}

void send(const platform::LocalStream& s, std::string_view kind, Json payload) {
  if (!wire::write_frame(s, wire::make_envelope(kind, std::move(payload)))) throw std::runtime_error("send");
}

wire::Envelope next_of(const platform::LocalStream& s, std::string_view kind) {
  for (;;) {
    auto f = wire::read_frame(s);
    if (!f) throw std::runtime_error("read");
    if (f->kind == kind) return *f;
    if (f->kind == "error") throw std::runtime_error(f->payload["message"].get<std::string>());
  }
}

struct Pair {
  std::filesystem::path dir;
  std::shared_ptr<Host> ha, hb;
  broker::Broker ba, bb;
  std::string na, nb;
  platform::LocalStream ca, cb;
  std::uint64_t conn_id = 0;

  std::set<long> threads_a, threads_b;  // each host's and its broker's

  Pair() {
    platform::keep_freed_memory(8u << 20);  // as qev-daemon does
    dir = std::filesystem::temp_directory_path() / ("qev-nethost-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto lo = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    std::array<std::uint8_t, 32> a{}, b{};
    a.fill(1);
    b.fill(2);
    na = "qev-nethost-bench-a-" + std::to_string(::getpid());
    nb = "qev-nethost-bench-b-" + std::to_string(::getpid());
    // One side at a time, so that the threads each one starts are known;
    // a status round trip makes sure the client's connection thread runs.
    auto side = [&](const std::array<std::uint8_t, 32>& secret, const std::string& name, const char* log,
                    std::shared_ptr<Host>& host, broker::Broker& brk, platform::LocalStream& conn) {
      auto before = thread_ids();
      host = *Host::start(store::identity_from_secret(secret), lo);
      broker::BindOptions options;
      options.name = name;
      options.journal = dir / log;
      options.net = host;
      brk = *broker::bind(std::move(options));
      std::thread([b = brk] { b.serve(); }).detach();
      conn = client(name);
      send(conn, "net-status", nullptr);
      next_of(conn, "net-status-reply");
      return minus(thread_ids(), before);
    };
    threads_a = side(a, na, "a.log", ha, ba, ca);
    threads_b = side(b, nb, "b.log", hb, bb, cb);
    send(ca, "net-dial", Json{{"addr", hb->local_addr()}});
    conn_id = next_of(ca, "net-dialed").payload["conn_id"].get<std::uint64_t>();
  }
};

Pair& shared_pair() {
  static Pair* p = new Pair();  // kept for the process: brokers have no stop
  return *p;
}

// Opens a stream from a to b; b's end of it (the newest accepted stream that
// has data) once the first send of `first_b64` reached it.
std::pair<std::uint64_t, std::uint64_t> open_stream(Pair& p, const std::string& first_b64) {
  send(p.ca, "net-stream-open", Json{{"conn_id", p.conn_id}});
  auto stream = next_of(p.ca, "net-stream-opened").payload["stream_id"].get<std::uint64_t>();
  send(p.ca, "net-stream-send", Json{{"stream_id", stream}, {"data_b64", first_b64}});
  std::uint64_t far = 0;
  while (far == 0) {
    send(p.cb, "net-streams", nullptr);
    wire::Envelope listed = next_of(p.cb, "net-streams-reply");
    for (auto& s : listed.payload["streams"]) {
      auto id = s["stream_id"].get<std::uint64_t>();
      if (!s["initiated_locally"].get<bool>() && s["next_seq"].get<std::uint64_t>() > 0 && id > far) far = id;
    }
    for (auto& s : listed.payload["streams"]) {
      if (s["stream_id"].get<std::uint64_t>() == far && s["finished"].get<bool>()) far = 0;  // an earlier one
    }
  }
  return {stream, far};
}

void BM_StreamThroughBrokers(benchmark::State& state) {
  Pair& p = shared_pair();
  const auto block = static_cast<std::size_t>(state.range(0));
  const std::string block_b64 = wire::base64_encode(std::string(block, 'q'));
  std::uint64_t frames = 0;
  double cpu_a = 0, cpu_b = 0;
  for (auto _ : state) {
    auto [stream, far] = open_stream(p, block_b64);
    send(p.cb, "net-stream-subscribe", Json{{"stream_id", far}, {"from_seq", 0}});
    // The client encodes its two frames once: what is measured is the
    // brokers and hosts, not the client's JSON writer.
    auto send_frame = [&](bool finish) {
      return wire::encode_frame(wire::make_envelope(
                                    "net-stream-send",
                                    Json{{"stream_id", stream}, {"data_b64", block_b64}, {"finish", finish}}))
          .value();
    };
    const std::string more = send_frame(false), last = send_frame(true);
    const double a0 = cpu_seconds(p.threads_a), b0 = cpu_seconds(p.threads_b);
    std::thread sender([&] {
      for (std::size_t sent = block; sent < kTotal; sent += block) {
        if (!wire::write_encoded_frame(p.ca, sent + block >= kTotal ? last : more)) return;
      }
    });
    std::size_t got = 0;
    for (;;) {
      auto f = wire::read_frame(p.cb);
      if (!f) throw std::runtime_error("read");
      if (f->kind == "net-stream-data") {
        got += wire::base64_decode(f->payload["data_b64"].get_ref<const std::string&>())->size();
        ++frames;
      } else if (f->kind == "net-stream-eof") {
        break;
      }
    }
    sender.join();
    cpu_a += cpu_seconds(p.threads_a) - a0;
    cpu_b += cpu_seconds(p.threads_b) - b0;
    if (got != kTotal) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  // Stream chunks (one "net-stream-data" frame each) per 64 MiB.
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
  // CPU seconds per 64 MiB of the sending and the receiving side.
  state.counters["send_cpu_s"] = benchmark::Counter(cpu_a, benchmark::Counter::kAvgIterations);
  state.counters["recv_cpu_s"] = benchmark::Counter(cpu_b, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamThroughBrokers)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A subscriber that reads nothing holds the stream up: the receiving host
// stops reading it, QUIC flow control stops the sender, and the sending
// client's next send waits in its broker. Reported: each side's CPU use over
// the stall, as a share of one core.
void BM_StalledSubscriber(benchmark::State& state) {
  Pair& p = shared_pair();
  const std::string block_b64 = wire::base64_encode(std::string(kBlock, 's'));
  constexpr auto kStall = std::chrono::seconds(10);
  double share_a = 0, share_b = 0;
  for (auto _ : state) {
    auto [stream, far] = open_stream(p, block_b64);
    // A client of b that subscribes and then never reads.
    platform::LocalStream idle = client(p.nb);
    send(idle, "net-stream-subscribe", Json{{"stream_id", far}, {"from_seq", 0}});
    // Send until a send is still not answered after a second: a's broker is
    // then waiting for room that only b's reading would make. Sends are
    // answered only on failure, so a status request after each one tells
    // when it was taken.
    for (;;) {
      send(p.ca, "net-stream-send", Json{{"stream_id", stream}, {"data_b64", block_b64}});
      send(p.ca, "net-status", nullptr);
      auto answered = p.ca.wait_readable(std::chrono::milliseconds(1000));
      if (!answered || !*answered) break;
      next_of(p.ca, "net-status-reply");
    }
    const double a0 = cpu_seconds(p.threads_a), b0 = cpu_seconds(p.threads_b);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kStall);  // the interval measured
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share_a += (cpu_seconds(p.threads_a) - a0) / wall;
    share_b += (cpu_seconds(p.threads_b) - b0) / wall;
    // The idle client goes; b's broker drops its subscription and the
    // stream drains, so a's pending send completes.
    idle.shutdown();
    next_of(p.ca, "net-status-reply");
  }
  state.counters["send_core_share"] = benchmark::Counter(share_a, benchmark::Counter::kAvgIterations);
  state.counters["recv_core_share"] = benchmark::Counter(share_b, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StalledSubscriber)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qev::nethost
