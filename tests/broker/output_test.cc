// The output path: the ring, slow viewers, stalled controllers and clients
// that stop reading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/frames.h"
#include "store/home.h"
#include "store/info.h"
#include "wire/events.h"

namespace qev::broker::testing {
namespace {

// Reads frames from the far end of an in-process connection.
std::vector<wire::Envelope> read_frames(const platform::LocalStream& s, size_t n) {
  std::vector<wire::Envelope> frames;
  while (frames.size() < n) {
    auto f = wire::read_frame(s);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  return frames;
}

TEST(OutputLogRing, ReplayAfter4097ChunksStartsAt1) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  auto viewer = std::make_shared<ConnWriter>(std::move(pair->first));
  auto pair2 = platform::LocalStream::pair();
  auto controller = std::make_shared<ConnWriter>(std::move(pair2->first));
  auto session = std::make_shared<SessionLog>(5, kRingCapacity, "", 24, 80);
  for (int i = 0; i < 4097; ++i) drain(session, std::to_string(i));
  {
    std::lock_guard lock(session->mu);
    EXPECT_EQ(session->log.ring().size(), 4096u);
    EXPECT_EQ(session->log.ring().front().seq, 1u);
    session->log.add_viewer(viewer, 0);
    session->log.set_controller(controller, std::nullopt, 0);
  }
  auto frames = read_frames(pair->second, 4097);
  ASSERT_EQ(frames.size(), 4097u);
  EXPECT_EQ(frames[0].kind, "size");
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].kind, "output");
    ASSERT_EQ(frames[i].payload["seq"], i);
    ASSERT_EQ(*wire::base64_decode(frames[i].payload["data_b64"].get<std::string>()),
              std::to_string(i));
  }
  auto ctl_frames = read_frames(pair2->second, 4096);
  ASSERT_EQ(ctl_frames.size(), 4096u);
  EXPECT_EQ(ctl_frames.front().payload["seq"], 1);
  EXPECT_EQ(ctl_frames.back().payload["seq"], 4096);
  EXPECT_TRUE(eventually([&] { return session->log.resume_seq() == 4097; }));
  // The encoded frame is the wire's own encoding of the envelope.
  EXPECT_EQ(*output_frame(5, 9, "hi\n"),
            *wire::encode_frame(wire::output_envelope(5, 9, "hi\n")));
}

// Frames are written into buffers that come back from the ring's oldest
// chunks; a frame still held elsewhere (a slow pump) is never written over.
TEST(OutputLogRing, FrameBuffersAreUsedAgainOnlyOnceLetGo) {
  auto session = std::make_shared<SessionLog>(5, 4, "", 24, 80);
  auto chunk = [](int i) { return fmt::format("chunk {} ", i) + std::string(i % 50, 'q'); };
  drain(session, chunk(0));
  Frame held;
  {
    std::lock_guard lock(session->mu);
    held = session->log.ring().front().frame;
  }
  const std::string held_bytes = *held;
  for (int i = 1; i < 200; ++i) drain(session, chunk(i));
  EXPECT_EQ(*held, held_bytes);
  EXPECT_EQ(*held, *output_frame(5, 0, chunk(0)));
  std::lock_guard lock(session->mu);
  EXPECT_GT(session->log.spare_frame_buffers(), 0u);
  EXPECT_LE(session->log.spare_frame_buffers(), OutputFrames::kMaxSpare);
  for (const RingChunk& c : session->log.ring()) {
    EXPECT_EQ(*c.frame, *output_frame(5, c.seq, chunk(static_cast<int>(c.seq))));
  }
}

// A frame that fits only in part: the writer keeps the rest, refuses to
// start another frame without waiting, and the next write puts the rest out
// first.
TEST(ConnWriterTryWrite, KeepsTheRestOfAFrameAheadOfTheNextWrite) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  ConnWriter writer(std::move(pair->first));
  Frame big = output_frame(3, 0, std::string(1 << 20, 'b'));
  Frame small = size_frame(3, 7, 9);
  ASSERT_EQ(writer.try_write(*big), TryWriteResult::kHeld);
  EXPECT_EQ(writer.try_write(*small), TryWriteResult::kWouldBlock);
  std::thread later([&] { EXPECT_TRUE(writer.write(small)); });
  auto frames = read_frames(pair->second, 2);
  later.join();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, "output");
  EXPECT_EQ(wire::base64_decode(frames[0].payload["data_b64"].get<std::string>())->size(), 1u << 20);
  EXPECT_EQ(frames[1].kind, "size");
  EXPECT_EQ(writer.try_write(*small), TryWriteResult::kWritten);
  writer.shutdown();
  EXPECT_EQ(writer.try_write(*small), TryWriteResult::kBroken);
}

// A gathered write puts out the rest that try_write held first, then every
// frame whole and in order; a client that reads nothing breaks the writer
// once a frame has made no way for the write time-out.
TEST(ConnWriterWriteAll, PutsTheHeldRestFirstThenEveryFrameWhole) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  ConnWriter writer(std::move(pair->first));
  Frame big = output_frame(3, 0, std::string(1 << 20, 'b'));
  ASSERT_EQ(writer.try_write(*big), TryWriteResult::kHeld);
  std::vector<Frame> frames;
  for (uint64_t i = 1; i <= 300; ++i) frames.push_back(output_frame(3, i, std::string(i * 37, 'x')));
  std::vector<std::string_view> views;
  for (const Frame& f : frames) views.emplace_back(*f);
  std::thread later([&] { EXPECT_TRUE(writer.write_all(views)); });
  auto got = read_frames(pair->second, 301);
  later.join();
  ASSERT_EQ(got.size(), 301u);
  for (uint64_t i = 0; i <= 300; ++i) {
    ASSERT_EQ(got[i].kind, "output");
    ASSERT_EQ(got[i].payload["seq"].get<uint64_t>(), i);
    ASSERT_EQ(wire::base64_decode(got[i].payload["data_b64"].get<std::string>())->size(),
              i == 0 ? size_t{1} << 20 : i * 37);
  }

  auto stuck = platform::LocalStream::pair();
  ASSERT_TRUE(stuck);
  ConnWriter slow(std::move(stuck->first), std::chrono::milliseconds(100));
  std::vector<std::string_view> flood(64, std::string_view(*big));
  EXPECT_FALSE(slow.write_all(flood));
  EXPECT_TRUE(slow.broken());
  EXPECT_FALSE(slow.write_all({}));
}

// Small chunks go straight to an idle controller's socket; once it is full
// they queue for the pump, and a frame written meanwhile by another thread
// never splits one. Read at last, every chunk is there, whole and in order.
TEST(OutputLogDirect, ChunksStayWholeAndInOrderWhenTheSocketFills) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  auto controller = std::make_shared<ConnWriter>(std::move(pair->first));
  auto session = std::make_shared<SessionLog>(3, kRingCapacity, "", 24, 80);
  {
    std::lock_guard lock(session->mu);
    session->log.set_controller(controller, std::nullopt, 0);
  }
  const int kChunks = 2000;  // about 2.7 MB of frames: far more than a socket holds
  auto chunk = [](int i) { return fmt::format("{:04}", i) + std::string(996, 'c'); };
  for (int i = 0; i < kChunks / 2; ++i) drain(session, chunk(i));
  std::thread other([&] { EXPECT_TRUE(controller->write(*size_frame(3, 7, 9))); });
  for (int i = kChunks / 2; i < kChunks; ++i) drain(session, chunk(i));
  auto frames = read_frames(pair->second, kChunks + 1);
  other.join();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kChunks + 1));
  uint64_t next = 0;
  for (const auto& f : frames) {
    if (f.kind == "size") continue;
    ASSERT_EQ(f.kind, "output");
    ASSERT_EQ(f.payload["seq"].get<uint64_t>(), next);
    ASSERT_EQ(*wire::base64_decode(f.payload["data_b64"].get<std::string>()),
              chunk(static_cast<int>(next)));
    ++next;
  }
  EXPECT_TRUE(eventually([&] { return session->log.resume_seq() == kChunks; }));
}

class SmallRingTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions options;
    options.ring_capacity = 8;
    bind(options);
  }
};

TEST_F(SmallRingTest, ReplayFromZeroStartsAtTheOldestChunkKept) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn({"/bin/cat"});
  for (int i = 0; i < 12; ++i) {
    std::string line = "L" + std::to_string(i) + "|";
    ctl.input(sid, line + "\r");
    // The echo and cat's copy, each to its line end: the line feed can come
    // as a chunk of its own, and the count below needs it in.
    ASSERT_TRUE(ctl.wait_occurrences(sid, line + "\r\n", 2));
  }
  uint64_t total = with_log(sid, [](OutputLog& l) { return l.next_seq(); });
  ASSERT_GT(total, 8u);
  ASSERT_EQ(ctl.seqs(sid).size(), total);
  Client viewer(name_);
  ASSERT_TRUE(viewer.subscribe(sid, "viewer", std::nullopt, 0));
  ASSERT_TRUE(eventually([&] {
    viewer.drain();
    return viewer.seqs(sid).size() == 8;
  }));
  EXPECT_EQ(viewer.seqs(sid).front(), total - 8);
  EXPECT_EQ(viewer.seqs(sid).back(), total - 1);
}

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
// missing or out of order. (About 300 KB: more than the socket holds, in
// about a thousand chunks, well within what the controller's channel holds.)
TEST_F(BrokerTest, ControllerThatPausesGetsEveryFrameWhole) {
  const auto done = dir_.path() / "done";
  Client owner(name_);
  uint64_t sid = owner.spawn({"/bin/sh", "-c",
                              "read x; seq 1 50000 | cat; echo END; : > \"$1\"; exec sleep 600",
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
  for (int i = 1; i <= 50000; ++i) want += std::to_string(i) + "\r\n";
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
  uint64_t sid = other.spawn({"/bin/cat"});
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
