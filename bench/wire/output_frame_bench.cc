// Encoding and decoding "output" frames with 8 KiB chunks: the broker
// encodes one per chunk read from a session, clients decode every one.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/base64.h"
#include "wire/events.h"
#include "wire/frame_codec.h"

namespace qev::wire {
namespace {

std::string chunk() {
  std::string c(8192, '\0');
  // 131 is odd, so any 256 bytes in a row hold each byte value once, starting 7, 138, 13; the 8192
  // bytes hold each value 32 times.
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return c;
}

void BM_EncodeOutputFrameDirect(benchmark::State& state) {
  const std::string bytes = chunk();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto frame = encode_output_frame(3, seq++, bytes);
    benchmark::DoNotOptimize(frame);
  }
  // Counts the chunk's raw bytes, not the frame's: 8192 bytes become 10924 characters of base64,
  // so throughput on the wire is higher than this figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EncodeOutputFrameDirect);

// The same chunk and numbering as the direct benchmark, but an envelope is built first and then
// encoded, so the difference between the two is the cost of that route.
void BM_EncodeOutputFrameGeneral(benchmark::State& state) {
  const std::string bytes = chunk();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto frame = encode_frame(output_envelope(3, seq++, bytes));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EncodeOutputFrameGeneral);

void BM_DecodeOutputFrame(benchmark::State& state) {
  const std::string bytes = chunk();
  // Encoded once outside the timed loop, so that only decoding is measured.
  const std::string frame = encode_output_frame(3, 1, bytes).value();
  for (auto _ : state) {
    // Reading uses up the input, so each pass needs a new reader that starts at the frame's first
    // byte.
    StringReader in(frame);
    auto envelope = read_frame(in);
    auto event = from_json<OutputEvent>(std::move(envelope->payload));
    auto data = base64_decode(event->data_b64);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeOutputFrame);

// The figure we track: one chunk encoded and decoded, MB/s of chunk bytes.
void BM_OutputEncodeDecode(benchmark::State& state) {
  const std::string bytes = chunk();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto frame = encode_output_frame(3, seq++, bytes);
    StringReader in(std::move(*frame));
    auto envelope = read_frame(in);
    auto event = from_json<OutputEvent>(std::move(envelope->payload));
    auto data = base64_decode(event->data_b64);
    // Checks that decoding succeeded and gave back 8192 bytes; the contents are not compared.
    if (!data || data->size() != bytes.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OutputEncodeDecode);

}  // namespace
}  // namespace qev::wire
