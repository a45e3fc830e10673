#include "platform/channel.h"

#include <atomic>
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

// recv_all takes everything queued, in order; what it took keeps its place
// in the bound (all but the item being worked on) until the next receive,
// which also wakes a sender waiting for room.
TEST(Channel, RecvAllTakesTheQueueAndHoldsItsPlaceInTheBound) {
  auto [tx, rx] = bounded_channel<int>(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.offer(i));
  std::vector<int> batch;
  ASSERT_TRUE(rx.recv_all(batch));
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));
  // Three in hand hold two places: one more fits.
  EXPECT_TRUE(tx.offer(4));
  EXPECT_EQ(tx.offer(5).error(), OfferError::kFull);

  std::atomic<bool> sent{false};
  std::thread waiting_sender([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(5));
    sent = true;
  });
  batch.clear();
  ASSERT_TRUE(rx.recv_all(batch));  // frees the places: the sender gets in
  EXPECT_EQ(batch.front(), 4);
  waiting_sender.join();
  EXPECT_TRUE(sent);
  if (batch.size() == 1) {
    ASSERT_TRUE(rx.recv_all(batch));
  }
  EXPECT_EQ(batch, (std::vector<int>{4, 5}));

  // Appended behind what `out` holds; false only once drained and
  // disconnected.
  ASSERT_TRUE(tx.offer(6));
  tx.reset();
  batch = {0};
  ASSERT_TRUE(rx.recv_all(batch));
  EXPECT_EQ(batch, (std::vector<int>{0, 6}));
  EXPECT_FALSE(rx.recv_all(batch));
  EXPECT_EQ(batch, (std::vector<int>{0, 6}));
}

// A receiver blocked in recv_all is woken by an offer and by the last
// sender leaving; offers made while it is busy are all there next time.
TEST(Channel, RecvAllWakesOnOfferAndOnLastSender) {
  auto [tx, rx] = bounded_channel<int>(1000);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<int> all;
  while (rx.recv_all(all)) {
  }
  producer.join();
  ASSERT_EQ(all.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace qev::platform
