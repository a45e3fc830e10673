// Output throughput of a program writing 64 MiB under a pseudo-terminal:
// read through PtySurface and the output reader (query scan, sink call per
// chunk), next to a plain read loop on a raw pty master.

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/pty.h"
#include "term/pty_surface.h"
#include "term/reader.h"

namespace qev::term {
namespace {

// The shift is done in int and then widened: 64 << 20 is 67,108,864, but 2048 << 20 would
// overflow.
constexpr std::int64_t kBytes = 64 << 20;

std::vector<std::string> writer_args() { return {"-c", std::to_string(kBytes), "/dev/zero"}; }

void BM_RawPtyReadLoop(benchmark::State& state) {
  std::int64_t total = 0;
  for (auto _ : state) {
    auto pair = platform::open_pty(24, 80);
    if (!pair) return state.SkipWithError(pair.error().c_str());
    auto pid = platform::spawn_on_pty_slave(pair->slave.get(), {"head", writer_args(), {}, {}});
    if (!pid) return state.SkipWithError(pid.error().c_str());
    // While this copy of the slave stays open the master never reports an end, and the loop below
    // would block once the program has exited.
    pair->slave.reset();
    platform::PtyChild child(*pid);
    char buf[kReadBufferSize];
    std::int64_t got = 0;
    for (;;) {
      ssize_t n = ::read(pair->master.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // On Linux the master's read fails with EIO once the last slave closes, so a negative result
      // is a normal end; the count below catches an early one.
      if (n <= 0) break;
      got += n;
    }
    (void)child.wait();
    // Exact equality holds because the output is all NUL bytes: without line feeds the terminal
    // has nothing to expand.
    if (got != kBytes) return state.SkipWithError("short output");
    total += got;
  }
  state.SetBytesProcessed(total);
}

void BM_SurfaceAndReader(benchmark::State& state) {
  std::int64_t total = 0;
  for (auto _ : state) {
    auto surface = spawn_on_pty({"head", writer_args(), {}, {}}, {24, 80});
    if (!surface) return state.SkipWithError(surface.error().message().c_str());
    std::int64_t got = 0;
    auto reader = spawn_reader(**surface, [&got](std::string_view chunk) {
      got += static_cast<std::int64_t>(chunk.size());
      benchmark::DoNotOptimize(chunk.data());
    });
    if (!reader) return state.SkipWithError(reader.error().message().c_str());
    // The sink adds to `got` without a lock, so `got` may be read only after this join.
    reader->join();
    (void)(*surface)->wait();
    if (got != kBytes) return state.SkipWithError("short output");
    total += got;
  }
  state.SetBytesProcessed(total);
}

// The query scan alone, over a chunk of colored terminal text.
void BM_CursorScan(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < kReadBufferSize) chunk += "\x1b[32mok\x1b[0m some output text\r\n";
  // The loop overshoots; the cut, perhaps inside an escape sequence, makes each pass exactly the
  // size counted below.
  chunk.resize(kReadBufferSize);
  CursorScan scan = new_cursor_scan();
  for (auto _ : state) benchmark::DoNotOptimize(count_cursor_queries(scan, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReadBufferSize);
}

BENCHMARK(BM_CursorScan);
// Wall time includes the waits for the child process, which this thread's CPU time would miss.
BENCHMARK(BM_RawPtyReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SurfaceAndReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qev::term
