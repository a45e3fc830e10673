// Stream throughput through two brokers and their network hosts:
// client -> broker A ("net-stream-send") -> QUIC -> broker B -> subscribed
// client ("net-stream-data"), 64 MiB per iteration in 64 KiB sends. Compare
// with the QUIC layer's own figure (qev_net_bench, BM_QuicStreams/1) run
// just before it; this one is meant to reach at least half of that.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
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

  Pair() {
    platform::keep_freed_memory(8u << 20);  // as qev-daemon does
    dir = std::filesystem::temp_directory_path() / ("qev-nethost-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto lo = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    std::array<std::uint8_t, 32> a{}, b{};
    a.fill(1);
    b.fill(2);
    ha = *Host::start(store::identity_from_secret(a), lo);
    hb = *Host::start(store::identity_from_secret(b), lo);
    na = "qev-nethost-bench-a-" + std::to_string(::getpid());
    nb = "qev-nethost-bench-b-" + std::to_string(::getpid());
    ba = *broker::bind_with(na, dir / "a.log", ha);
    bb = *broker::bind_with(nb, dir / "b.log", hb);
    std::thread([b = ba] { broker::serve(b); }).detach();
    std::thread([b = bb] { broker::serve(b); }).detach();
    ca = client(na);
    cb = client(nb);
    send(ca, "net-dial", Json{{"addr", hb->local_addr()}});
    conn_id = next_of(ca, "net-dialed").payload["conn_id"].get<std::uint64_t>();
  }
};

void BM_StreamThroughBrokers(benchmark::State& state) {
  static Pair* p = new Pair();  // kept for the process: brokers have no stop
  const std::string block_b64 = wire::base64_encode(std::string(kBlock, 'q'));
  std::uint64_t frames = 0;
  for (auto _ : state) {
    send(p->ca, "net-stream-open", Json{{"conn_id", p->conn_id}});
    auto stream = next_of(p->ca, "net-stream-opened").payload["stream_id"].get<std::uint64_t>();
    send(p->ca, "net-stream-send", Json{{"stream_id", stream}, {"data_b64", block_b64}});
    // b's end of it: the newest accepted stream.
    std::uint64_t far = 0;
    while (far == 0) {
      send(p->cb, "net-streams", nullptr);
      wire::Envelope listed = next_of(p->cb, "net-streams-reply");
      for (auto& s : listed.payload["streams"]) {
        auto id = s["stream_id"].get<std::uint64_t>();
        if (!s["initiated_locally"].get<bool>() && s["next_seq"].get<std::uint64_t>() > 0 && id > far) far = id;
      }
      for (auto& s : listed.payload["streams"]) {
        if (s["stream_id"].get<std::uint64_t>() == far && s["finished"].get<bool>()) far = 0;  // an earlier one
      }
    }
    send(p->cb, "net-stream-subscribe", Json{{"stream_id", far}, {"from_seq", 0}});
    // The client encodes its two frames once: what is measured is the
    // brokers and hosts, not the client's JSON writer.
    auto send_frame = [&](bool finish) {
      return wire::encode_frame(wire::make_envelope(
                                    "net-stream-send",
                                    Json{{"stream_id", stream}, {"data_b64", block_b64}, {"finish", finish}}))
          .value();
    };
    const std::string more = send_frame(false), last = send_frame(true);
    std::thread sender([&] {
      for (std::size_t sent = kBlock; sent < kTotal; sent += kBlock) {
        if (!wire::write_encoded_frame(p->ca, sent + kBlock >= kTotal ? last : more)) return;
      }
    });
    std::size_t got = 0;
    for (;;) {
      auto f = wire::read_frame(p->cb);
      if (!f) throw std::runtime_error("read");
      if (f->kind == "net-stream-data") {
        got += wire::base64_decode(f->payload["data_b64"].get_ref<const std::string&>())->size();
        ++frames;
      } else if (f->kind == "net-stream-eof") {
        break;
      }
    }
    sender.join();
    if (got != kTotal) state.SkipWithError("lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  // Stream chunks (one "net-stream-data" frame each) per 64 MiB.
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamThroughBrokers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qev::nethost
