// Delivery to clients: a client that stops reading holds up only what it
// follows itself; other clients' streams and presence events, new
// subscribers of the streams it followed and admissions go on. A client
// owed more than the logs still keep, past a bound, is cut off; one whose
// replays the logs still keep is not, however large they are.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/stderr_pipe.h"
#include "nethost/delivery_lane.h"
#include "nethost/host_fixture.h"
#include "platform/log.h"

namespace qev::nethost {
namespace {

using namespace testing;

// What a client that is not held up gets within: far below the broker's
// 30 s write time-out, for which a client stuck in a write holds its lane.
constexpr auto kPrompt = 5s;

// A loopback pair of `h`: the end sent on and the end whose log shows it.
struct Pair {
  std::uint64_t opened = 0;
  std::uint64_t accepted = 0;
};
Pair loopback_pair(Host& h) {
  auto opened = h.open_stream(h.dial_loopback().conn_id);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  return opened ? Pair{*opened, *opened - 1} : Pair{};
}

std::size_t kept_raw_bytes(Host& h, std::uint64_t stream) {
  return stream_entry(h, stream)->log->kept_bytes.load();
}

// Until a write to `sub` is under way and stays so: its socket is full.
bool wait_stuck(Subscriber& sub) {
  int in_a_row = 0;
  return eventually([&] {
    in_a_row = sub.writer()->try_write("") == wire::TryWriteResult::kWouldBlock ? in_a_row + 1 : 0;
    return in_a_row >= 5;
  });
}

// Runs `fn` on a thread of its own; whether it returned within `deadline`
// (the thread is joined either way).
bool returns_within(std::chrono::milliseconds deadline, const std::function<void()>& fn) {
  std::promise<void> done;
  std::thread t([&] {
    fn();
    done.set_value();
  });
  const bool in_time = done.get_future().wait_for(deadline) == std::future_status::ready;
  t.join();
  return in_time;
}

std::string presence_event_kind(const std::optional<wire::Envelope>& e) {
  if (!e || e->kind != "net-presence-event") return "";
  return e->payload["kind"].get<std::string>();
}

// One client stuck on more streams than the stores' pool has threads: every
// one of its streams has frames waiting for it, and a write to it waits.
// Another client's replay, live chunks and presence events, and a dial's
// admission, still come at once.
TEST(Delivery, ClientStuckOnManyStreamsHoldsUpNoOtherClient) {
  constexpr int kStuckStreams = static_cast<int>(kDefaultWriterThreads) + 1;
  constexpr std::size_t kEach = 256 * 1024;
  HostConfig config = test_config();
  config.writer_threads = kDefaultWriterThreads;
  auto b = start_host(2, config);
  auto c = start_host(3);
  ASSERT_TRUE(b && c);
  Subscriber stuck(false);
  std::vector<Pair> followed;
  for (int i = 0; i < kStuckStreams; ++i) {
    followed.push_back(loopback_pair(*b));
    ASSERT_TRUE(b->subscribe_stream(followed.back().accepted, stuck.writer(), 0));
  }
  for (auto& p : followed) send_all(*b, p.opened, std::string(kEach, 's'), false);
  ASSERT_TRUE(eventually([&] {
    for (auto& p : followed) {
      if (kept_raw_bytes(*b, p.accepted) < kEach) return false;
    }
    return true;
  }));
  ASSERT_TRUE(wait_stuck(stuck)) << "no write to the stuck client ever waited";

  Pair other = loopback_pair(*b);
  ASSERT_TRUE(b->send_on_stream(other.opened, "x", false));
  ASSERT_TRUE(eventually([&] { return stream_info(*b, other.accepted)->next_seq == 1; }));
  Subscriber live;
  ASSERT_TRUE(b->subscribe_stream(other.accepted, live.writer(), 0));
  ASSERT_TRUE(b->subscribe_presence(live.writer(), 0));
  EXPECT_EQ(live.read_data(1), "x");
  ASSERT_TRUE(b->send_on_stream(other.opened, "y", false));
  auto e = live.next(kPrompt);
  ASSERT_TRUE(e) << "a live chunk waited for the stuck client";
  EXPECT_EQ(e->kind, "net-stream-data");
  // b's own dial is admitted at once, and its presence event comes.
  std::expected<broker::Dialed, std::string> dialed;
  EXPECT_TRUE(returns_within(kPrompt, [&] { dialed = b->dial(c->local_addr()); }))
      << "an admission waited for the stuck client";
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(presence_event_kind(live.next(kPrompt)), "connected");

  // The stuck client, once it reads, gets all it was owed, in order.
  stuck.start_reading();
  std::map<std::uint64_t, std::uint64_t> next_seq;
  std::map<std::uint64_t, std::size_t> bytes;
  std::size_t total = 0;
  while (total < kEach * followed.size()) {
    auto f = stuck.next();
    ASSERT_TRUE(f) << "the stuck client lost frames: " << total << " bytes came";
    ASSERT_EQ(f->kind, "net-stream-data");
    const auto id = f->payload["stream_id"].get<std::uint64_t>();
    ASSERT_EQ(f->payload["seq"].get<std::uint64_t>(), next_seq[id]++);
    const std::size_t n = wire::base64_decode(f->payload["data_b64"].get<std::string>())->size();
    bytes[id] += n;
    total += n;
  }
  for (auto& p : followed) EXPECT_EQ(bytes[p.accepted], kEach);
}

// A stream's subscriber is stuck in a write; a new subscriber (another
// client) gets its replay and the live chunks at once: what was owed to
// the replaced one is dropped, and its write holds up nobody else.
TEST(Delivery, NewSubscriberIsNotHeldUpByTheStuckOneItReplaces) {
  constexpr std::size_t kBytes = 512 * 1024;
  auto b = start_host(2);
  ASSERT_TRUE(b);
  Pair p = loopback_pair(*b);
  Subscriber stuck(false);
  ASSERT_TRUE(b->subscribe_stream(p.accepted, stuck.writer(), 0));
  send_all(*b, p.opened, std::string(kBytes / 2, 'a'), false);
  ASSERT_TRUE(wait_stuck(stuck));
  Subscriber next;
  ASSERT_TRUE(b->subscribe_stream(p.accepted, next.writer(), 0));
  std::string got;
  while (got.size() < kBytes / 2) {
    auto e = next.next(kPrompt);
    ASSERT_TRUE(e) << "the replay waited for the stuck subscriber: " << got.size() << " bytes came";
    ASSERT_EQ(e->kind, "net-stream-data");
    got += *wire::base64_decode(e->payload["data_b64"].get<std::string>());
  }
  EXPECT_EQ(got, std::string(kBytes / 2, 'a'));
  send_all(*b, p.opened, std::string(kBytes / 2, 'b'), true);
  std::string live;
  for (;;) {
    auto e = next.next(kPrompt);
    ASSERT_TRUE(e) << "live chunks waited for the stuck subscriber";
    if (e->kind == "net-stream-eof") break;
    live += *wire::base64_decode(e->payload["data_b64"].get<std::string>());
  }
  EXPECT_EQ(live, std::string(kBytes / 2, 'b'));
}

// The presence subscriber is stuck in a write (to a stream it also
// follows): another client's presence subscription and a peer's admission,
// with its "connected" event, go on at once.
TEST(Delivery, StuckPresenceSubscriberHoldsUpNoSubscriptionOrAdmission) {
  auto b = start_host(2);
  auto c = start_host(3);
  ASSERT_TRUE(b && c);
  Subscriber stuck(false);
  ASSERT_TRUE(b->subscribe_presence(stuck.writer(), 0));
  Pair p = loopback_pair(*b);
  ASSERT_TRUE(b->subscribe_stream(p.accepted, stuck.writer(), 0));
  send_all(*b, p.opened, std::string(256 * 1024, 'p'), false);
  ASSERT_TRUE(wait_stuck(stuck));

  // An event for the stuck subscriber, then its admission's dial: neither
  // waits.
  std::expected<broker::Dialed, std::string> first, second;
  EXPECT_TRUE(returns_within(kPrompt, [&] { first = b->dial(c->local_addr()); }))
      << "an admission waited for the stuck presence subscriber";
  ASSERT_TRUE(first) << first.error();
  Subscriber other;
  EXPECT_TRUE(returns_within(kPrompt, [&] { EXPECT_TRUE(b->subscribe_presence(other.writer(), 0)); }))
      << "a presence subscription waited for the stuck one";
  EXPECT_EQ(presence_event_kind(other.next(kPrompt)), "connected");
  EXPECT_TRUE(returns_within(kPrompt, [&] { second = b->dial(c->local_addr()); }));
  ASSERT_TRUE(second) << second.error();
  auto e = other.next(kPrompt);
  EXPECT_EQ(presence_event_kind(e), "connected");
  EXPECT_EQ(e ? e->payload["conn_id"].get<std::uint64_t>() : 0, second->conn_id);
}

// The logs let go of frames still owed to a stuck client: past the bound it
// is cut off, with one trace line. A client whose replay the logs still
// keep is never cut off, however far beyond the bound the replay goes.
TEST(Delivery, ClientIsCutOffOnlyWhenTheLogsLetGoOfWhatItIsOwed) {
  // More than a lane's turn (1 MiB), so that much is still owed while the
  // first turn's write waits.
  constexpr std::size_t kLogged = 2 * 1024 * 1024;
  HostConfig config = test_config();
  config.kept_bytes = 2 * kLogged;
  config.stream_log_capacity = 4096;
  config.max_behind_bytes = 256 * 1024;
  auto b = start_host(2, config);
  ASSERT_TRUE(b);
  // A stream finished both ways: the first log to let go.
  Pair done = loopback_pair(*b);
  send_all(*b, done.opened, std::string(kLogged, 'd'), true);
  ASSERT_TRUE(b->send_on_stream(done.accepted, "", true));
  ASSERT_TRUE(eventually([&] { return finished_both_ways(*b, done.accepted); }));
  ASSERT_TRUE(eventually([&] { return kept_raw_bytes(*b, done.accepted) >= kLogged; }));

  // Eight times the bound, replayed to a client that does not read yet:
  // the log keeps it all, so the client is not cut off.
  Subscriber slow(false);
  ASSERT_TRUE(b->subscribe_stream(done.accepted, slow.writer(), 0));
  ASSERT_TRUE(wait_stuck(slow));
  slow.start_reading();
  EXPECT_EQ(slow.read_data(kLogged), std::string(kLogged, 'd'));
  auto eof = slow.next();
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->kind, "net-stream-eof");
  EXPECT_FALSE(slow.writer()->broken());

  // Its write time-out is far beyond the test's deadline, so only the cut
  // can break it in time. (broken() would wait for the write under way:
  // try_write tells without waiting.)
  Subscriber stuck(false, 10min);
  ASSERT_TRUE(b->subscribe_stream(done.accepted, stuck.writer(), 0));
  ASSERT_TRUE(wait_stuck(stuck));
  std::string trace;
  {
    qev::testing::StderrPipe pipe;
    // Another stream takes the total over the cap: the finished log lets
    // go of its chunks, a turn's worth and more still owed to the stuck
    // client.
    Pair more = loopback_pair(*b);
    send_all(*b, more.opened, std::string(kLogged + kLogged / 2, 'm'), false);
    EXPECT_TRUE(eventually([&] { return stuck.writer()->try_write("") == wire::TryWriteResult::kBroken; }))
        << "the stuck client was not cut off";
    EXPECT_TRUE(platform::flush_trace(kDeadline));
    trace = pipe.text();
  }
  EXPECT_NE(trace.find("network host: cut off a client that fell behind"), std::string::npos) << "[" << trace << "]";
  EXPECT_EQ(trace.find("cut off a client", trace.find("cut off a client") + 1), std::string::npos) << trace;
  // The one that kept up is still served: its new replay is the end alone.
  ASSERT_TRUE(b->subscribe_stream(done.accepted, slow.writer(), 0));
  auto released = slow.next();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, "net-stream-eof");
  EXPECT_FALSE(slow.writer()->broken());
}

// A lane runs its jobs in order and ends once nothing holds it; a lane
// whose thread cannot start leaves the subscription unmade, with the
// reason.
TEST(DeliveryLanes, RunInOrderEndWhenLetGoAndReportAThreadThatCannotStart) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  auto writer = std::make_shared<wire::ConnWriter>(std::move(pair->first));
  auto lanes = std::make_shared<DeliveryLanes>(1024);
  std::vector<int> ran;
  std::promise<void> done;
  {
    auto hold = lanes->hold(writer);
    ASSERT_TRUE(hold) << hold.error();
    auto again = lanes->hold(writer);
    ASSERT_TRUE(again);
    EXPECT_EQ(lanes->count(), 1u);
    for (int i = 0; i < 5; ++i) (*hold)->post([&ran, i] { ran.push_back(i); });
    (*hold)->post([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(eventually([&] { return lanes->count() == 0; }));

  auto failing = std::make_shared<DeliveryLanes>(1024, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto refused = failing->hold(writer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot start a delivery thread for this connection: ")) << refused.error();
  EXPECT_EQ(failing->count(), 0u);
}

}  // namespace
}  // namespace qev::nethost
