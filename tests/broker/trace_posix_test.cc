// Trace lines on a standard error that nobody reads: no caller waits for
// it, nothing else stalls on it, and what has to be dropped is counted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <sstream>

#include "broker/broker_fixture.h"
#include "common/stderr_pipe.h"
#include "platform/guarded_thread.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace qev::broker::testing {
namespace {

// In a fresh process (the test program run again for this test alone), whose
// trace writer has not been made yet, no thread can be started: a thread
// body's failure is still reported and nothing ends the process; the lines
// wait and go out once a thread can be made.
TEST(TraceWriterDeathTest, NoThreadToSpareEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::set_thread_start_fault([](std::string_view) { return true; });
        platform::trace_line("queued before any writer\n");
        platform::run_guarded("doomed body", [] { throw std::runtime_error("it failed"); });
        if (platform::start_detached("never", [] {})) std::_Exit(3);
        platform::set_thread_start_fault(nullptr);
        std::_Exit(platform::flush_trace(kDeadline) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0),
      "queued before any writer\ndoomed body: thread ended: it failed\n");
}

TEST(TraceWriter, NeverWaitsAndCountsWhatItDrops) {
  qev::testing::StderrPipe err;
  ASSERT_TRUE(err.valid());
  // Far more than the pipe and the queue hold together.
  const int lines = 3 * static_cast<int>(platform::kTraceQueueBytes / 100);
  auto pushed = std::async(std::launch::async, [&] {
    for (int i = 0; i < lines; ++i) platform::trace_line(fmt::format("trace-test {} {}\n", i, std::string(80, 'x')));
  });
  const bool returned = pushed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Read on (also when the calls did wait, so that they can end).
  auto drained = std::async(std::launch::async, [&] {
    return platform::flush_trace(std::chrono::seconds(60));
  });
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!(ready(drained) && ready(pushed)) && std::chrono::steady_clock::now() < until) {
    if (err.read_now().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ready(pushed) && ready(drained));
  EXPECT_TRUE(returned) << "trace_line waited for standard error";
  EXPECT_TRUE(drained.get());
  // A flush counts dropped lines as done; the line that reports them comes
  // when the writer next finds its queue empty.
  const auto report_until = std::chrono::steady_clock::now() + kDeadline;
  while (err.seen().find("dropped ") == std::string::npos &&
         std::chrono::steady_clock::now() < report_until) {
    if (err.read_now().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  err.read_now();

  // Every line arrives whole and in order; what is missing is counted by
  // the "dropped" lines.
  std::istringstream in(err.seen());
  const std::regex ours("trace-test (\\d+) x{80}");
  const std::regex dropped("dropped (\\d+) trace lines");
  int expected_next = 0;
  uint64_t ours_total = 0;
  uint64_t dropped_total = 0;
  int dropped_lines = 0;
  uint64_t missing = 0;
  int last = -1;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, ours)) {
      int n = std::stoi(m[1]);
      EXPECT_GT(n, last) << line;
      last = n;
      // A gap is counted by a "dropped" line, which the writer writes once it
      // has caught up: after the lines that came after the gap.
      if (n > expected_next) missing += static_cast<uint64_t>(n - expected_next);
      expected_next = n + 1;
      ++ours_total;
    } else if (std::regex_match(line, m, dropped)) {
      dropped_total += std::stoull(m[1]);
      ++dropped_lines;
    }
    // Lines of other threads of the process may come between.
  }
  EXPECT_GT(dropped_lines, 0);
  EXPECT_GE(dropped_total, missing);
  EXPECT_GE(ours_total + dropped_total, static_cast<uint64_t>(lines));
}

// The output path traces every chunk. With standard error full, a session
// that keeps printing must still let every other request through.
TEST_F(BrokerTest, StandardErrorNobodyReadsStallsNoRequest) {
  qev::testing::StderrPipe err;
  ASSERT_TRUE(err.valid());
  Client owner(name_);
  uint64_t sid = owner.spawn({"/bin/sh", "-c", "while :; do echo tick-tock; done"});
  ASSERT_NE(sid, 0u);
  ASSERT_TRUE(eventually([&] { return err.full(); }));
  Client other(name_);
  for (int i = 0; i < 3; ++i) {
    auto list = other.request("sessions", nullptr, "sessions-reply");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload["sessions"].size(), 1u);
  }
  auto sub = other.subscribe(sid, "viewer");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->payload["role"], "viewer");
  EXPECT_TRUE(other.wait_output(sid, "tick-tock"));
  // A connection that leaves withdraws its roles without stalling either.
  other.close();
  Client third(name_);
  EXPECT_TRUE(third.request("sessions", nullptr, "sessions-reply"));
}

}  // namespace
}  // namespace qev::broker::testing
