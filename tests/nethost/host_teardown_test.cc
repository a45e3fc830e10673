// Hosts going down with work in flight: streams sending both ways over QUIC
// and through loopback pipes, subscribers that read and one that does not,
// sends waiting for room, pumps handing chunks to the writers. Every round
// must end, each host destroyed on whichever thread dropped it last, within
// a deadline; a teardown that hangs aborts the program instead of holding
// the run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nethost/host_fixture.h"

namespace qev::nethost {
namespace {

using namespace testing;

// Aborts the program when not dismissed within `limit`.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not end within %llds\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A thread that sends on one stream until told to stop or a send fails. It
// holds the host too, so the host may go on this thread.
class Sender {
 public:
  Sender(std::shared_ptr<Host> host, std::uint64_t stream, std::size_t chunk)
      : thread_([this, host = std::move(host), stream, chunk]() mutable {
          const std::string bytes(chunk, 's');
          while (!stop_.load()) {
            if (!host->send_on_stream(stream, bytes, false)) break;
            sent_.fetch_add(1);
          }
          host.reset();
        }) {}
  ~Sender() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

enum class Order { kDialerFirst, kAcceptorFirst, kRuntimeStoppedFirst, kSendersLast };

TEST(HostTeardown, HostsGoDownWithStreamsInFlight) {
  const Order orders[] = {Order::kDialerFirst, Order::kAcceptorFirst, Order::kRuntimeStoppedFirst,
                          Order::kSendersLast};
  for (int round = 0; round < 12; ++round) {
    const Order order = orders[round % 4];
    SCOPED_TRACE("round " + std::to_string(round));
    Watchdog watchdog(std::chrono::seconds(60), "teardown round " + std::to_string(round));
    // Subscribers outlive the hosts (the broker's connections do too). The
    // one that never reads breaks after a short write time-out.
    Subscriber live_a, live_b, presence_a;
    Subscriber stuck(false, std::chrono::milliseconds(50));
    HostConfig config = test_config(2000);
    config.stream_log_capacity = 8;
    config.writer_threads = 2;
    auto a = start_host(1, config);
    auto b = start_host(2, config);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->subscribe_presence(presence_a.writer(), 0));
    EXPECT_TRUE(b->subscribe_presence(stuck.writer(), 0));
    auto dialed = a->dial(b->local_addr());
    ASSERT_TRUE(dialed) << dialed.error();

    std::vector<std::unique_ptr<Sender>> senders_a, senders_b;
    auto finish = [](std::vector<std::unique_ptr<Sender>>& senders) {
      for (auto& s : senders) s->finish();
    };
    for (int i = 0; i < 3; ++i) {
      auto s = a->open_stream(dialed->conn_id);
      ASSERT_TRUE(s) << s.error();
      senders_a.push_back(std::make_unique<Sender>(a, *s, 4096u << i));
    }
    auto loop_a = a->dial_loopback();
    auto near_a = a->open_stream(loop_a.conn_id);
    ASSERT_TRUE(near_a) << near_a.error();
    senders_a.push_back(std::make_unique<Sender>(a, *near_a, 32768));
    ASSERT_TRUE(a->subscribe_stream(*near_a - 1, live_a.writer(), 0));

    // b's side: the accepted streams, one read, one stuck, one with nobody;
    // each is sent back on as well.
    std::vector<wire::NetStreamInfo> in;
    ASSERT_TRUE(eventually([&] {
      in = accepted_streams(*b, dialed->conn_id);
      return in.size() == 3;
    }));
    ASSERT_TRUE(b->subscribe_stream(in[0].stream_id, live_b.writer(), 0));
    ASSERT_TRUE(b->subscribe_stream(in[1].stream_id, stuck.writer(), 0));
    for (auto& s : in) senders_b.push_back(std::make_unique<Sender>(b, s.stream_id, 16384));
    // Under way: bytes reach both live subscribers.
    EXPECT_FALSE(live_b.read_data(1).empty());
    EXPECT_FALSE(live_a.read_data(1).empty());

    switch (order) {
      case Order::kDialerFirst:
        // a goes while b still sends to it.
        finish(senders_a);
        a.reset();
        finish(senders_b);
        b.reset();
        break;
      case Order::kAcceptorFirst:
        finish(senders_b);
        b.reset();
        finish(senders_a);
        a.reset();
        break;
      case Order::kRuntimeStoppedFirst:
        // What is queued on the runtimes stays queued until the hosts go.
        finish(senders_a);
        finish(senders_b);
        a->runtime().stop();
        b->runtime().stop();
        a.reset();
        b.reset();
        break;
      case Order::kSendersLast:
        // The senders hold the last references: each host goes on a sender
        // thread, just after one of its sends.
        a.reset();
        b.reset();
        finish(senders_a);
        finish(senders_b);
        break;
    }
  }
}

}  // namespace
}  // namespace qev::nethost
