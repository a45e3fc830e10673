// Translation injection: the cost of holding operator input back while an
// injection runs, the text conversion of endpoint input, and the round trip
// from "endpoint-input" to the injected key's echo through a scripted
// translation binary.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/inject.h"
#include "platform/utf8.h"
#include "live_broker.h"
#include "wire/base64.h"
#include "wire/frame_codec.h"

namespace qev::broker {
namespace {

// Rounds within the single iteration. The percentiles are then elements 150 and 297 of the 300
// sorted samples.
constexpr int kInjectRounds = 300;

void BM_FloorHoldsOperatorInput(benchmark::State& state) {
  SharedFloor floor;
  // Opened once and left open, so each call below takes the path that holds input back.
  floor.floor.open_floor();
  const std::string chunk(16, 'k');
  int64_t n = 0;
  for (auto _ : state) {
    {
      // The inner braces release the lock before the clearing step takes it again. The lock is
      // part of the measured cost, though no other thread contends for it here.
      std::lock_guard lock(floor.mu);
      benchmark::DoNotOptimize(floor.floor.buffer_if_open(chunk));
    }
    // Bounds the held input: 4096 chunks of 16 bytes are 65,536 bytes. The clearing is timed too,
    // but spread over 4096 iterations.
    if (++n % 4096 == 0) {
      std::lock_guard lock(floor.mu);
      floor.floor.buffered.clear();
    }
  }
  state.SetBytesProcessed(n * static_cast<int64_t>(chunk.size()));
}

// The 43-byte phrase mixes ASCII, a two-byte and a four-byte sequence and one invalid byte.
// Repeated until it reaches 65,536 bytes, it ends at 1525 copies, or 65,575 bytes. Throughput
// counts these input bytes, not the converted length.
void BM_Utf8Lossy(benchmark::State& state) {
  std::string text;
  while (text.size() < 65536) text += "plain ascii, caf\xC3\xA9, \xF0\x9F\x98\x80 and a bad \xFF byte. ";
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf8_lossy(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Each event is answered with the key "x" and a commit.
void BM_InjectionRoundTrip(benchmark::State& state) {
  LiveBroker live;
  if (!live.broker) return state.SkipWithError("bind failed");
  auto bin = live.dir / "translator.sh";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable and run. It answers only lines containing "type":"event" and ignores
  // others.
  std::ofstream(bin) << "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in "
                        "*'\"type\":\"event\"'*) printf '{\"key\":\"x\"}\\n{\"commit\":true}\\n' "
                        ";; esac; done\n";
  ::chmod(bin.c_str(), 0755);
  auto client = connect_client(live.name);
  if (!client) return state.SkipWithError("connect failed");
  wire::Json spawn = {{"program", "/bin/sh"},
                      {"args", {"-c", "stty -icanon; echo READY; exec cat >/dev/null"}},
                      {"rows", 24},
                      {"cols", 80},
                      {"endpoint", "bench-ep"},
                      {"translation_binary", bin.string()}};
  if (!wire::write_frame(*client, wire::make_envelope("spawn", spawn))) {
    return state.SkipWithError("spawn failed");
  }
  uint64_t sid = 0;
  std::string seen;
  // Both the session id and READY are needed, in whichever order their frames arrive; output that
  // comes before "spawned" is kept.
  while (!sid || seen.find("READY") == std::string::npos) {
    auto f = wire::read_frame(*client);
    if (!f || f->kind == "error") return state.SkipWithError("spawn failed");
    if (f->kind == "spawned") sid = f->payload["session_id"].get<uint64_t>();
    if (f->kind == "output") seen += *wire::base64_decode(f->payload["data_b64"].get<std::string>());
  }
  // "go" contains no x, so only the key supplied by the script can satisfy time_until_echo.
  const wire::Json request = {{"endpoint", "bench-ep"}, {"data_b64", wire::base64_encode("go")}};
  wire::SocketStream socket(*client);
  wire::BufferedReader in(socket);
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kInjectRounds; ++i) {
      auto took = time_until_echo(*client, in, wire::make_envelope("endpoint-input", request));
      if (!took) return state.SkipWithError("echo lost");
      us.push_back(*took);
    }
  }
  report_latencies(state, us);
  // The session must end before live is destroyed, since that stops the broker and deletes the
  // directory holding the script.
  wire::write_frame(*client, wire::make_envelope("kill", {{"session_id", sid}}));
  while (live.broker.session_count() != 0) std::this_thread::yield();
}

}  // namespace

BENCHMARK(BM_FloorHoldsOperatorInput);
BENCHMARK(BM_Utf8Lossy);
BENCHMARK(BM_InjectionRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace qev::broker
