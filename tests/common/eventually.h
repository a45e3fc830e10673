// Polls a condition that another thread makes true, with a deadline so a
// wrong program fails the test instead of hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qev::testing {

// Polls `done` until it holds or the deadline passes; the pause between
// polls grows from 1 ms to 20 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + deadline;
  auto pause = 1ms;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
  }
  return done();
}

}  // namespace qev::testing
