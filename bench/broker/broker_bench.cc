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
#include <optional>
#include <string_view>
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
// 64 << 20 is 67,108,864, which still fits in an int before it is widened. The throughput runs
// compare their received count with this figure.
constexpr int64_t kBytes = 64 << 20;
constexpr int kEchoRounds = 2000;
constexpr int kSideBySideRounds = 10000;

// Starts argv[0] with the remaining elements as its arguments, so argv must not be empty. It
// returns the session id, with 0 standing for failure, which callers test as false. Frames of
// other kinds that arrive before the reply are dropped, so output seen here never reaches the
// caller's count.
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
    // The source is all zero bytes, with no newline that terminal output processing could expand
    // into two bytes. That is what lets the received count be compared exactly with kBytes.
    if (!spawn(*client, {"head", "-c", std::to_string(kBytes), "/dev/zero"})) {
      return state.SkipWithError("spawn failed");
    }
    wire::SocketStream socket(*client);
    wire::BufferedReader in(socket);
    int64_t got = 0;
    // Ends on the byte count, without waiting for "exit". A closed connection or the client's
    // receive time-out leaves the loop early, and the check below then reports the shortfall.
    while (got < kBytes) {
      auto f = wire::read_frame(in);
      if (!f) break;
      if (f->kind != "output") continue;
      // The reference avoids copying the encoded text out of the frame; it is valid only while f
      // lives, which covers the decode.
      auto bytes = wire::base64_decode(f->payload["data_b64"].get_ref<const std::string&>());
      if (!bytes) return state.SkipWithError("bad base64");
      got += static_cast<int64_t>(bytes->size());
    }
    if (got != kBytes) return state.SkipWithError("short output: the controller fell behind");
    total += got;
  }
  // Three full iterations give 3 * 67,108,864 = 201,326,592 bytes, counted after base64 decoding,
  // so the framing overhead is not credited as throughput.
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
    // The parent's copy of the slave has to go once the child has its own. While it stayed open,
    // the master would never report the end of output and the read loop would block after head
    // exits.
    pair->slave.reset();
    platform::PtyChild child(*pid);
    char buf[8192];
    int64_t got = 0;
    for (;;) {
      ssize_t n = ::read(pair->master.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Besides 0, an error is a normal ending here: on Linux, reading the master fails with EIO
      // once the last slave descriptor is closed.
      if (n <= 0) break;
      got += n;
    }
    (void)child.wait();
    total += got;
  }
  state.SetBytesProcessed(total);
}

// Without canonical mode a single byte is delivered with no newline after it. The echo comes from
// the terminal itself, since cat's output is discarded, so each "x" comes back once; cat still
// drains the input queue over thousands of rounds. READY is printed after stty, so seeing it means
// the mode is set, and it holds no lowercase x that could pass for an echo.
const std::vector<std::string> kEchoProgram = {"/bin/sh", "-c",
                                               "stty -icanon; echo READY; exec cat >/dev/null"};

// A program under a bare pseudo-terminal: the write of one byte and the
// read of its echo, nothing else.
class RawEcho {
 public:
  // A failure at any step returns with ready_ still false; callers must check ready() before
  // calling round().
  RawEcho() {
    auto pair = platform::open_pty(24, 80);
    if (!pair) return;
    auto pid = platform::spawn_on_pty_slave(
        pair->slave.get(), {kEchoProgram[0], {kEchoProgram[1], kEchoProgram[2]}, {}, {}});
    if (!pid) return;
    pair->slave.reset();
    master_ = std::move(pair->master);
    child_.emplace(*pid);
    std::string seen;
    char buf[8192];
    // Text is accumulated because a read may split the word, for example "REA" and then "DY".
    while (seen.find("READY") == std::string::npos) {
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) return;
      seen.append(buf, static_cast<size_t>(n));
    }
    ready_ = true;
  }
  ~RawEcho() {
    if (child_) {
      // The kill must precede the wait: master_ is still open while this body runs, so cat would
      // go on waiting for input and never exit.
      child_->kill_group();
      (void)child_->wait();
    }
  }
  bool ready() const { return ready_; }
  // Microseconds from the write to the echo; nothing when it was lost.
  std::optional<double> round() {
    auto start = Clock::now();
    if (::write(master_.get(), "x", 1) != 1) return std::nullopt;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      // Output without an x is skipped, such as a line ending left over from READY. With one byte
      // outstanding at a time, the x found belongs to this round's write.
      if (std::string_view(buf, static_cast<size_t>(n)).find('x') != std::string_view::npos) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  platform::OwnedFd master_;
  std::optional<platform::PtyChild> child_;
  bool ready_ = false;
};

// The same program hosted by a broker, driven by a controller client over
// the broker's socket: an "input" request out, an "output" frame back.
class BrokerEcho {
 public:
  BrokerEcho() {
    if (!live_.broker) return;
    client_ = connect_client(live_.name);
    if (!client_) return;
    // The spawn reply is read straight from the client; the buffered reader is set up afterwards
    // and takes over all later reads.
    sid_ = spawn(*client_, kEchoProgram);
    if (!sid_) return;
    socket_.emplace(*client_);
    in_.emplace(*socket_);
    std::string seen;
    while (seen.find("READY") == std::string::npos) {
      auto f = wire::read_frame(*in_);
      if (!f) return;
      if (f->kind == "output") {
        seen += *wire::base64_decode(f->payload["data_b64"].get<std::string>());
      }
    }
    ready_ = true;
  }
  ~BrokerEcho() {
    if (!sid_) return;
    (void)wire::write_frame(*client_, wire::make_envelope("kill", {{"session_id", sid_}}));
    while (live_.broker.session_count() != 0) std::this_thread::yield();
  }
  bool ready() const { return ready_; }
  std::optional<double> round() {
    wire::Json p = {{"session_id", sid_}, {"data_b64", x_b64_}};
    // The envelope is built as an argument, before time_until_echo starts its clock, so building
    // the JSON is not part of the figure.
    return time_until_echo(*client_, *in_, wire::make_envelope("input", p));
  }

 private:
  // Declared first and so destroyed last: the reader, socket and client are gone before the broker
  // is stopped.
  LiveBroker live_;
  std::optional<platform::LocalStream> client_;
  std::optional<wire::SocketStream> socket_;
  std::optional<wire::BufferedReader> in_;
  uint64_t sid_ = 0;
  bool ready_ = false;
  const std::string x_b64_ = wire::base64_encode("x");
};

// Rig needs a default constructor, ready() and round(). One rig serves the whole run, so its
// start-up stays outside the samples.
template <typename Rig>
void echo_round_trips(benchmark::State& state) {
  Rig rig;
  if (!rig.ready()) return state.SkipWithError("the echo program did not start");
  std::vector<double> us;
  // One iteration is a batch of 2000 rounds, so the benchmark's own time covers the batch; the
  // per-round figures are the counters. With 2000 samples the p99 is element 1980 after sorting.
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto took = rig.round();
      if (!took) return state.SkipWithError("echo lost");
      us.push_back(*took);
    }
  }
  report_latencies(state, us);
}

void BM_RawPtyEchoRoundTrip(benchmark::State& state) { echo_round_trips<RawEcho>(state); }
void BM_BrokerEchoRoundTrip(benchmark::State& state) { echo_round_trips<BrokerEcho>(state); }

// Both, one round of each in turn, so that both see the same load on a
// shared machine; the ratio of the two p99 figures is the one to compare.
void BM_EchoRoundTripSideBySide(benchmark::State& state) {
  RawEcho raw;
  BrokerEcho broker;
  if (!raw.ready() || !broker.ready()) return state.SkipWithError("an echo program did not start");
  std::vector<double> raw_us;
  std::vector<double> broker_us;
  for (auto _ : state) {
    for (int i = 0; i < kSideBySideRounds; ++i) {
      // The raw round finishes before the broker round starts, so neither is timed while the other
      // is in flight.
      auto a = raw.round();
      auto b = broker.round();
      if (!a || !b) return state.SkipWithError("echo lost");
      raw_us.push_back(*a);
      broker_us.push_back(*b);
    }
  }
  std::sort(raw_us.begin(), raw_us.end());
  std::sort(broker_us.begin(), broker_us.end());
  // Needs a sorted, non-empty vector and a percentage below 100. Multiplying before dividing keeps
  // the integer index exact: 10000 * 99 / 100 = 9900, which leaves 99 larger samples above it.
  auto at = [](const std::vector<double>& v, int per_cent) { return v[v.size() * per_cent / 100]; };
  state.counters["raw_p50_us"] = at(raw_us, 50);
  state.counters["raw_p99_us"] = at(raw_us, 99);
  state.counters["broker_p50_us"] = at(broker_us, 50);
  state.counters["broker_p99_us"] = at(broker_us, 99);
  state.counters["p99_ratio"] = at(broker_us, 99) / at(raw_us, 99);
}

// Real time is used because much of the work happens in other threads and processes, which the
// benchmark thread's CPU time would not show.
BENCHMARK(BM_RawPtyOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BrokerOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawPtyEchoRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BrokerEchoRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EchoRoundTripSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qev::broker
