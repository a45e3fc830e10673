// The daemon's logs: a flood of trace lines (one per output chunk) through
// a tiny log queue neither crowds an event line out of the queue nor
// rotates it out of qev-daemon.log.
#include "daemon/logs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/temp_dir.h"
#include "daemon/daemon_fixture.h"
#include "platform/log_queue.h"

namespace qev::daemon {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The log as written, its rotated-away part first.
std::string log_text(const std::filesystem::path& path) {
  auto old = path;
  old += ".1";
  return file_text(old) + file_text(path);
}

TEST(DaemonLogs, AFloodOfTraceLinesCannotPushAnEventOutOfTheLog) {
  broker::testing::TempDir dir;
  const auto path = dir.path() / "logs" / "qev-daemon.log";
  constexpr std::uint64_t kFileBytes = 4096;
  DaemonLogs logs(path, kFileBytes);
  ASSERT_TRUE(logs.open());
  // Room for a handful of lines of each kind.
  platform::LogQueue queue(512, 256);
  queue.set_outputs(logs.trace_output(), logs.event_output());
  ASSERT_TRUE(queue.start());

  const auto trace = dir.path() / "logs" / "qev-daemon-trace.log";
  std::atomic<bool> flooding{true};
  uint64_t traced = 0;
  std::thread flood([&] {
    while (flooding.load()) {
      queue.push(platform::LineKind::kTrace,
                 fmt::format("WEDGE_TRACE: OutputLog::append: session=1 seq={} len=80 (PTY output reaching the ring)\n",
                             traced++));
    }
  });
  std::vector<std::string> events;
  for (int i = 0; i < 20; ++i) {
    events.push_back(fmt::format("INPUT_DROPPED: {} bytes of 1 — input queue still full after 100 ms\n", i));
    queue.push(platform::LineKind::kEvent, std::string(events.back()));
    // Events are rare: each one meets the queue full of trace lines.
    if (!queue.flush(std::chrono::seconds(30))) {
      ADD_FAILURE() << "the queue was not written out";
      break;
    }
  }
  // Flooded until the trace file has rotated at least once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(trace.string() + ".1") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  flooding = false;
  flood.join();
  ASSERT_TRUE(queue.flush(std::chrono::seconds(30)));

  const std::string log = log_text(path);
  size_t at = 0;
  for (const std::string& event : events) {
    at = log.find(event, at);
    ASSERT_NE(at, std::string::npos) << "lost: " << event << "log:\n" << log;
  }
  EXPECT_EQ(log.find("WEDGE_TRACE"), std::string::npos) << log;
  // The flood went to the trace file, and rotated it.
  EXPECT_NE(file_text(trace).find("WEDGE_TRACE: OutputLog::append: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(trace.string() + ".1"));
}

TEST(DaemonLogs, TheTraceFileSitsBesideTheLog) {
  EXPECT_EQ(trace_log_path("/h/logs/qev-daemon.log"), std::filesystem::path("/h/logs/qev-daemon-trace.log"));
  EXPECT_EQ(trace_log_path("d"), std::filesystem::path("d-trace"));
  EXPECT_EQ(trace_log_path("x/d.txt"), std::filesystem::path("x/d-trace.txt"));
}

// The data path is the same with the wedge trace on: every byte of a
// session's output reaches its controller, in order. Either way the trace
// lines go to the trace file and the events to the log.
TEST(DaemonLogs, TracingChangesNeitherTheOutputNorWhereLinesGo) {
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
  expected += "done";
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "QEV_WEDGE_TRACE set" : "no QEV_WEDGE_TRACE");
    testing::Daemon d({"--no-net"}, "", traced ? std::vector<std::string>{"QEV_WEDGE_TRACE=1"} : std::vector<std::string>{});
    ASSERT_FALSE(d.ready_line().empty());
    testing::Client c(d.name());
    const uint64_t sid = c.spawn({"/bin/sh", "-c", "seq 1 20000; echo done; sleep 1000; :"});
    ASSERT_NE(sid, 0u) << c.last_error();
    ASSERT_TRUE(c.wait_output(sid, "20000\r\ndone"));
    EXPECT_NE(c.output(sid).find(expected), std::string::npos) << "output lost or reordered";
    EXPECT_EQ(d.stop(), 0);

    const std::string log = file_text(d.home() / "logs" / "qev-daemon.log");
    const std::string trace = file_text(d.home() / "logs" / "qev-daemon-trace.log");
    EXPECT_NE(log.find("qev-daemon: stopped\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("WEDGE_TRACE"), std::string::npos) << log;
    EXPECT_NE(trace.find("WEDGE_TRACE: OutputLog::append: session=" + std::to_string(sid)), std::string::npos);
    EXPECT_EQ(trace.find("WEDGE_TRACE conn_open drain_appends=") != std::string::npos, traced);
  }
}

}  // namespace
}  // namespace qev::daemon
