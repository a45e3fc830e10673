// What the output path costs, side by side with a raw pseudo-terminal in
// the same run, so that both see the same load on a shared machine:
//
// - OutputCostSideBySide: a program writes 64 MiB; a raw-pty reader and a
//   broker controller client take turns. Throughput, and host CPU per MiB:
//   everything the run costs, the program included (for the raw pty: the
//   program and the reader; for the broker: the program, every broker
//   thread and the controller client, which decodes every frame). The
//   broker's share without its client is reported apart.
// - OutputFanOut: 64 MiB to a controller and 32 viewers. Broker CPU per MiB
//   (the process minus the client threads and the program), and a check
//   that every subscriber got every chunk in order and nobody was evicted.
//
// CPU time, not wall time, is the figure to compare on a busy machine.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "live_broker.h"
#include "platform/pty.h"
#include "wire/base64.h"
#include "wire/frame_codec.h"
#include "wire/transport.h"

namespace qev::broker {
namespace {

constexpr int64_t kOutputBytes = 64 << 20;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kViewers = 32;

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// CPU seconds (user + system) of this process, and of its reaped children.
struct CpuTimes {
  double self = 0;
  double children = 0;
  static CpuTimes now() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
            seconds_of(children.ru_utime) + seconds_of(children.ru_stime)};
  }
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<uint64_t> spawn_session(const platform::LocalStream& s,
                                      std::vector<std::string> argv) {
  wire::Json p = {{"program", argv.front()},
                  {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
                  {"rows", 24},
                  {"cols", 80}};
  if (!wire::write_frame(s, wire::make_envelope("spawn", p))) return std::nullopt;
  for (;;) {
    auto f = wire::read_frame(s);
    if (!f || f->kind == "error") return std::nullopt;
    if (f->kind == "spawned") return f->payload["session_id"].get<uint64_t>();
  }
}

// Reads a subscriber's frames cheaply, so that 33 of them keep up with one
// broker: the kind, the sequence number and the decoded length of output
// frames are taken from the body without parsing the JSON or the base64.
class FrameScanner {
 public:
  struct Seen {
    std::string_view kind;
    uint64_t seq = 0;
    size_t bytes = 0;
  };

  explicit FrameScanner(const platform::LocalStream& s) : s_(s), buf_(256 * 1024) {}

  // The next frame; nothing at the end of the stream or on a time-out.
  std::optional<Seen> next() {
    if (!fill(4)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + begin_);
    size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (!fill(4 + len)) return std::nullopt;
    std::string_view body(buf_.data() + begin_ + 4, len);
    begin_ += 4 + len;
    Seen seen;
    seen.kind = field(body, R"("kind":")", '"');
    if (seen.kind == "output") {
      auto seq = field(body, R"("seq":)", ',');
      std::from_chars(seq.data(), seq.data() + seq.size(), seen.seq);
      auto data = field(body, R"("data_b64":")", '"');
      size_t pad = 0;
      while (pad < data.size() && data[data.size() - 1 - pad] == '=') ++pad;
      seen.bytes = data.size() / 4 * 3 - pad;
    }
    return seen;
  }

 private:
  static std::string_view field(std::string_view body, std::string_view key, char end) {
    size_t at = body.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    size_t stop = body.find(end, at);
    return body.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
  }

  bool fill(size_t want) {
    if (end_ - begin_ >= want) return true;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (want > buf_.size()) buf_.resize(want);
    while (end_ < want) {
      ssize_t n = ::recv(s_.fd(), buf_.data() + end_, buf_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<size_t>(n);
    }
    return true;
  }

  const platform::LocalStream& s_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// What one subscriber received up to "exit".
struct Received {
  int64_t bytes = 0;
  uint64_t chunks = 0;
  bool in_order = true;  // sequence numbers 0, 1, 2, ... without a gap
  bool evicted = false;
  bool exited = false;
  double cpu_seconds = 0;  // the reading thread's
};

Received read_until_exit(FrameScanner& in) {
  Received r;
  const double cpu_start = thread_cpu_seconds();
  while (auto f = in.next()) {
    if (f->kind == "output") {
      if (f->seq != r.chunks) r.in_order = false;
      ++r.chunks;
      r.bytes += static_cast<int64_t>(f->bytes);
    } else if (f->kind == "viewer_evicted") {
      r.evicted = true;
    } else if (f->kind == "exit") {
      r.exited = true;
      break;
    }
  }
  r.cpu_seconds = thread_cpu_seconds() - cpu_start;
  return r;
}

struct RunFigures {
  double wall = 0;
  double host_cpu = 0;    // everything but the broker's client
  double client_cpu = 0;  // the broker's client
  bool ok = false;
};

RunFigures raw_pty_run() {
  RunFigures fig;
  auto pair = platform::open_pty(24, 80);
  if (!pair) return fig;
  const CpuTimes cpu0 = CpuTimes::now();
  const double wall0 = wall_seconds();
  auto pid = platform::spawn_on_pty_slave(
      pair->slave.get(), {"head", {"-c", std::to_string(kOutputBytes), "/dev/zero"}, {}, {}});
  if (!pid) return fig;
  pair->slave.reset();
  platform::PtyChild child(*pid);
  std::vector<char> buf(8192);
  int64_t got = 0;
  for (;;) {
    ssize_t n = ::read(pair->master.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  (void)child.wait();
  fig.wall = wall_seconds() - wall0;
  const CpuTimes cpu1 = CpuTimes::now();
  fig.host_cpu = (cpu1.self - cpu0.self) + (cpu1.children - cpu0.children);
  fig.ok = got == kOutputBytes;
  return fig;
}

RunFigures broker_run(const LiveBroker& live) {
  RunFigures fig;
  auto client = connect_client(live.name);
  if (!client) return fig;
  const CpuTimes cpu0 = CpuTimes::now();
  const double wall0 = wall_seconds();
  const double client0 = thread_cpu_seconds();
  if (!spawn_session(*client, {"head", "-c", std::to_string(kOutputBytes), "/dev/zero"})) {
    return fig;
  }
  // The controller decodes every frame and its base64, as a terminal would.
  wire::SocketStream socket(*client);
  wire::BufferedReader in(socket);
  int64_t got = 0;
  for (;;) {
    auto f = wire::read_frame(in);
    if (!f) break;
    if (f->kind == "exit") break;
    if (f->kind != "output") continue;
    auto bytes = wire::base64_decode(f->payload["data_b64"].get_ref<const std::string&>());
    if (!bytes) return fig;
    got += static_cast<int64_t>(bytes->size());
  }
  fig.client_cpu = thread_cpu_seconds() - client0;
  fig.wall = wall_seconds() - wall0;
  const CpuTimes cpu1 = CpuTimes::now();
  fig.host_cpu = (cpu1.self - cpu0.self) - fig.client_cpu + (cpu1.children - cpu0.children);
  fig.ok = got == kOutputBytes;
  return fig;
}

void BM_OutputCostSideBySide(benchmark::State& state) {
  LiveBroker live;
  if (!live.broker) return state.SkipWithError("bind failed");
  RunFigures raw_sum, broker_sum;
  int runs = 0;
  for (auto _ : state) {
    // Turn about, so that a burst of load elsewhere hits both alike.
    RunFigures raw = raw_pty_run();
    RunFigures brk = broker_run(live);
    if (!raw.ok) return state.SkipWithError("the raw pty run lost output");
    if (!brk.ok) return state.SkipWithError("the broker run lost output");
    raw_sum.wall += raw.wall;
    raw_sum.host_cpu += raw.host_cpu;
    broker_sum.wall += brk.wall;
    broker_sum.host_cpu += brk.host_cpu;
    broker_sum.client_cpu += brk.client_cpu;
    ++runs;
  }
  const double mib = static_cast<double>(kOutputBytes) * runs / kMiB;
  state.counters["raw_MiB_per_s"] = mib / raw_sum.wall;
  state.counters["broker_MiB_per_s"] = mib / broker_sum.wall;
  state.counters["throughput_ratio"] = raw_sum.wall / broker_sum.wall;
  state.counters["raw_cpu_ms_per_MiB"] = raw_sum.host_cpu * 1000 / mib;
  state.counters["broker_host_cpu_ms_per_MiB"] =
      (broker_sum.host_cpu + broker_sum.client_cpu) * 1000 / mib;
  state.counters["host_cpu_ratio"] =
      (broker_sum.host_cpu + broker_sum.client_cpu) / raw_sum.host_cpu;
  state.counters["of_which_client_ms_per_MiB"] = broker_sum.client_cpu * 1000 / mib;
}

void BM_OutputFanOut(benchmark::State& state) {
  LiveBroker live;
  if (!live.broker) return state.SkipWithError("bind failed");
  double broker_cpu = 0, wall = 0;
  int runs = 0;
  for (auto _ : state) {
    auto controller = connect_client(live.name);
    if (!controller) return state.SkipWithError("connect failed");
    // The program waits for a line, so that every viewer is in from the
    // first chunk; it does not echo it.
    auto sid = spawn_session(
        *controller, {"/bin/sh", "-c",
                      "stty -echo; read go; exec head -c " + std::to_string(kOutputBytes) +
                          " /dev/zero"});
    if (!sid) return state.SkipWithError("spawn failed");
    std::vector<platform::LocalStream> viewers;
    for (int i = 0; i < kViewers; ++i) {
      auto v = connect_client(live.name);
      if (!v) return state.SkipWithError("connect failed");
      wire::Json p = {{"session_id", *sid}, {"from_seq", 0}, {"intent", "viewer"}};
      if (!wire::write_frame(*v, wire::make_envelope("subscribe", p))) {
        return state.SkipWithError("subscribe failed");
      }
      // The viewer's "size" may come first.
      auto reply = wire::read_frame(*v);
      while (reply && reply->kind == "size") reply = wire::read_frame(*v);
      if (!reply || reply->kind != "subscribed" || reply->payload["role"] != "viewer") {
        return state.SkipWithError("not a viewer");
      }
      viewers.push_back(std::move(*v));
    }
    std::vector<Received> got(kViewers + 1);
    std::vector<std::thread> readers;
    std::vector<std::unique_ptr<FrameScanner>> scanners;
    scanners.push_back(std::make_unique<FrameScanner>(*controller));
    for (auto& v : viewers) scanners.push_back(std::make_unique<FrameScanner>(v));
    for (size_t i = 0; i < scanners.size(); ++i) {
      readers.emplace_back([&, i] { got[i] = read_until_exit(*scanners[i]); });
    }
    const CpuTimes cpu0 = CpuTimes::now();
    const double main0 = thread_cpu_seconds();
    const double wall0 = wall_seconds();
    wire::Json input = {{"session_id", *sid}, {"data_b64", wire::base64_encode("go\n")}};
    if (!wire::write_frame(*controller, wire::make_envelope("input", input))) {
      return state.SkipWithError("input failed");
    }
    for (auto& t : readers) t.join();
    wall += wall_seconds() - wall0;
    const CpuTimes cpu1 = CpuTimes::now();
    double clients = thread_cpu_seconds() - main0;
    for (const Received& r : got) clients += r.cpu_seconds;
    broker_cpu += (cpu1.self - cpu0.self) - clients;
    for (size_t i = 0; i < got.size(); ++i) {
      const Received& r = got[i];
      if (r.evicted) return state.SkipWithError("a viewer was evicted");
      if (!r.exited) return state.SkipWithError("a subscriber saw no exit");
      if (!r.in_order) return state.SkipWithError("a subscriber missed a chunk");
      if (r.bytes != got[0].bytes || r.bytes < kOutputBytes) {
        return state.SkipWithError("a subscriber got less output than the program wrote");
      }
    }
    ++runs;
  }
  const double mib = static_cast<double>(kOutputBytes) * runs / kMiB;
  state.counters["broker_cpu_ms_per_MiB"] = broker_cpu * 1000 / mib;
  state.counters["MiB_per_s"] = mib / wall;
}

BENCHMARK(BM_OutputCostSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OutputFanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace qev::broker
