// The pairing codec's memory bound (a frame never costs more than its
// announced length, whatever counts it claims) and the cost of one SPAKE2
// exchange with its tags.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pairing/pair_frame.h"
#include "pairing/spake2.h"
#include "pairing/transcript.h"
#include "store/identity.h"

namespace {

// Replacing the global operator new makes this program count the bytes it requests, and the decode
// benchmarks read that counter just before and after a decode to report its cost. Frees are not
// subtracted, so the difference is the total requested, not the peak held. The SPAKE2 benchmark
// ignores the counter and plays both sides of an exchange in one thread, up to the initiator's
// check of the responder's tag.
std::atomic<std::size_t> g_allocated{0};

}  // namespace

// malloc(0) may return null, which would look like a failure here, so a zero-size request takes
// one byte but adds 0 to the counter. The default array new forwards to this one and is counted
// too.
void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qev::pairing {
namespace {

std::vector<std::uint8_t> seed_body(int members) {
  SeedFrame seed;
  seed.epoch = 1;
  for (int i = 0; i < members; ++i) {
    seed.members.push_back({std::string(64, 'a'), "", "box", std::string(64, 'b'),
                            store::Json::parse(R"({"id":"x","addrs":[{"Ip":"127.0.0.1:4433"}]})"), "1700000000", 1});
  }
  return encode_pair_frame(seed);
}

void BM_DecodeSeed(benchmark::State& state) {
  auto body = seed_body(static_cast<int>(state.range(0)));
  std::size_t allocated = 0;
  for (auto _ : state) {
    // Read after the body is built, so only the decode is counted. The value is overwritten on
    // each pass: alloc_bytes describes the last decode, not a sum.
    auto before = g_allocated.load(std::memory_order_relaxed);
    auto frame = decode_pair_frame(body);
    allocated = g_allocated.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["alloc_bytes"] = static_cast<double>(allocated);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeSeed)->Arg(0)->Arg(10)->Arg(300);

// A Seed that claims 2^32 - 1 members and carries none: refused as
// truncated without allocating for the count.
void BM_DecodeLyingCount(benchmark::State& state) {
  std::vector<std::uint8_t> body{7};
  // One type byte and 28 zero bytes make 29; the four 0xFF bytes that follow are the member count,
  // and the body ends there at 33 bytes.
  body.resize(1 + 20 + 8, 0);
  for (int i = 0; i < 4; ++i) body.push_back(0xFF);
  std::size_t allocated = 0;
  for (auto _ : state) {
    auto before = g_allocated.load(std::memory_order_relaxed);
    auto frame = decode_pair_frame(body);
    allocated = g_allocated.load(std::memory_order_relaxed) - before;
    if (frame) state.SkipWithError("a lying count was accepted");
    benchmark::DoNotOptimize(frame);
  }
  state.counters["alloc_bytes"] = static_cast<double>(allocated);
}
BENCHMARK(BM_DecodeLyingCount);

void BM_Spake2WithTags(benchmark::State& state) {
  std::array<std::uint8_t, 32> s1{}, s2{};
  s1.fill(1);
  s2.fill(2);
  PairingTranscript t{"lab", 7, 56666667, store::public_identity(store::identity_from_secret(s1)),
                      store::public_identity(store::identity_from_secret(s2))};
  std::string code = "1234-5678";
  std::span<const std::uint8_t> pw(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
  for (auto _ : state) {
    auto [a, msg_a] = spake_start(t, pw);
    // The responder is built directly from Spake2, with the same password and the identities in
    // the same order, initiator first, as both sides must agree on them.
    auto b = Spake2::start(SpakeSide::kB, pw, pairing_identity(t, PairingRole::kInitiator),
                           pairing_identity(t, PairingRole::kResponder));
    auto msg_b = b.message();
    auto key = b.finish(msg_a);
    // The tag covers both messages, so it can only be made once each side has produced its own.
    auto tag = confirm_tag(t, key->span(), PairingRole::kResponder, msg_a, msg_b);
    // The initiator's state is moved away here, so every iteration has to start a new exchange.
    auto outcome = spake_finish(std::move(a), msg_b, tag);
    if (!outcome) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_Spake2WithTags);

}  // namespace
}  // namespace qev::pairing
