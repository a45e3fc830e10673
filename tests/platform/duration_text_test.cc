/*
 * Pins the exact text of durations in two styles: one picks the largest unit that gives a whole
 * part, the other keeps to seconds. Both drop trailing zeros from the fraction, so 1010 ms reads
 * "1.01s".
 */
#include "platform/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qev::platform {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, LargestWholeUnitWithTheFractionItNeeds) {
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(10us), "10\u00b5s");
  EXPECT_EQ(duration_text(1ns), "1ns");
  EXPECT_EQ(duration_text(0ns), "0ns");
  // Negative durations are clamped to zero, and zero is written in nanoseconds whatever unit it
  // came in.
  EXPECT_EQ(duration_text(-5ns), "0ns");
  EXPECT_EQ(duration_text(1001000ns), "1.001ms");

  struct Case {
    std::uint64_t ms;
    const char* text;
  };
  for (auto [ms, text] : std::vector<Case>{{30000, "30s"}, {1500, "1.5s"}, {250, "250ms"}, {0, "0ns"},
                                           {5000, "5s"}, {1001, "1.001s"}, {1, "1ms"}, {1010, "1.01s"}}) {
    EXPECT_EQ(duration_text_ms(ms), text) << ms;
    if (ms > 0) {
      EXPECT_EQ(duration_text(std::chrono::milliseconds(ms)), text) << ms;
    }
  }
  // This many milliseconds would overflow 64 bits if converted to nanoseconds first.
  EXPECT_EQ(duration_text_ms(UINT64_MAX), "18446744073709551.615s");
}

TEST(DurationText, SecondsTextStaysInSeconds) {
  EXPECT_EQ(seconds_text(60000ms), "60s");
  EXPECT_EQ(seconds_text(300ms), "0.3s");
  EXPECT_EQ(seconds_text(1ms), "0.001s");
  EXPECT_EQ(seconds_text(1234ms), "1.234s");
  EXPECT_EQ(seconds_text(0ms), "0s");
}

}  // namespace
}  // namespace qev::platform
