// The log queue keeps room for event lines that trace lines cannot take,
// and counts what it drops: trace lines together, events by name.
#include "platform/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace qev::platform {
namespace {

constexpr std::chrono::seconds kLogDeadline{30};

// Outputs whose first write waits until the test opens the gate, so the
// queue fills while the writer is held.
class GatedOutputs {
 public:
  LogQueue::Output trace() {
    return [this](std::string_view bytes) { write(trace_, bytes); };
  }
  LogQueue::Output events() {
    return [this](std::string_view bytes) { write(events_, bytes); };
  }
  // Waits until the writer is held at the gate.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLogDeadline, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until either output holds `needle`.
  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLogDeadline, [&] {
      return trace_.find(needle) != std::string::npos || events_.find(needle) != std::string::npos;
    });
  }
  std::string trace_text() {
    std::lock_guard lock(mu_);
    return trace_;
  }
  std::string event_text() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void write(std::string& to, std::string_view bytes) {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kLogDeadline, [&] { return open_; });
    to.append(bytes);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
  std::string trace_;
  std::string events_;
};

TEST(LogQueue, TraceLinesCannotTakeTheEventsShare) {
  const std::string trace = "WEDGE_TRACE: chunk\n";  // 19 bytes
  const std::string event = "INPUT_DROPPED: 3 bytes\n";
  GatedOutputs out;  // outlives the queue's writer
  LogQueue queue(10 * trace.size(), 4 * event.size());
  queue.set_outputs(out.trace(), out.events());
  ASSERT_TRUE(queue.start());
  queue.push(LineKind::kTrace, "held\n");
  ASSERT_TRUE(out.wait_held());

  // A flood of trace lines fills their share; the events still fit.
  for (int i = 0; i < 100; ++i) queue.push(LineKind::kTrace, std::string(trace));
  for (int i = 0; i < 4; ++i) queue.push(LineKind::kEvent, std::string(event));
  out.open();
  ASSERT_TRUE(queue.flush(kLogDeadline));
  // The report of what was dropped comes once the writer has caught up.
  ASSERT_TRUE(out.wait_for("dropped 90 trace lines\n")) << out.trace_text();

  EXPECT_EQ(out.event_text(), event + event + event + event);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += trace;
  EXPECT_EQ(out.trace_text(), "held\n" + ten + "dropped 90 trace lines\n");
}

TEST(LogQueue, EventsThatDoNotFitAreCountedByName) {
  GatedOutputs out;
  LogQueue queue(64, 64);
  queue.set_outputs(out.trace(), out.events());
  ASSERT_TRUE(queue.start());
  queue.push(LineKind::kEvent, "held\n");
  ASSERT_TRUE(out.wait_held());

  // Events may use the trace lines' share while it is free: 128 bytes in
  // all, four of these lines.
  const std::string retry = "ACCEPT_RETRY: cannot start a thread — retrying\n";  // 49 bytes
  const std::string dropped = "INPUT_DROPPED: 1\n";                                 // 17 bytes
  queue.push(LineKind::kEvent, std::string(retry));
  queue.push(LineKind::kEvent, std::string(retry));
  for (int i = 0; i < 5; ++i) queue.push(LineKind::kEvent, std::string(dropped));
  queue.push(LineKind::kEvent, std::string(retry));
  queue.push(LineKind::kEvent, "no colon at all\n");
  out.open();
  ASSERT_TRUE(queue.flush(kLogDeadline));
  ASSERT_TRUE(out.wait_for("dropped 1 no colon at all lines\n")) << out.event_text();

  EXPECT_EQ(out.event_text(),
            "held\n" + retry + retry + dropped +
                "dropped 1 ACCEPT_RETRY lines\n"
                "dropped 4 INPUT_DROPPED lines\n"
                "dropped 1 no colon at all lines\n");
  EXPECT_EQ(out.trace_text(), "");
}

TEST(LogQueue, EventNameIsTheTextBeforeTheFirstColon) {
  EXPECT_EQ(event_name("TRANSLATION_SPAWN_FAILED:/bin/x: gone\n"), "TRANSLATION_SPAWN_FAILED");
  EXPECT_EQ(event_name("accept loop: thread ended: it failed\n"), "accept loop");
  EXPECT_EQ(event_name("plain\n"), "plain");
  EXPECT_EQ(event_name(std::string(100, 'x')), std::string(kEventNameBytes, 'x'));
}

}  // namespace
}  // namespace qev::platform
