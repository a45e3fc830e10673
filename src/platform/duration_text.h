// Durations as error and log texts show them: the largest unit that holds at
// least one whole ("5s", "1.5s", "250ms", "10µs", "1ns"), with only the
// fraction digits that are not zero; zero is "0ns".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qev::platform {

// A negative duration shows as zero.
std::string duration_text(std::chrono::nanoseconds duration);
// Whole milliseconds, the whole 64-bit range: "18446744073709551.615s" at
// the top.
std::string duration_text_ms(std::uint64_t ms);
// Always in seconds: "0.3s", "60s".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace qev::platform
