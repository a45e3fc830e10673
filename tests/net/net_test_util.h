// Shared helpers of the endpoint tests: a runtime, seeded keys and a bounded
// block_on so that a broken operation fails the test instead of hanging it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "net/quic.h"
#include "net/runtime.h"

namespace qev::net::testing {

inline std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  s.fill(n);
  return s;
}

inline asio::ip::udp::endpoint loopback() {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
}

// A deterministic byte pattern that differs per stream.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t salt) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u ^ salt;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

inline constexpr auto kDeadline = std::chrono::seconds(30);

// Runs `task` on the runtime; a task that outlives the generous deadline
// fails the test.
template <class T>
T run(Runtime& rt, Task<T> task, std::chrono::seconds deadline = kDeadline) {
  auto r = rt.block_on(with_timeout(deadline, std::move(task)));
  if (!r) {
    ADD_FAILURE() << "operation did not finish within the deadline";
    throw std::runtime_error("deadline");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace qev::net::testing

// ASSERT_* returns from the function, which a coroutine cannot; these end the
// coroutine instead.
#define CO_ASSERT_TRUE(cond)                              \
  if (!(cond)) {                                          \
    ADD_FAILURE() << "assertion failed: " #cond;          \
    co_return;                                            \
  } else                                                  \
    (void)0
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
