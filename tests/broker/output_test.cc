// The output path: the ring, slow viewers, stalled controllers and clients
// that stop reading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"
#include "wire/events.h"
#include "wire/frames.h"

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
  auto viewer = std::make_shared<wire::ConnWriter>(std::move(pair->first));
  auto pair2 = platform::LocalStream::pair();
  auto controller = std::make_shared<wire::ConnWriter>(std::move(pair2->first));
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
  EXPECT_EQ(*wire::output_frame(5, 9, "hi\n"),
            *wire::encode_frame(wire::output_envelope(5, 9, "hi\n")));
}

// Frames are written into buffers that come back from the ring's oldest
// chunks; a frame still held elsewhere (a slow pump) is never written over.
TEST(OutputLogRing, FrameBuffersAreUsedAgainOnlyOnceLetGo) {
  auto session = std::make_shared<SessionLog>(5, 4, "", 24, 80);
  auto chunk = [](int i) { return fmt::format("chunk {} ", i) + std::string(i % 50, 'q'); };
  drain(session, chunk(0));
  wire::Frame held;
  {
    std::lock_guard lock(session->mu);
    held = session->log.ring().front().frame;
  }
  const std::string held_bytes = *held;
  for (int i = 1; i < 200; ++i) drain(session, chunk(i));
  EXPECT_EQ(*held, held_bytes);
  EXPECT_EQ(*held, *wire::output_frame(5, 0, chunk(0)));
  std::lock_guard lock(session->mu);
  EXPECT_GT(session->log.spare_frame_buffers(), 0u);
  EXPECT_LE(session->log.spare_frame_buffers(), wire::OutputFrames::kMaxSpare);
  for (const RingChunk& c : session->log.ring()) {
    EXPECT_EQ(*c.frame, *wire::output_frame(5, c.seq, chunk(static_cast<int>(c.seq))));
  }
}

// A frame that fits only in part: the writer keeps the rest, refuses to
// start another frame without waiting, and the next write puts the rest out
// first.
TEST(ConnWriterTryWrite, KeepsTheRestOfAFrameAheadOfTheNextWrite) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  wire::ConnWriter writer(std::move(pair->first));
  wire::Frame big = wire::output_frame(3, 0, std::string(1 << 20, 'b'));
  wire::Frame small = wire::size_frame(3, 7, 9);
  ASSERT_EQ(writer.try_write(*big), wire::TryWriteResult::kHeld);
  EXPECT_EQ(writer.try_write(*small), wire::TryWriteResult::kWouldBlock);
  std::thread later([&] { EXPECT_TRUE(writer.write(small)); });
  auto frames = read_frames(pair->second, 2);
  later.join();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, "output");
  EXPECT_EQ(wire::base64_decode(frames[0].payload["data_b64"].get<std::string>())->size(), 1u << 20);
  EXPECT_EQ(frames[1].kind, "size");
  EXPECT_EQ(writer.try_write(*small), wire::TryWriteResult::kWritten);
  writer.shutdown();
  EXPECT_EQ(writer.try_write(*small), wire::TryWriteResult::kBroken);
}

// A gathered write puts out the rest that try_write held first, then every
// frame whole and in order; a client that reads nothing breaks the writer
// once a frame has made no way for the write time-out.
TEST(ConnWriterWriteAll, PutsTheHeldRestFirstThenEveryFrameWhole) {
  auto pair = platform::LocalStream::pair();
  ASSERT_TRUE(pair);
  wire::ConnWriter writer(std::move(pair->first));
  wire::Frame big = wire::output_frame(3, 0, std::string(1 << 20, 'b'));
  ASSERT_EQ(writer.try_write(*big), wire::TryWriteResult::kHeld);
  std::vector<wire::Frame> frames;
  for (uint64_t i = 1; i <= 300; ++i) frames.push_back(wire::output_frame(3, i, std::string(i * 37, 'x')));
  std::vector<std::string_view> views;
  for (const wire::Frame& f : frames) views.emplace_back(*f);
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
  wire::ConnWriter slow(std::move(stuck->first), std::chrono::milliseconds(100));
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
  auto controller = std::make_shared<wire::ConnWriter>(std::move(pair->first));
  auto session = std::make_shared<SessionLog>(3, kRingCapacity, "", 24, 80);
  {
    std::lock_guard lock(session->mu);
    session->log.set_controller(controller, std::nullopt, 0);
  }
  const int kChunks = 2000;  // about 2.7 MB of frames: far more than a socket holds
  auto chunk = [](int i) { return fmt::format("{:04}", i) + std::string(996, 'c'); };
  for (int i = 0; i < kChunks / 2; ++i) drain(session, chunk(i));
  std::thread other([&] { EXPECT_TRUE(controller->write(*wire::size_frame(3, 7, 9))); });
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
    BindOptions options;
    options.limits.ring_capacity = 8;
    bind(options);
  }
};

TEST_F(SmallRingTest, ReplayFromZeroStartsAtTheOldestChunkKept) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program());
  // Each line is complete, echo and copy with their line ends: the line end
  // may come in a chunk of its own, and the count of chunks below must not
  // grow any more.
  for (int i = 0; i < 12; ++i) {
    std::string line = "L" + std::to_string(i) + "|";
    ctl.input(sid, line + "\r");
    ASSERT_TRUE(ctl.wait_occurrences(sid, line + "\r\n", 2)) << ctl.output(sid);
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

}  // namespace
}  // namespace qev::broker::testing
