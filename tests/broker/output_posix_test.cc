// The output path with programs that flood their terminal (POSIX shell
// loops): slow viewers, stalled controllers and clients that stop reading.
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

// About 1 KiB chunks, several hundred a second: slow enough for the reading
// clients to keep up under any sanitizer, fast enough to fill a stuck
// client's socket and channel within a second or two. Shell builtins only:
// a fork per chunk is slow on some machines.
const std::vector<std::string> kFlood = {
    "/bin/sh", "-c",
    "s=a; for k in 1 2 3 4 5 6 7 8 9 10; do s=$s$s; done; "
    "while :; do printf %s \"$s\"; i=0; while [ $i -lt 1000 ]; do i=$((i+1)); done; done"};

TEST_F(BrokerTest, SlowViewerIsEvictedAndOthersLoseNothing) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(kFlood);
  ASSERT_NE(sid, 0u);
  Client stuck(name_, true, /*reading=*/false);
  stuck.send("subscribe", {{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
  // Its reply is not read: wait until the broker has it as a viewer, so
  // that the count below cannot be the other viewer's alone.
  ASSERT_TRUE(eventually([&] {
    ctl.drain();
    return with_log(sid, [](OutputLog& l) { return l.viewer_count(); }) == 1;
  }));
  Client viewer(name_);
  ASSERT_TRUE(viewer.subscribe(sid, "viewer"));
  // The stuck viewer fills its socket, then its 256 frames, then is evicted.
  ASSERT_TRUE(eventually([&] {
    ctl.drain();
    viewer.drain();
    return with_log(sid, [](OutputLog& l) { return l.viewer_count(); }) == 1;
  }));
  stuck.start_reading();
  std::vector<uint64_t> got;
  std::optional<wire::Envelope> f;
  // Bounded: were the wrong viewer evicted, this one would read the flood
  // for ever.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while ((f = stuck.next()) && f->kind != "viewer_evicted" &&
         std::chrono::steady_clock::now() < until) {
    if (f->kind == "output") got.push_back(f->payload["seq"].get<uint64_t>());
  }
  ASSERT_TRUE(f && f->kind == "viewer_evicted") << "no viewer_evicted";
  EXPECT_EQ(f->payload, Json({{"session_id", sid}}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 0u);
  EXPECT_TRUE(contiguous(got));
  // The controller and the other viewer go on past the eviction, gap-free.
  uint64_t evicted_at = got.back() + 1;
  EXPECT_TRUE(eventually([&] {
    ctl.drain();
    viewer.drain();
    return !ctl.seqs(sid).empty() && ctl.seqs(sid).back() > evicted_at + 20 &&
           !viewer.seqs(sid).empty() && viewer.seqs(sid).back() > evicted_at + 20;
  }));
  EXPECT_EQ(ctl.seqs(sid).front(), 0u);
  EXPECT_TRUE(contiguous(ctl.seqs(sid)));
  EXPECT_TRUE(contiguous(viewer.seqs(sid)));
}

// A controller that reads nothing for a while: output written straight to
// its socket fills it, the rest waits for the pump, and replies to its own
// requests queue behind. Once it reads, every frame is whole and nothing is
// missing or out of order. (About 300 KB, more than the socket holds, in 300
// long lines: the terminal may hand each line over in two or three chunks, so
// even then the chunks stay well within what the controller's channel holds.
// Short lines could come as tens of thousands of chunks on a busy machine and
// overflow it, which drops chunks by design.)
TEST_F(BrokerTest, ControllerThatPausesGetsEveryFrameWhole) {
  const auto done = dir_.path() / "done";
  Client owner(name_);
  uint64_t sid = owner.spawn({"/bin/sh", "-c",
                              "read x; awk 'BEGIN { for (i = 1; i <= 300; i++) { s = i \":\"; "
                              "while (length(s) < 1000) s = s \"x\"; print s } }'; "
                              "echo END; : > \"$1\"; exec sleep 600",
                              "sh", done.string()});
  ASSERT_NE(sid, 0u);
  Client paused(name_, true, /*reading=*/false);
  paused.send("subscribe",
              {{"session_id", sid}, {"from_seq", 0}, {"intent", "control"}, {"by", "P"}});
  ASSERT_TRUE(eventually([&] {
    return with_log(sid, [](OutputLog& l) { return l.controller_by(); }) == "P";
  }));
  owner.input(sid, "go\r");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
  paused.send("sessions");
  paused.start_reading();
  ASSERT_TRUE(paused.wait_output(sid, "END\r\n"));
  EXPECT_TRUE(paused.next_of("sessions-reply"));
  std::string want;
  for (int i = 1; i <= 300; ++i) {
    std::string line = std::to_string(i) + ":";
    line.resize(1000, 'x');
    want += line + "\r\n";
  }
  want += "END\r\n";
  const std::string& got = paused.output(sid);
  EXPECT_TRUE(got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0)
      << "got " << got.size() << " bytes";
  EXPECT_EQ(paused.seqs(sid).front(), 0u);
  EXPECT_TRUE(contiguous(paused.seqs(sid)));
}

TEST_F(BrokerTest, StalledControllerLosesControlSilently) {
  auto folder = *store::identity_folder("ep-stall");
  std::filesystem::create_directories(folder);
  store::InfoJson info;
  info.id = "ep-stall";
  ASSERT_TRUE(store::write_info(folder, info));

  Client owner(name_);
  uint64_t sid = owner.spawn(
      {"/bin/sh", "-c",
       "read x; head -c 40000000 /dev/zero | tr '\\0' a; while :; do echo tick; sleep 0.2; done"},
      {{"endpoint", "ep-stall"}});
  ASSERT_NE(sid, 0u);
  Client stalled(name_, true, /*reading=*/false);
  stalled.send("subscribe",
               {{"session_id", sid}, {"from_seq", 0}, {"intent", "control"}, {"by", "B"}});
  ASSERT_TRUE(eventually([&] {
    return with_log(sid, [](OutputLog& l) { return l.controller_by(); }) == "B";
  }));
  EXPECT_TRUE(eventually([&] { return store::read_info(folder)->driven_by == "B"; }));
  owner.input(sid, "go\r");
  ASSERT_TRUE(eventually(
      [&] {
        auto list = owner.request("sessions", nullptr, "sessions-reply");
        return list && list->payload["sessions"][0]["controller_by"].is_null();
      },
      120s));
  EXPECT_FALSE(with_log(sid, [](OutputLog& l) { return l.has_controller(); }));
  EXPECT_TRUE(eventually([&] { return !store::read_info(folder)->driven_by; }));
}

class WriteTimeoutTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions options;
    options.write_timeout = std::chrono::milliseconds(300);
    bind(options);
  }
};

TEST_F(WriteTimeoutTest, ClientThatStopsReadingIsShutDownAlone) {
  Client stuck(name_, true, /*reading=*/false);
  stuck.send("spawn", {{"program", kFlood[0]},
                       {"args", std::vector<std::string>(kFlood.begin() + 1, kFlood.end())},
                       {"rows", 24},
                       {"cols", 80}});
  ASSERT_TRUE(eventually([&] { return session_count(*broker_) == 1; }));
  // Its writes time out: the connection is shut down and, once its pump
  // has ended, the controller slot goes with the next chunk.
  EXPECT_TRUE(eventually([&] {
    return !with_log(1, [](OutputLog& l) { return l.has_controller(); });
  }));
  // Others are served all along.
  Client other(name_);
  uint64_t sid = other.spawn(cat_program());
  other.input(sid, "still here\r");
  EXPECT_TRUE(other.wait_occurrences(sid, "still here", 2));
  other.send("kill", {{"session_id", 1}});
  EXPECT_TRUE(eventually([&] { return session_count(*broker_) == 1; }));
  // The stuck client finds its connection ended after what was buffered.
  stuck.start_reading();
  EXPECT_TRUE(eventually([&] {
    stuck.drain();
    return stuck.ends_silently(1ms);
  }));
}

}  // namespace
}  // namespace qev::broker::testing
