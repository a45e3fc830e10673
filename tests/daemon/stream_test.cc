// Bulk data between two qev-daemon processes over loopback UDP, as a client
// of each sees it: what one client sends on a stream arrives whole and in
// order at the other's subscriber.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "daemon/daemon_fixture.h"
#include "platform/sha256.h"
#include "wire/base64.h"

namespace qev::daemon {
namespace {

using namespace testing;

// Bytes that repeat nowhere in 16 MiB (xorshift64), so a chunk lost, doubled
// or put out of order changes the hash.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

TEST(DaemonStream, SixteenMebibytesArriveWholeAtTheOtherDaemonsSubscriber) {
  constexpr std::size_t kTotal = 16u << 20;
  constexpr std::size_t kChunk = 1u << 20;
  const std::string data = pattern(kTotal);

  Daemon a, b;
  ASSERT_FALSE(a.ready_line().empty());
  ASSERT_FALSE(b.ready_line().empty());
  Client ca(a.name());
  Client cb(b.name());
  auto status_b = cb.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status_b) << cb.last_error();
  auto dialed = ca.request("net-dial", Json{{"addr", status_b->payload["addr"]}}, "net-dialed");
  ASSERT_TRUE(dialed) << ca.last_error();
  auto opened = ca.request("net-stream-open", Json{{"conn_id", dialed->payload["conn_id"]}}, "net-stream-opened");
  ASSERT_TRUE(opened) << ca.last_error();
  const auto stream_id = opened->payload["stream_id"].get<std::uint64_t>();
  auto send = [&](std::size_t from, std::size_t size, Json extra) {
    Json p = {{"stream_id", stream_id}, {"data_b64", wire::base64_encode(std::string_view(data).substr(from, size))}};
    p.update(extra);
    ca.send("net-stream-send", std::move(p));
  };

  // The first bytes make the stream known to b, whose client subscribes
  // before the rest is sent: a stream keeps only its last 256 chunks for
  // subscribers to come.
  constexpr std::size_t kFirst = 1000;
  send(0, kFirst, Json::object());
  std::optional<std::uint64_t> arrived;
  ASSERT_TRUE(eventually([&] {
    auto listed = cb.request("net-streams", nullptr, "net-streams-reply");
    if (!listed) return false;
    for (auto& s : listed->payload["streams"]) {
      if (!s["initiated_locally"].get<bool>()) arrived = s["stream_id"].get<std::uint64_t>();
    }
    return arrived.has_value();
  }));
  cb.send("net-stream-subscribe", Json{{"stream_id", *arrived}, {"from_seq", 0}});

  for (std::size_t at = kFirst; at < kTotal; at += kChunk) {
    const std::size_t size = std::min(kChunk, kTotal - at);
    const bool last = at + size == kTotal;
    // The last send carries an op id: its reply comes once every send
    // before it has been taken.
    send(at, size, last ? Json{{"finish", true}, {"op_id", 7}} : Json::object());
  }
  auto sent = ca.next_of("net-sent", 120s);
  ASSERT_TRUE(sent) << ca.last_error();

  std::string got;
  got.reserve(kTotal);
  std::uint64_t next_seq = 0;
  for (;;) {
    auto frame = cb.next(60s);
    ASSERT_TRUE(frame) << "after " << got.size() << " bytes";
    if (frame->kind == "net-stream-data") {
      EXPECT_EQ(frame->payload["seq"].get<std::uint64_t>(), next_seq);
      ++next_seq;
      auto bytes = wire::base64_decode(frame->payload["data_b64"].get<std::string>());
      ASSERT_TRUE(bytes);
      got += *bytes;
    } else if (frame->kind == "net-stream-eof") {
      EXPECT_EQ(frame->payload["next_seq"].get<std::uint64_t>(), next_seq);
      break;
    } else {
      ASSERT_NE(frame->kind, "error") << frame->payload.dump();
    }
  }
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(platform::sha256(got) == platform::sha256(data)) << "the bytes differ from those sent";
  // Each daemon's standard error went to its log, its first line with it.
  for (Daemon* d : {&a, &b}) {
    std::ifstream log(d->home() / "logs" / "qev-daemon.log");
    std::string first;
    std::getline(log, first);
    EXPECT_TRUE(first.starts_with("qev-daemon: socket " + d->name() + " node ")) << first;
  }
}

}  // namespace
}  // namespace qev::daemon
