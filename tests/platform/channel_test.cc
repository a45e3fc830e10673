#include "platform/channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qev::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

TEST(Channel, BoundedOfferTellsFullFromClosed) {
  auto [tx, rx] = bounded_channel<std::string>(2);
  EXPECT_TRUE(tx.offer(std::string("a")));
  EXPECT_TRUE(tx.offer(std::string("b")));
  std::string refused = "c";
  EXPECT_EQ(tx.offer(std::move(refused)).error(), OfferError::kFull);
  EXPECT_EQ(refused, "c");  // a refused value stays with the caller
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_TRUE(tx.offer(std::move(refused)));
  EXPECT_FALSE(tx.is_closed());

  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.offer(std::string("d")).error(), OfferError::kClosed);
  EXPECT_EQ(tx.send(std::string("d")).error(), OfferError::kClosed);
}

TEST(Channel, UnboundedTakesEverythingUntilTheReceiverGoes) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.offer(i));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), i);
  { Receiver<int> gone = std::move(rx); }
  EXPECT_EQ(tx.offer(1).error(), OfferError::kClosed);
}

TEST(Channel, ReceiveDrainsBeforeReportingDisconnect) {
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.offer(1));
  ASSERT_TRUE(copy.offer(2));
  tx.reset();
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);  // a copy still lives
  ASSERT_TRUE(copy.offer(3));
  copy.reset();
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kDisconnected);
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::kDisconnected);  // at once
  EXPECT_EQ(rx.recv_for(std::chrono::hours::max()).error(), RecvError::kDisconnected);
}

TEST(Channel, ReceiveWithTimeoutTellsTimeoutFromDisconnect) {
  auto [tx, rx] = bounded_channel<int>(4);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::kTimeout);
  std::thread later([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.offer(7));
    // Dropping the only sender wakes a waiting receiver.
  });
  EXPECT_EQ(rx.recv_for(kDeadline), 7);
  EXPECT_EQ(rx.recv_for(kDeadline).error(), RecvError::kDisconnected);
  later.join();
}

TEST(Channel, BlockingReceiveWakesOnItemAndOnLastSender) {
  auto [tx, rx] = bounded_channel<int>(1);
  std::thread producer([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(5)); });
  EXPECT_EQ(rx.recv(), 5);
  EXPECT_EQ(rx.recv(), std::nullopt);
  producer.join();
}

TEST(Channel, BlockingSendWaitsForRoomOrForTheReceiverToGo) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.offer(1));
  std::thread producer([&tx] { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv(), 1);  // makes room for the waiting send
  EXPECT_EQ(rx.recv(), 2);
  producer.join();

  ASSERT_TRUE(tx.offer(3));
  std::thread blocked([&tx] { EXPECT_EQ(tx.send(4).error(), OfferError::kClosed); });
  rx.reset();
  blocked.join();
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx]() mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  tx.reset();
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  EXPECT_EQ(total, kProducers * kItems);
  for (auto& t : producers) t.join();
}

TEST(Channel, DefaultHandlesAreClosedAndDisconnected) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_EQ(tx.offer(1).error(), OfferError::kClosed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kDisconnected);
}

}  // namespace
}  // namespace qev::platform
