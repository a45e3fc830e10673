// What peers can make a host hold: connections and live streams over their
// caps are refused, each with one trace line; the logs together keep at
// most the byte cap, finished streams' logs letting go first, the longest
// finished first, while every stream stays listed with its numbering.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/stderr_pipe.h"
#include "nethost/host_fixture.h"
#include "platform/log.h"

namespace qev::nethost {
namespace {

using namespace testing;

// Trace lines written so far that contain `what`.
std::size_t count_lines(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string captured(qev::testing::StderrPipe& pipe) {
  EXPECT_TRUE(platform::flush_trace(kDeadline));
  return pipe.text();
}

// Bytes that say where they are: a wrong or repeated piece shows.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + ((from + i) / 7 + (from + i) * 13) % 26);
  return s;
}

// Everything a subscription from `from_seq` gets, up to its end.
struct Replay {
  std::string bytes;
  std::vector<std::uint64_t> seqs;
  std::uint64_t next_seq = 0;
  bool ended = false;
};
Replay replay(Host& h, std::uint64_t stream, std::uint64_t from_seq = 0) {
  Subscriber sub;
  Replay r;
  EXPECT_TRUE(h.subscribe_stream(stream, sub.writer(), from_seq));
  for (;;) {
    auto e = sub.next();
    if (!e) break;
    if (e->kind == "net-stream-eof") {
      r.next_seq = e->payload["next_seq"].get<std::uint64_t>();
      r.ended = true;
      break;
    }
    r.seqs.push_back(e->payload["seq"].get<std::uint64_t>());
    r.bytes += *wire::base64_decode(e->payload["data_b64"].get<std::string>());
  }
  return r;
}

TEST(HostCaps, ConnectionsOverTheCapAreRefused) {
  HostConfig capped = test_config();
  capped.max_connections = 2;
  auto b = start_host(2, capped);
  auto a1 = start_host(11);
  auto a2 = start_host(12);
  auto a3 = start_host(13);
  ASSERT_TRUE(b && a1 && a2 && a3);
  ASSERT_TRUE(a1->dial(b->local_addr()));
  ASSERT_TRUE(a2->dial(b->local_addr()));
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 2; }));
  // The loopback connection is not one of them.
  b->dial_loopback();
  ASSERT_EQ(b->conn_count(), 3u);

  std::string trace;
  {
    qev::testing::StderrPipe pipe;
    // The third peer's handshake completes, but b closes the connection at
    // once, whether a3 had seen it admitted or not.
    (void)a3->dial(b->local_addr());
    EXPECT_TRUE(eventually([&] { return a3->conn_count() == 0; }));
    // Nor may b dial out past the cap.
    auto out = b->dial(a3->local_addr());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "connection cap reached: 2 connections");
    EXPECT_EQ(b->conn_count(), 3u);
    trace = captured(pipe);
  }
  EXPECT_EQ(count_lines(trace, "network host: refused a connection from"), 2u) << trace;

  // A peer that leaves makes room.
  a1.reset();
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 2; }));
  auto again = a3->dial(b->local_addr());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(eventually([&] { return b->conn_count() == 3; }));
  EXPECT_TRUE(eventually([&] { return a3->conn_count() == 1; }));
}

TEST(HostCaps, StreamsOverTheCapAreResetWithOneTraceLineEach) {
  HostConfig capped = test_config();
  capped.max_streams_per_conn = 2;
  auto a = start_host(1);
  auto b = start_host(2, capped);
  ASSERT_TRUE(a && b);
  Subscriber presence;
  EXPECT_TRUE(b->subscribe_presence(presence.writer(), 0));
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  auto connected = presence.next();
  ASSERT_TRUE(connected);
  const auto b_conn = connected->payload["conn_id"].get<std::uint64_t>();

  std::vector<std::uint64_t> outs;
  std::string trace;
  {
    qev::testing::StderrPipe pipe;
    for (int i = 0; i < 4; ++i) {
      auto out = a->open_stream(dialed->conn_id);
      ASSERT_TRUE(out) << out.error();
      ASSERT_TRUE(a->send_on_stream(*out, std::to_string(i), false));
      outs.push_back(*out);
    }
    // b resets the two it has no place for: a's ends of them see their end.
    ASSERT_TRUE(eventually([&] {
      std::size_t reset = 0;
      for (auto id : outs) reset += stream_info(*a, id)->finished;
      return reset == 2;
    }));
    EXPECT_EQ(accepted_streams(*b, b_conn).size(), 2u);
    // b's own opens count too.
    auto own = b->open_stream(b_conn);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), "stream cap reached on conn " + std::to_string(b_conn) + ": 2 live streams");
    trace = captured(pipe);
  }
  EXPECT_EQ(count_lines(trace, "network host: reset a stream from"), 2u) << trace;
  // No id went to a refused stream: b's two are numbered 1 and 2.
  auto accepted = accepted_streams(*b, b_conn);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].stream_id + accepted[1].stream_id, 3u);

  // On a's side a refused stream is over both ways once a send finds it
  // stopped: it holds none of a's places either.
  for (auto id : outs) {
    if (stream_info(*a, id)->next_seq > 0 || !stream_info(*a, id)->finished) continue;
    EXPECT_TRUE(eventually([&] { return !a->send_on_stream(id, "x", false); }));
    EXPECT_TRUE(finished_both_ways(*a, id));
  }

  // A stream ended both ways frees its place: b ends its side with a byte,
  // a (whose end sees it) ends its own.
  const std::uint64_t done_in = accepted[0].stream_id;
  ASSERT_TRUE(b->send_on_stream(done_in, "z", true));
  std::uint64_t done_out = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto id : outs) {
      auto info = stream_info(*a, id);
      if (info->finished && info->next_seq == 1) done_out = id;
    }
    return done_out != 0;
  }));
  ASSERT_TRUE(a->send_on_stream(done_out, "", true));
  ASSERT_TRUE(eventually([&] { return finished_both_ways(*b, done_in); }));
  auto fifth = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(a->send_on_stream(*fifth, "5", false));
  ASSERT_TRUE(eventually([&] { return accepted_streams(*b, b_conn).size() == 3; }));
  // The finished stream stays listed; the cap is reached again.
  EXPECT_TRUE(stream_info(*b, done_in)->finished);
  EXPECT_FALSE(b->open_stream(b_conn));
}

TEST(HostCaps, FinishedLogsLetGoFirstLongestFinishedFirst) {
  constexpr std::size_t kEach = 400 * 1024;
  HostConfig capped = test_config();
  capped.kept_bytes = 1024 * 1024;
  capped.stream_log_capacity = 4096;
  auto b = start_host(2, capped);
  ASSERT_TRUE(b);
  // Three peers in turn: each sends kEach bytes on one stream, ends it and
  // leaves; b's end of it has then finished both ways.
  std::vector<std::uint64_t> ins;
  std::vector<std::uint64_t> counts;
  for (std::uint8_t n = 11; n <= 13; ++n) {
    auto peer = start_host(n);
    ASSERT_TRUE(peer);
    auto dialed = peer->dial(b->local_addr());
    ASSERT_TRUE(dialed) << dialed.error();
    auto out = peer->open_stream(dialed->conn_id);
    ASSERT_TRUE(out);
    send_all(*peer, *out, pattern(kEach, n), true);
    std::uint64_t in = 0;
    ASSERT_TRUE(eventually([&] {
      for (auto& s : b->list_streams()) {
        if (!s.initiated_locally && s.finished && s.stream_id > (ins.empty() ? 0 : ins.back())) in = s.stream_id;
      }
      return in != 0;
    }));
    peer.reset();
    ASSERT_TRUE(eventually([&] { return finished_both_ways(*b, in); }));
    ins.push_back(in);
    counts.push_back(stream_info(*b, in)->next_seq);
    EXPECT_LE(b->kept_log_bytes(), capped.kept_bytes);
  }
  // The third pushed the total over: the first to finish let go of its
  // chunks, the second kept them.
  Replay first = replay(*b, ins[0]);
  EXPECT_TRUE(first.bytes.empty());
  EXPECT_TRUE(first.ended);
  EXPECT_EQ(first.next_seq, counts[0]);
  Replay second = replay(*b, ins[1]);
  EXPECT_TRUE(second.bytes == pattern(kEach, 12));
  EXPECT_EQ(second.next_seq, counts[1]);
  Replay third = replay(*b, ins[2]);
  EXPECT_TRUE(third.bytes == pattern(kEach, 13));
  // Every stream stays listed with its numbering and end.
  for (std::size_t i = 0; i < ins.size(); ++i) {
    auto info = stream_info(*b, ins[i]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->next_seq, counts[i]);
    EXPECT_TRUE(info->finished);
  }
}

// With no finished log left to let go, the live logs share the cap: each
// keeps its newest chunks within its share, while a subscriber that follows
// a stream still gets every chunk.
TEST(HostCaps, LiveLogsShareTheCapAndFollowersMissNothing) {
  constexpr std::size_t kEach = 1024 * 1024;
  HostConfig capped = test_config();
  capped.kept_bytes = 512 * 1024;
  capped.stream_log_capacity = 4096;
  auto a = start_host(1);
  auto b = start_host(2, capped);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed);
  auto followed_out = a->open_stream(dialed->conn_id);
  auto kept_out = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(followed_out && kept_out);
  ASSERT_TRUE(a->send_on_stream(*followed_out, "f", false));
  ASSERT_TRUE(a->send_on_stream(*kept_out, "k", false));
  ASSERT_TRUE(eventually([&] {
    auto in = accepted_streams(*b, dialed->conn_id);
    return in.size() == 2 && in[0].next_seq > 0 && in[1].next_seq > 0;
  }));
  // Which of b's ends is which: the first byte each carried.
  auto in = accepted_streams(*b, dialed->conn_id);
  std::uint64_t followed = in[0].stream_id, kept = in[1].stream_id;
  {
    Subscriber probe;
    ASSERT_TRUE(b->subscribe_stream(followed, probe.writer(), 0));
    if (probe.read_data(1) != "f") std::swap(followed, kept);
  }
  Subscriber follower;
  ASSERT_TRUE(b->subscribe_stream(followed, follower.writer(), 1));
  const std::string followed_bytes = pattern(kEach, 1), kept_sent = pattern(kEach, 2);
  send_all(*a, *followed_out, followed_bytes, true);
  send_all(*a, *kept_out, kept_sent, true);
  EXPECT_TRUE(follower.read_data(kEach) == followed_bytes);
  ASSERT_TRUE(eventually([&] { return stream_info(*b, kept)->finished && stream_info(*b, followed)->finished; }));
  EXPECT_LE(b->kept_log_bytes(), capped.kept_bytes);

  // Both streams are live (b has not ended its sides): each kept about its
  // half (whole chunks: one more chunk than its half while the other keeps
  // less), the newest bytes, numbered as they came.
  for (auto [id, sent] : {std::pair{followed, "f" + followed_bytes}, std::pair{kept, "k" + kept_sent}}) {
    Replay r = replay(*b, id);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.next_seq, stream_info(*b, id)->next_seq);
    ASSERT_FALSE(r.seqs.empty());
    EXPECT_GT(r.seqs.front(), 0u);
    EXPECT_EQ(r.seqs.back() + 1, r.next_seq);
    EXPECT_LE(r.bytes.size(), capped.kept_bytes / 2 + net::kMaxChunk);
    EXPECT_GE(r.bytes.size(), capped.kept_bytes / 2 - 2 * net::kMaxChunk);
    EXPECT_TRUE(sent.ends_with(r.bytes)) << "stream " << id << ": not the newest bytes";
  }
}

}  // namespace
}  // namespace qev::nethost
