#include "platform/ring_queue.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qev::platform {
namespace {

// The queue's contents front to back, by index and by iteration alike.
template <typename T>
std::vector<T> contents(const RingQueue<T>& q) {
  std::vector<T> by_index;
  for (size_t i = 0; i < q.size(); ++i) by_index.push_back(q[i]);
  std::vector<T> by_iteration(q.begin(), q.end());
  EXPECT_EQ(by_index, by_iteration);
  return by_index;
}

// Runs of pushes and pops that wrap around the buffer at every size it
// grows through, checked against std::deque after every step.
TEST(RingQueue, KeepsOrderThroughWrapsAndGrowth) {
  struct Case {
    int pushes;  // per round
    int pops;    // per round
    int rounds;
  };
  const Case cases[] = {{1, 1, 50}, {3, 2, 40}, {5, 4, 60}, {7, 1, 30}, {16, 15, 20}, {40, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pushes << " pushes, " << c.pops << " pops");
    RingQueue<std::string> q;
    std::deque<std::string> model;
    int next = 0;
    for (int r = 0; r < c.rounds; ++r) {
      for (int i = 0; i < c.pushes; ++i) {
        q.push_back(std::to_string(next));
        model.push_back(std::to_string(next++));
        ASSERT_EQ(contents(q), std::vector<std::string>(model.begin(), model.end()));
      }
      for (int i = 0; i < c.pops && !model.empty(); ++i) {
        ASSERT_EQ(q.front(), model.front());
        q.pop_front();
        model.pop_front();
        ASSERT_EQ(contents(q), std::vector<std::string>(model.begin(), model.end()));
      }
      // Capacity stays a power of two that holds everything.
      ASSERT_GE(q.capacity(), q.size());
      ASSERT_EQ(q.capacity() & (q.capacity() - 1), 0u);
    }
  }
}

TEST(RingQueue, OwnsNothingUntilUsedAndReleasesItemsAtOnce) {
  RingQueue<std::shared_ptr<int>> q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);  // no buffer before the first push

  auto item = std::make_shared<int>(7);
  q.push_back(item);
  q.push_back(item);
  EXPECT_EQ(item.use_count(), 3);
  q.pop_front();
  EXPECT_EQ(item.use_count(), 2);  // a popped item is gone, not parked in the buffer

  const size_t kept = q.capacity();
  q.clear();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(q.capacity(), kept);  // cleared: the buffer stays for the next items

  q.push_back(item);
  q.release();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(q.capacity(), 0u);
  q.push_back(item);  // usable again after release
  EXPECT_EQ(*q.front(), 7);
}

// Pushing a copy of one of its own items while the buffer grows must copy
// it before the old buffer goes.
TEST(RingQueue, CopiesItsOwnItemWhileGrowing) {
  RingQueue<std::string> q;
  q.push_back(std::string(40, 'x'));
  while (q.size() < q.capacity()) q.push_back(std::string(40, 'y'));
  q.push_back(q.front());
  EXPECT_EQ(q[q.size() - 1], std::string(40, 'x'));
}

TEST(RingQueue, MovesOnlyItemsAndWholeQueues) {
  RingQueue<std::unique_ptr<int>> a;
  for (int i = 0; i < 9; ++i) a.push_back(std::make_unique<int>(i));
  a.pop_front();

  RingQueue<std::unique_ptr<int>> b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(*b.front(), 1);

  RingQueue<std::unique_ptr<int>> c;
  c.push_back(std::make_unique<int>(100));
  c = std::move(b);
  ASSERT_EQ(c.size(), 8u);
  int expect = 1;
  for (const auto& p : c) EXPECT_EQ(*p, expect++);
  c.swap(a);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(a.size(), 8u);
}

}  // namespace
}  // namespace qev::platform
