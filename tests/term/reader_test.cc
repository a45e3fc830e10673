#include "term/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "term_test_util.h"

namespace qev::term {
namespace {

using testing::OutputCollector;

TEST(CursorScan, CountsOnlyTheExactQueryAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::uint64_t> counts;  // per chunk
  };
  const std::vector<Case> cases = {
      {{"\x1b[6n"}, {1}},
      {{"\x1b[", "6n"}, {0, 1}},
      {{"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {{"a\x1b[6nb\x1b[6n"}, {2}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"\x1b[16n"}, {0}},
      {{"\x1b[6\x1b[6n"}, {1}},
      {{"\x1b[?6n"}, {0}},
      {{"\x1b[6", "x", "n"}, {0, 0, 0}},
      {{"plain text", ""}, {0, 0}},
  };
  for (const Case& c : cases) {
    CursorScan scan = new_cursor_scan();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(count_cursor_queries(scan, c.chunks[i]), c.counts[i]) << "chunk " << i;
    }
  }
}

// The reader loop over two pipes standing in for the terminal: what we write
// into `output` is what the program printed; `input` receives the answers.
class ReaderLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    int in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
    program_out_.reset(out[1]);
    answers_.reset(in[0]);
    writer_ = std::make_shared<LockedWriter>(PtyWriter(platform::OwnedFd(in[1])));
    shared_ = std::make_shared<ReaderHandle::Shared>();
    reader_fd_ = out[0];
  }

  void TearDown() override {
    if (thread_.joinable()) finish();
  }

  void start(ChunkSink sink, std::function<void()> on_idle = {}) {
    thread_ = std::thread(pty_reader_loop, PtyReader(platform::OwnedFd(reader_fd_)), writer_,
                          std::move(sink), shared_, std::move(on_idle));
  }
  void print(std::string_view bytes) {
    ASSERT_EQ(::write(program_out_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything answered so far (the input pipe is non-blocking).
  std::string answers() {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(answers_.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  void finish() {
    program_out_.reset();  // end of output
    thread_.join();
  }
  // Fills the terminal's input (the pipe) to the brim, as a program that
  // stops reading leaves it; returns what was written.
  std::string fill_input() {
    int capacity = ::fcntl(answers_.get(), F_GETPIPE_SZ);
    EXPECT_GT(capacity, 0);
    std::string fill(static_cast<std::size_t>(capacity), 'f');
    std::lock_guard lock(writer_->mu);
    EXPECT_EQ(writer_->writer.try_write(fill), TryWrite::kWritten);
    return fill;
  }
  // Reads the terminal's input (the program reading again) until `n` bytes
  // have come or the deadline passed.
  std::string read_input(std::size_t n) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + testing::kDeadline;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::string more = answers();
      if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got += more;
    }
    return got;
  }

  platform::OwnedFd program_out_;
  platform::OwnedFd answers_;
  std::shared_ptr<LockedWriter> writer_;
  std::shared_ptr<ReaderHandle::Shared> shared_;
  int reader_fd_ = -1;
  std::thread thread_;
};

TEST_F(ReaderLoopTest, SplitQueryIsAnsweredOnceBeforeTheSinkSeesIt) {
  OutputCollector out;
  std::string answers_seen_at_completion;
  bool lock_free_in_sink = true;
  start([&](std::string_view chunk) {
    // The sink never runs under the writer lock.
    if (!writer_->mu.try_lock()) lock_free_in_sink = false;
    else writer_->mu.unlock();
    if (chunk.find("6n") != std::string_view::npos) answers_seen_at_completion = answers();
    out.append(chunk);
  });
  print("before\x1b[");
  ASSERT_TRUE(out.wait_for("before\x1b["));  // first half read on its own
  EXPECT_EQ(answers(), "");
  print("6nafter");
  ASSERT_TRUE(out.wait_for("6nafter"));
  finish();

  EXPECT_EQ(answers_seen_at_completion, kCursorAnswer);  // written before the sink ran
  EXPECT_EQ(answers(), "");                               // and exactly once
  EXPECT_TRUE(lock_free_in_sink);
  EXPECT_EQ(out.text(), "before\x1b[6nafter");           // the query stays in the output
  EXPECT_EQ(shared_->queries_answered.load(), 1u);
  EXPECT_EQ(shared_->bytes_read.load(), out.text().size());
}

TEST_F(ReaderLoopTest, TwoQueriesInOneChunkGiveTwoAnswers) {
  OutputCollector out;
  start([&](std::string_view chunk) { out.append(chunk); });
  print("\x1b[6nx\x1b[6n");
  ASSERT_TRUE(out.wait_for("x\x1b[6n"));
  finish();
  EXPECT_EQ(answers(), std::string(kCursorAnswer) + std::string(kCursorAnswer));
  EXPECT_EQ(shared_->queries_answered.load(), 2u);
}

TEST_F(ReaderLoopTest, OutputWithoutQueriesGetsNoInputAndEndIsSilent) {
  OutputCollector out;
  std::atomic<int> calls_after_end{0};
  std::atomic<bool> ended{false};
  start([&](std::string_view chunk) {
    if (ended) ++calls_after_end;
    out.append(chunk);
  });
  std::string big(3 * kReadBufferSize + 17, 'z');
  print(big);
  ASSERT_TRUE(out.wait_for(std::string(1, 'z'), 1));
  finish();
  ended = true;
  EXPECT_EQ(out.text(), big);
  EXPECT_EQ(answers(), "");
  EXPECT_EQ(calls_after_end.load(), 0);
  EXPECT_EQ(shared_->bytes_read.load(), big.size());
}

// The idle hook runs each time the reader has handed on everything it read
// and waits for more: whatever it sees then is all the output so far.
TEST_F(ReaderLoopTest, IdleHookRunsOnceEverythingReadIsHandedOn) {
  ASSERT_EQ(::fcntl(reader_fd_, F_SETFL, ::fcntl(reader_fd_, F_GETFL) | O_NONBLOCK), 0);
  OutputCollector out;
  std::mutex mu;
  std::condition_variable idle;
  std::string seen_at_idle;
  start([&](std::string_view chunk) { out.append(chunk); },
        [&] {
          {
            std::lock_guard lock(mu);
            seen_at_idle = out.text();
          }
          idle.notify_all();
        });
  auto idle_with = [&](std::string_view text) {
    std::unique_lock lock(mu);
    return idle.wait_for(lock, testing::kDeadline, [&] { return seen_at_idle == text; });
  };
  print("first ");
  EXPECT_TRUE(idle_with("first "));
  std::string big(5 * kReadBufferSize, 'b');
  print(big);
  EXPECT_TRUE(idle_with("first " + big));
  finish();
}

// A program that stops reading its input, asks for the cursor and then
// prints on must not stop its own reader: neither while another writer waits
// in the full input holding the writer lock, nor when the lock is free and
// the answer itself does not fit.
class FullInputTest : public ReaderLoopTest {
 protected:
  void run_case(bool writer_stuck) {
    OutputCollector out;
    start([&](std::string_view chunk) { out.append(chunk); });
    const std::string fill = fill_input();
    std::thread stuck;
    if (writer_stuck) {
      stuck = std::thread([&] { EXPECT_FALSE(writer_->write_all("input")); });
      auto until = std::chrono::steady_clock::now() + testing::kDeadline;
      while (writer_->mu.try_lock() && std::chrono::steady_clock::now() < until) {
        writer_->mu.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    print("\x1b[6nmore");
    print("later");
    const bool went_on = out.wait_for("later");
    // The program reads again. A stuck writer finishes and puts the answer
    // in behind its own bytes; otherwise the answer is held for the next
    // writer, ahead of that writer's bytes.
    std::string got;
    if (writer_stuck) {
      got = read_input(fill.size() + 5 + kCursorAnswer.size());
      stuck.join();
    } else {
      got = read_input(fill.size());
      EXPECT_FALSE(writer_->write_all("next"));
      got += read_input(kCursorAnswer.size() + 4);
    }
    EXPECT_TRUE(went_on);
    EXPECT_EQ(got, fill + (writer_stuck ? "input" + std::string(kCursorAnswer)
                                        : std::string(kCursorAnswer) + "next"));
    EXPECT_EQ(writer_->owed_answers.load(), 0u);
    finish();
  }
};

TEST_F(FullInputTest, AWriterWaitingInItLeavesTheAnswerOwedToThatWriter) { run_case(true); }

TEST_F(FullInputTest, AnAnswerThatDoesNotFitIsHeldForTheNextWriter) { run_case(false); }

TEST(Reader, ProgramUnderAPtyReceivesTheCursorAnswer) {
  // The program asks for the cursor position and prints what it got back, in
  // hex, with the terminal in non-canonical mode so the six bytes arrive
  // without a line end.
  auto surface = spawn_on_pty(
      {"/bin/sh",
       {"-c", R"(stty -echo -icanon min 6 time 0; printf '\033[6n'; head -c 6 | od -An -tx1)"},
       {},
       {}},
      {24, 80});
  ASSERT_TRUE(surface) << surface.error().message();
  auto out = std::make_shared<OutputCollector>();
  // The end is told once, after the last chunk.
  auto reader = spawn_reader(
      **surface, [out](std::string_view chunk) { out->append(chunk); },
      [out] {
        EXPECT_NE(out->text().find("1b 5b 31 3b 31 52"), std::string::npos);
        out->finish();
      });
  ASSERT_TRUE(reader);
  EXPECT_TRUE(out->wait_for("1b 5b 31 3b 31 52")) << out->text();
  auto status = (*surface)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(out->wait_finished());
  reader->join();
  EXPECT_EQ(reader->queries_answered(), 1u);
  EXPECT_EQ(reader->bytes_read(), out->text().size());
}

}  // namespace
}  // namespace qev::term
