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

#include "common/temp_dir.h"
#include "wire/base64.h"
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
  qev::testing::TempDir dir;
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

// The same for a network stream: with the trace on at the receiving
// daemon, a stream reaches its subscriber whole and in order, the frames
// offered straight from the pump as without the trace (the live sends are
// traced), and the trace lines go to the trace file.
TEST(DaemonLogs, AStreamArrivesWholeWithTheTraceOn) {
  constexpr std::size_t kTotal = 4u << 20;
  constexpr std::size_t kChunk = 256u << 10;
  std::string data(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);

  testing::Daemon a;
  testing::Daemon b({"--listen", "127.0.0.1:0"}, "", {"QEV_WEDGE_TRACE=1"});
  ASSERT_FALSE(a.ready_line().empty());
  ASSERT_FALSE(b.ready_line().empty());
  testing::Client ca(a.name());
  testing::Client cb(b.name());
  auto status_b = cb.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status_b) << cb.last_error();
  auto dialed = ca.request("net-dial", testing::Json{{"addr", status_b->payload["addr"]}}, "net-dialed");
  ASSERT_TRUE(dialed) << ca.last_error();
  auto opened =
      ca.request("net-stream-open", testing::Json{{"conn_id", dialed->payload["conn_id"]}}, "net-stream-opened");
  ASSERT_TRUE(opened) << ca.last_error();
  const auto stream_id = opened->payload["stream_id"].get<std::uint64_t>();
  auto send = [&](std::size_t from, std::size_t size, testing::Json extra) {
    testing::Json p = {{"stream_id", stream_id},
                       {"data_b64", wire::base64_encode(std::string_view(data).substr(from, size))}};
    p.update(extra);
    ca.send("net-stream-send", std::move(p));
  };
  // The first bytes make the stream known at b, whose client subscribes
  // before the rest is sent.
  send(0, 1000, testing::Json::object());
  std::optional<std::uint64_t> arrived;
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = cb.request("net-streams", nullptr, "net-streams-reply");
    if (!listed) return false;
    for (auto& s : listed->payload["streams"]) {
      if (!s["initiated_locally"].get<bool>()) arrived = s["stream_id"].get<std::uint64_t>();
    }
    return arrived.has_value();
  }));
  cb.send("net-stream-subscribe", testing::Json{{"stream_id", *arrived}, {"from_seq", 0}});
  for (std::size_t at = 1000; at < kTotal; at += kChunk) {
    const std::size_t size = std::min(kChunk, kTotal - at);
    send(at, size, at + size == kTotal ? testing::Json{{"finish", true}, {"op_id", 7}} : testing::Json::object());
  }
  ASSERT_TRUE(ca.next_of("net-sent", std::chrono::seconds(60))) << ca.last_error();

  std::string got;
  std::uint64_t next_seq = 0;
  for (;;) {
    auto frame = cb.next(std::chrono::seconds(60));
    ASSERT_TRUE(frame) << "after " << got.size() << " bytes";
    if (frame->kind == "net-stream-data") {
      EXPECT_EQ(frame->payload["seq"].get<std::uint64_t>(), next_seq);
      ++next_seq;
      got += *wire::base64_decode(frame->payload["data_b64"].get<std::string>());
    } else if (frame->kind == "net-stream-eof") {
      break;
    } else {
      ASSERT_NE(frame->kind, "error") << frame->payload.dump();
    }
  }
  EXPECT_TRUE(got == data) << "the bytes differ from those sent (" << got.size() << " of " << kTotal << ")";
  EXPECT_EQ(b.stop(), 0);
  const std::string trace = file_text(b.home() / "logs" / "qev-daemon-trace.log");
  EXPECT_NE(trace.find("WEDGE_TRACE c3: stream="), std::string::npos) << trace;
  EXPECT_NE(trace.find("WEDGE_TRACE subscribe_stream stream="), std::string::npos) << trace;
  EXPECT_EQ(file_text(b.home() / "logs" / "qev-daemon.log").find("WEDGE_TRACE"), std::string::npos);
}

}  // namespace
}  // namespace qev::daemon
