// Two hosts whose stream is held up by a subscriber that reads nothing use
// no CPU to speak of while nothing can move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "nethost/host_fixture.h"
#include "platform/cpu_time.h"

namespace qev::nethost {
namespace {

using namespace testing;

TEST(StallCost, StalledSubscriberCostsNeitherHostAnything) {
  // Long enough that neither the bound nor the subscriber's write time-out
  // ends the stall while it is measured.
  auto a = start_host(1, test_config(120000));
  auto b = start_host(2, test_config(120000));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  auto stream = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(a->send_on_stream(*stream, "first", false));
  std::uint64_t far = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : b->list_streams()) {
      if (!s.initiated_locally && s.next_seq > 0) far = s.stream_id;
    }
    return far != 0;
  }));
  Subscriber idle(/*reading=*/false, std::chrono::minutes(2));
  ASSERT_TRUE(b->subscribe_stream(far, idle.writer(), 0));

  // Sends until one waits for good; each one that returns is progress.
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t sends = 0;
    bool stop = false;
    bool failed = false;
  } progress;
  std::thread sender([&] {
    const std::string piece(64 * 1024, 'x');
    for (;;) {
      auto sent = a->send_on_stream(*stream, piece, false);
      std::lock_guard lock(progress.mu);
      if (!sent) progress.failed = true;
      if (!sent || progress.stop) return;
      ++progress.sends;
      progress.cv.notify_all();
    }
  });
  // A spell of two seconds in which no send returned, after another such
  // spell, is a stall (a send of 64 KiB that can move takes far less, and
  // the spell before lets the last data that did move settle in b); what
  // both hosts (and this process's idle threads) used meanwhile is the
  // stall's cost. Spells with progress in them do not count. (b's stream
  // list is no witness: it waits for the log, which the write to the idle
  // subscriber holds.)
  constexpr auto kSpell = std::chrono::seconds(2);
  constexpr auto kMostCpu = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  bool measured = false;
  int quiet_spells = 0;
  std::chrono::nanoseconds used{};
  while (!measured && std::chrono::steady_clock::now() < until) {
    // Traffic the other way still flows, and makes a flush the connection.
    if (auto poked = b->send_on_stream(far, "poke", false); !poked) {
      ADD_FAILURE() << "a send the other way failed: " << poked.error();
      break;
    }
    std::unique_lock lock(progress.mu);
    if (progress.failed) break;
    const auto sends = progress.sends;
    const auto cpu0 = platform::process_cpu_time();
    const bool moved = progress.cv.wait_for(lock, kSpell, [&] { return progress.sends != sends || progress.failed; });
    used = platform::process_cpu_time() - cpu0;
    quiet_spells = moved ? 0 : quiet_spells + 1;
    measured = quiet_spells >= 2;
  }
  {
    std::lock_guard lock(progress.mu);
    progress.stop = true;
    EXPECT_FALSE(progress.failed) << "a send failed";
  }
  EXPECT_TRUE(measured) << "the stream never stalled";
  EXPECT_LT(used, kMostCpu) << "CPU used over a stall of " << kSpell.count() << " s: "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
  // The subscriber reads again: the stream moves, the waiting send returns.
  idle.start_reading();
  sender.join();
}

}  // namespace
}  // namespace qev::nethost
