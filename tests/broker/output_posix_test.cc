// The output path under slow viewers, stalled controllers and clients that
// stop reading. The output is fed into the session's output path by the
// test itself, in chunks whose number and size it decides, and the next
// round is fed only once the reading clients have the last: what each
// channel holds then depends on the test alone, never on how fast the
// machine runs the program or the clients.
#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"
#include "store/home.h"
#include "store/info.h"

namespace qev::broker::testing {
namespace {

bool contiguous(const std::vector<uint64_t>& seqs) {
  for (size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] != seqs[i - 1] + 1) return false;
  }
  return true;
}

// A client that reads nothing fills its socket, then its viewer channel,
// and is evicted; the controller and a viewer that read lose nothing. Each
// round is half a viewer channel: the reading viewer never holds more.
TEST_F(BrokerTest, SlowViewerIsEvictedAndOthersLoseNothing) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program());
  ASSERT_NE(sid, 0u);
  Client stuck(name_, true, /*reading=*/false);
  stuck.send("subscribe", {{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
  // Its reply is not read: wait until the broker has it as a viewer.
  ASSERT_TRUE(eventually([&] {
    return with_log(sid, [](OutputLog& l) { return l.viewer_count(); }) == 1;
  }));
  Client viewer(name_);
  ASSERT_TRUE(viewer.subscribe(sid, "viewer"));
  const std::string chunk(1024, 'f');  // small enough to go straight to the controller
  constexpr size_t kRound = kViewerChannelCapacity / 2;
  // Far more than a socket and a channel hold: were the stuck viewer never
  // evicted, the test ends here.
  constexpr size_t kMostChunks = 16384;
  size_t fed = 0;
  auto feed_round = [&] {
    for (size_t i = 0; i < kRound; ++i) feed(sid, chunk);
    fed += kRound;
    return ctl.wait_chunks(sid, fed) && viewer.wait_chunks(sid, fed);
  };
  while (with_log(sid, [](OutputLog& l) { return l.viewer_count(); }) == 2) {
    ASSERT_LT(fed, kMostChunks) << "the stuck viewer was never evicted";
    ASSERT_TRUE(feed_round()) << fed;
  }
  stuck.start_reading();
  std::vector<uint64_t> got;
  std::optional<wire::Envelope> f;
  while ((f = stuck.next()) && f->kind != "viewer_evicted") {
    if (f->kind == "output") got.push_back(f->payload["seq"].get<uint64_t>());
  }
  ASSERT_TRUE(f && f->kind == "viewer_evicted") << "no viewer_evicted";
  EXPECT_EQ(f->payload, Json({{"session_id", sid}}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0u);
  EXPECT_TRUE(contiguous(got));
  EXPECT_LT(got.back() + 1, fed);
  // The controller and the other viewer go on past the eviction, gap-free.
  ASSERT_TRUE(feed_round());
  for (Client* reader : {&ctl, &viewer}) {
    EXPECT_EQ(reader->seqs(sid).size(), fed);
    EXPECT_EQ(reader->seqs(sid).front(), 0u);
    EXPECT_TRUE(contiguous(reader->seqs(sid)));
  }
  EXPECT_EQ(with_log(sid, [](OutputLog& l) { return l.viewer_count(); }), 1u);
}

// A controller that reads nothing for a while: output written straight to
// its socket fills it, the rest waits for the pump, and replies to its own
// requests queue behind. Once it reads, every frame is whole and nothing is
// missing or out of order. (About 300 KB, more than the socket holds, in
// 300 chunks: well within what the controller's channel holds.)
TEST_F(BrokerTest, ControllerThatPausesGetsEveryFrameWhole) {
  Client owner(name_);
  uint64_t sid = owner.spawn(cat_program());
  ASSERT_NE(sid, 0u);
  Client paused(name_, true, /*reading=*/false);
  paused.send("subscribe",
              {{"session_id", sid}, {"from_seq", 0}, {"intent", "control"}, {"by", "P"}});
  ASSERT_TRUE(eventually([&] {
    return with_log(sid, [](OutputLog& l) { return l.controller_by(); }) == "P";
  }));
  std::string want;
  for (int i = 1; i <= 300; ++i) {
    std::string line = std::to_string(i) + ":";
    line.resize(1000, 'x');
    line += "\r\n";
    feed(sid, line);
    want += line;
  }
  feed(sid, "END\r\n");
  want += "END\r\n";
  paused.send("sessions");
  paused.start_reading();
  ASSERT_TRUE(paused.wait_output(sid, "END\r\n"));
  EXPECT_TRUE(paused.next_of("sessions-reply"));
  EXPECT_EQ(paused.output(sid), want);
  EXPECT_EQ(paused.seqs(sid).size(), 301u);
  EXPECT_EQ(paused.seqs(sid).front(), 0u);
  EXPECT_TRUE(contiguous(paused.seqs(sid)));
}

// A controller that reads nothing while output keeps coming: once its
// channel is full, the first chunk that finds it so 5 s after the last one
// it took ends its control, without a word to it.
TEST_F(BrokerTest, StalledControllerLosesControlSilently) {
  auto folder = *store::identity_folder("ep-stall");
  std::filesystem::create_directories(folder);
  store::InfoJson info;
  info.id = "ep-stall";
  ASSERT_TRUE(store::write_info(folder, info));

  Client owner(name_);
  uint64_t sid = owner.spawn(cat_program(), {{"endpoint", "ep-stall"}});
  ASSERT_NE(sid, 0u);
  Client stalled(name_, true, /*reading=*/false);
  stalled.send("subscribe",
               {{"session_id", sid}, {"from_seq", 0}, {"intent", "control"}, {"by", "B"}});
  ASSERT_TRUE(eventually([&] {
    return with_log(sid, [](OutputLog& l) { return l.controller_by(); }) == "B";
  }));
  EXPECT_TRUE(eventually([&] { return store::read_info(folder)->driven_by == "B"; }));
  // The channel, and a socket's worth more (8 KiB chunks, the most a read
  // of the terminal gives: a socket holds a few dozen).
  const std::string chunk(8192, 's');
  for (size_t i = 0; i < kControllerChannelCapacity + 256; ++i) feed(sid, chunk);
  ASSERT_TRUE(eventually([&] {
    feed(sid, "tick\r\n");
    auto list = owner.request("sessions", nullptr, "sessions-reply");
    return list && list->payload["sessions"][0]["controller_by"].is_null();
  }));
  EXPECT_FALSE(with_log(sid, [](OutputLog& l) { return l.has_controller(); }));
  EXPECT_TRUE(eventually([&] { return !store::read_info(folder)->driven_by; }));
}

class WriteTimeoutTest : public BrokerTest {
 protected:
  void SetUp() override {
    BindOptions options;
    options.limits.write_timeout = std::chrono::milliseconds(300);
    bind(options);
  }
};

TEST_F(WriteTimeoutTest, ClientThatStopsReadingIsShutDownAlone) {
  Client stuck(name_, true, /*reading=*/false);
  const auto program = cat_program();
  stuck.send("spawn", {{"program", program[0]},
                       {"args", std::vector<std::string>(program.begin() + 1, program.end())},
                       {"rows", 24},
                       {"cols", 80}});
  ASSERT_TRUE(eventually([&] { return broker_.session_count() == 1; }));
  // Its writes time out once its socket is full: the connection is shut
  // down and, once its pump has ended, the controller slot goes with the
  // next chunk.
  const std::string chunk(8192, 'w');
  EXPECT_TRUE(eventually([&] {
    feed(1, chunk);
    return !with_log(1, [](OutputLog& l) { return l.has_controller(); });
  }));
  // Others are served all along.
  Client other(name_);
  uint64_t sid = other.spawn(cat_program());
  other.input(sid, "still here\r");
  EXPECT_TRUE(other.wait_occurrences(sid, "still here", 2));
  other.send("kill", {{"session_id", 1}});
  EXPECT_TRUE(eventually([&] { return broker_.session_count() == 1; }));
  // The stuck client finds its connection ended after what was buffered.
  stuck.start_reading();
  EXPECT_TRUE(eventually([&] {
    stuck.drain();
    return stuck.ends_silently(1ms);
  }));
}

}  // namespace
}  // namespace qev::broker::testing
