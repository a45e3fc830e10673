#include "net/runtime.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "net/pipe.h"
#include "net_test_util.h"

namespace qev::net {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
using testing::run;

TEST(Runtime, BlockOnRunsTaskAndIsRefusedOnItsOwnThreads) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> Task<void> { throw std::runtime_error("boom"); co_return; }()),
               std::runtime_error);

  std::promise<std::string> seen;
  rt.spawn([](Runtime& r, std::promise<std::string>& out) -> Task<void> {
    try {
      r.block_on([]() -> Task<int> { co_return 1; }());
      out.set_value("not refused");
    } catch (const std::logic_error& e) {
      out.set_value(e.what());
    }
    co_return;
  }(rt, seen));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(f.get(), "block_on called from a runtime thread");
}

TEST(Runtime, DetachedTaskFailureDoesNotStopTheRuntime) {
  Runtime rt(1);
  rt.spawn([]() -> Task<void> { throw std::runtime_error("task failed on purpose"); co_return; }(),
           "failing test task");
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(Runtime, TimeoutCancelsAStalledPipeReadWithoutLosingData) {
  Runtime rt;
  auto [a, b] = make_pipe();
  run(rt, [](PipeEnd& a, PipeEnd& b) -> Task<void> {
    auto timed = co_await with_timeout(50ms, b.read.read_some());
    EXPECT_FALSE(timed.has_value());
    std::vector<std::uint8_t> msg{1, 2, 3};
    EXPECT_TRUE((co_await a.write.write_all(msg)).has_value());
    auto got = co_await b.read.read_some();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, msg);
    // An operation that wins the race keeps its result.
    auto quick = co_await with_timeout(10s, a.write.write_all(msg));
    EXPECT_TRUE(quick.has_value());
  }(a, b));
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  Runtime rt;
  auto start = std::chrono::steady_clock::now();
  run(rt, sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Runtime, TaskSetYieldsResultsInCompletionOrder) {
  Runtime rt;
  run(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify gates[3];
    TaskSet<int> set(ex);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](Notify& gate, int id) -> Task<int> {
        if (!co_await gate.notified()) co_return -1;
        if (id == 1) throw std::runtime_error("task 1 failed");
        co_return id;
      }(gates[i], i));
    }
    std::vector<std::string> order;
    for (int i : {2, 0, 1}) {
      gates[i].notify_one();
      auto r = co_await set.next();
      if (!r) break;
      if (r->index() == 0) {
        order.push_back(std::to_string(std::get<0>(*r)));
      } else {
        order.push_back("failed");
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2", "0", "failed"}));
    EXPECT_FALSE((co_await set.next()).has_value());

    // Aborting cancels what still runs; each cancelled task still reports.
    TaskSet<int> second(ex);
    Notify never;
    second.spawn([](Notify& n) -> Task<int> { co_return (co_await n.notified()) ? 1 : -1; }(never));
    second.abort_all();
    auto r = co_await second.next();
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_EQ(r->index(), 0u);
    EXPECT_EQ(std::get<0>(*r), -1);
  }());
}

TEST(Runtime, AsyncMutexExcludesAndHandsOver) {
  Runtime rt;
  run(rt, []() -> Task<void> {
    AsyncMutex m;
    auto g = co_await m.lock();
    CO_ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    auto blocked = co_await with_timeout(30ms, m.lock());
    EXPECT_FALSE(blocked.has_value());
    g->unlock();
    auto g2 = co_await with_timeout(10s, m.lock());
    CO_ASSERT_TRUE(g2.has_value());
    EXPECT_TRUE(g2->has_value());
  }());
}

// A coroutine that parks on state it owns itself (a cycle no wake breaks)
// while stop() is under way, in a handler the runtime's thread was still
// running, is dropped all the same: what it holds goes with the runtime, and
// nothing of it stays registered for a later runtime, likely at the same
// address, to find and destroy against a context long gone.
TEST(Runtime, StopDropsWhatParksWhileItsThreadsFinish) {
  for (int round = 0; round < 40; ++round) {
    auto rt = std::make_unique<Runtime>(1);
    auto probe = std::make_shared<int>(round);
    std::weak_ptr<int> held = probe;
    std::promise<void> started;
    std::promise<void> release;
    rt->spawn([](std::shared_ptr<int> probe, std::promise<void>& started,
                 std::shared_future<void> release) -> Task<void> {
      started.set_value();
      // Holds the runtime's only thread while stop() begins.
      if (release.wait_for(testing::kDeadline) != std::future_status::ready) co_return;
      auto own = std::make_shared<Waiter>();
      co_await own->wait();
      ADD_FAILURE() << "woken: " << *probe;
    }(std::move(probe), started, release.get_future().share()));
    ASSERT_EQ(started.get_future().wait_for(testing::kDeadline), std::future_status::ready);
    std::thread stopper([&] { rt->stop(); });
    release.set_value();
    stopper.join();
    rt.reset();
    EXPECT_TRUE(held.expired()) << "round " << round;
    // The next runtime's own stop must find nothing of the last one.
    Runtime next(1);
    EXPECT_EQ(next.block_on([]() -> Task<int> { co_return 5; }()), 5);
  }
}

TEST(Pipe, KeepsOrderAndAppliesBackPressure) {
  Runtime rt;
  auto [a, b] = make_pipe();
  run(rt, [](PipeEnd& a, PipeEnd& b) -> Task<void> {
    auto data = pattern(3 * kPipeBuffer + 123, 9);
    // With nobody reading, only one buffer's worth fits.
    auto first = co_await with_timeout(50ms, a.write.write_all(data));
    EXPECT_FALSE(first.has_value());
    std::vector<std::uint8_t> got(kPipeBuffer);
    EXPECT_TRUE((co_await b.read.read_exact(got)).has_value());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    auto more = co_await with_timeout(10ms, b.read.read_some());
    EXPECT_FALSE(more.has_value()) << "the cancelled write left bytes beyond the buffer";

    // Writer and reader concurrently: everything arrives in order.
    auto ex = co_await asio::this_coro::executor;
    TaskSet<bool> writer(ex);
    writer.spawn([](PipeWriteHalf& w, std::vector<std::uint8_t>& d) -> Task<bool> {
      bool ok = (co_await w.write_all(d)).has_value();
      w.shutdown();
      co_return ok;
    }(a.write, data));
    std::vector<std::uint8_t> all;
    for (;;) {
      auto chunk = co_await b.read.read_some();
      EXPECT_TRUE(chunk.has_value());
      if (!chunk || chunk->empty()) break;
      EXPECT_LE(chunk->size(), kPipeBuffer);
      all.insert(all.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(all, data);
    auto w = co_await writer.next();
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(std::get<0>(*w));

    // The other direction is independent; an early end is an error, and a
    // gone reader breaks the pipe.
    std::vector<std::uint8_t> two{7, 8};
    EXPECT_TRUE((co_await b.write.write_all(two)).has_value());
    b.write.shutdown();
    std::vector<std::uint8_t> three(3);
    auto early = co_await a.read.read_exact(three);
    CO_ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), "pipe ended early: got 2 of 3 bytes");
    auto [c, d] = make_pipe();
    { auto gone = std::move(d.read); }
    auto broken = co_await c.write.write_all(two);
    CO_ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "broken pipe: the reader is gone");
  }(a, b));
}

}  // namespace
}  // namespace qev::net
