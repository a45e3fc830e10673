// Spawning at scale, through a broker in this process: the time from a
// spawn request to the program's first output byte with no other session
// and with 1000 idle ones; how long 1000 spawns one after another take; and
// what an idle session costs in resident memory and threads, with the
// spawning client still its controller and after that client has gone.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/broker.h"
#include "live_broker.h"
#include "wire/frame_codec.h"
#include "wire/transport.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIdleSessions = 1000;
constexpr int kTimedSpawns = 300;

// A program that says it is ready and then waits, as a shell at its prompt.
const std::vector<std::string> kIdleProgram = {"/bin/sh", "-c", "echo ready; exec sleep 100000"};

// The kibibytes of this process's resident memory, and its thread count.
struct ProcessFigures {
  double rss_kib = 0;
  double threads = 0;
};

ProcessFigures process_figures() {
  ProcessFigures out;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> out.rss_kib;
    if (key == "Threads:") status >> out.threads;
    status.ignore(1 << 20, '\n');
  }
  return out;
}

// Processor seconds this process has used, over all its threads.
double process_cpu_s() {
  rusage u;
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

wire::Envelope spawn_request(const std::vector<std::string>& argv) {
  wire::Json p = {{"program", argv.front()},
                  {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
                  {"rows", 24},
                  {"cols", 80}};
  return wire::make_envelope("spawn", p);
}

// One client connection and what arrived on it: the sessions it spawned and
// which of them have shown output or ended.
class Controller {
 public:
  explicit Controller(const std::string& name) : client_(connect_client(name)) {
    if (!client_) return;
    socket_.emplace(*client_);
    in_.emplace(*socket_);
  }
  bool ok() const { return in_.has_value(); }

  // Sends a spawn and returns its session id once "spawned" arrives.
  std::optional<uint64_t> spawn(const std::vector<std::string>& argv) {
    if (!wire::write_frame(*client_, spawn_request(argv))) return std::nullopt;
    for (;;) {
      if (!read_one()) return std::nullopt;
      if (spawned_) return std::exchange(spawned_, std::nullopt);
    }
  }

  // Reads until `done()` holds; false when the connection failed or timed out.
  template <typename Done>
  bool read_until(Done done) {
    while (!done()) {
      if (!read_one()) return false;
    }
    return true;
  }

  // A spawn request out and the time until the new session's first output
  // byte arrives, in microseconds.
  std::optional<double> time_to_first_output(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    if (!wire::write_frame(*client_, spawn_request(argv))) return std::nullopt;
    std::optional<uint64_t> sid;
    for (;;) {
      if (!read_one()) return std::nullopt;
      if (spawned_) sid = std::exchange(spawned_, std::nullopt);
      if (sid) {
        auto it = first_output_.find(*sid);
        if (it != first_output_.end()) {
          return std::chrono::duration<double, std::micro>(it->second - start).count();
        }
      }
    }
  }

  bool has_output(uint64_t sid) const { return first_output_.contains(sid); }
  size_t with_output() const { return first_output_.size(); }
  size_t exits() const { return exits_; }
  void kill(uint64_t sid) {
    (void)wire::write_frame(*client_, wire::make_envelope("kill", {{"session_id", sid}}));
  }

 private:
  bool read_one() {
    auto f = wire::read_frame(*in_);
    if (!f) return false;
    if (f->kind == "spawned") {
      spawned_ = f->payload["session_id"].get<uint64_t>();
    } else if (f->kind == "output") {
      first_output_.emplace(f->payload["session_id"].get<uint64_t>(), Clock::now());
    } else if (f->kind == "exit") {
      ++exits_;
    } else if (f->kind == "error") {
      return false;
    }
    return true;
  }

  std::optional<platform::LocalStream> client_;
  std::optional<wire::SocketStream> socket_;
  std::optional<wire::BufferedReader> in_;
  std::optional<uint64_t> spawned_;
  std::map<uint64_t, Clock::time_point> first_output_;
  size_t exits_ = 0;
};

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<double> p50_first_output(Controller& probe) {
  std::vector<double> us;
  for (int i = 0; i < kTimedSpawns; ++i) {
    auto took = probe.time_to_first_output({"/bin/echo", "x"});
    if (!took) return std::nullopt;
    us.push_back(*took);
  }
  return p50(us);
}

// p50 from spawn request to first output with no other session, 1000
// sessions spawned one after another (each request waits for its reply),
// then the resident memory and threads each of them adds once it has shown
// its first output and sits idle, and the p50 again with them all running.
// On a busy machine the wall times mostly measure waiting for a processor
// (each spawn waits for its program's exec); spawn_cpu_us_each does not.
void BM_SpawnAtScale(benchmark::State& state) {
  // Each session holds a few descriptors.
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (auto _ : state) {
    LiveBroker live;
    if (!live.broker) return state.SkipWithError("bind failed");
    Controller probe(live.name);
    auto idle_client = std::make_unique<Controller>(live.name);
    Controller& idle = *idle_client;
    if (!probe.ok() || !idle.ok()) return state.SkipWithError("connect failed");

    auto alone = p50_first_output(probe);
    if (!alone) return state.SkipWithError("a timed spawn failed");
    // The finished probe sessions leave the map before the baseline.
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (live.broker.session_count() != 0) {
      if (Clock::now() > settle) return state.SkipWithError("a timed session did not end");
      std::this_thread::yield();
    }
    const ProcessFigures before = process_figures();

    std::vector<uint64_t> sids;
    const double cpu_start = process_cpu_s();
    const auto start = Clock::now();
    for (int i = 0; i < kIdleSessions; ++i) {
      auto sid = idle.spawn(kIdleProgram);
      if (!sid) return state.SkipWithError("an idle session did not start");
      sids.push_back(*sid);
    }
    const double spawn_all_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double spawn_cpu_s = process_cpu_s() - cpu_start;
    if (!idle.read_until([&] { return idle.with_output() == sids.size(); })) {
      return state.SkipWithError("an idle session showed no output");
    }
    const ProcessFigures after = process_figures();

    auto crowded = p50_first_output(probe);
    if (!crowded) return state.SkipWithError("a timed spawn among idle sessions failed");

    // The spawning client goes: its controller pump in every session ends,
    // and what is left is the session itself (reader, exit watcher, input
    // writer, ring).
    idle_client.reset();
    const auto detach_deadline = Clock::now() + std::chrono::seconds(30);
    while (process_figures().threads > after.threads - kIdleSessions) {
      if (Clock::now() > detach_deadline) {
        return state.SkipWithError("the controller pumps did not end");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const ProcessFigures unwatched = process_figures();

    for (uint64_t sid : sids) probe.kill(sid);
    const auto end_deadline = Clock::now() + std::chrono::seconds(60);
    while (live.broker.session_count() != 0) {
      if (Clock::now() > end_deadline) return state.SkipWithError("an idle session did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    state.counters["first_output_p50_alone_us"] = *alone;
    state.counters["first_output_p50_1000_idle_us"] = *crowded;
    state.counters["first_output_ratio"] = *crowded / *alone;
    state.counters["spawn_1000_s"] = spawn_all_s;
    // This process's own processor time per spawn, all threads (the clients'
    // share is small): what the wall time would come down to on an idle
    // machine, less the programs' own start.
    state.counters["spawn_cpu_us_each"] = spawn_cpu_s * 1e6 / kIdleSessions;
    state.counters["rss_kib_per_idle"] = (after.rss_kib - before.rss_kib) / kIdleSessions;
    state.counters["threads_per_idle"] = (after.threads - before.threads) / kIdleSessions;
    // The same sessions once no client follows them: the controller pump's
    // thread (two resident stack pages) and buffers are gone.
    state.counters["rss_kib_per_idle_unwatched"] =
        (unwatched.rss_kib - before.rss_kib) / kIdleSessions;
    state.counters["threads_per_idle_unwatched"] =
        (unwatched.threads - before.threads) / kIdleSessions;
  }
}

BENCHMARK(BM_SpawnAtScale)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qev::broker
