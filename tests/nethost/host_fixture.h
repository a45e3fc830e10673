// Hosts on 127.0.0.1 inside the test process, and subscribers that read the
// frames a host writes to them. Every wait has a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "nethost/host.h"
#include "nethost/testing.h"
#include "platform/channel.h"
#include "platform/local_socket.h"
#include "wire/base64.h"
#include "wire/conn_writer.h"
#include "wire/envelope.h"
#include "wire/frame_codec.h"

namespace qev::nethost::testing {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = 20s;

inline asio::ip::udp::endpoint loopback_any() {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
}

inline store::IdentityKey key(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  s.fill(n);
  return store::identity_from_secret(s);
}

// A fast configuration for tests: short bound, small logs.
inline HostConfig test_config(std::uint64_t op_timeout_ms = 10000) {
  HostConfig c;
  c.op_timeout_ms = op_timeout_ms;
  c.runtime_threads = 2;
  c.writer_threads = 4;
  return c;
}

inline std::shared_ptr<Host> start_host(std::uint8_t n, HostConfig config = test_config(),
                                        std::optional<SubnetSource> subnets = std::nullopt,
                                        std::optional<RosterContext> roster = std::nullopt) {
  auto h = Host::start(key(n), loopback_any(), std::move(config), std::move(subnets), std::move(roster));
  EXPECT_TRUE(h) << (h ? "" : h.error());
  return h ? *h : nullptr;
}

using qev::testing::eventually;

// A broker connection as the host sees it: a ConnWriter whose frames this
// object reads on a thread of its own (unless `reading` is false: then
// nobody reads, until start_reading(), and writes to it back up).
class Subscriber {
 public:
  explicit Subscriber(bool reading = true,
                      std::chrono::milliseconds write_timeout = wire::kDefaultWriteTimeout) {
    auto pair = platform::LocalStream::pair();
    EXPECT_TRUE(pair);
    writer_ = std::make_shared<wire::ConnWriter>(std::move(pair->first), write_timeout);
    peer_ = std::move(pair->second);
    auto [tx, rx] = platform::unbounded_channel<wire::Envelope>();
    rx_ = std::move(rx);
    tx_.emplace(std::move(tx));
    if (reading) start_reading();
  }
  // Starts the reader of a subscriber made with `reading` false.
  void start_reading() {
    if (reader_.joinable() || !tx_) return;
    reader_ = std::thread([this, tx = std::move(*tx_)]() mutable {
      for (;;) {
        auto frame = wire::read_frame(peer_);
        if (!frame) return;
        if (!tx.offer(std::move(*frame))) return;
      }
    });
    tx_.reset();
  }
  ~Subscriber() {
    writer_->shutdown();
    peer_.shutdown();
    if (reader_.joinable()) reader_.join();
  }

  const wire::ConnWriterPtr& writer() const { return writer_; }

  std::optional<wire::Envelope> next(std::chrono::milliseconds deadline = kDeadline) {
    auto got = rx_.recv_for(deadline);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // True when no frame arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet) { return !rx_.recv_for(quiet); }

  // The next "net-stream-data" frames' bytes until `n` bytes came; their
  // seqs in `seqs`.
  std::string read_data(std::size_t n, std::vector<std::uint64_t>* seqs = nullptr) {
    std::string out;
    while (out.size() < n) {
      auto e = next();
      if (!e) break;
      EXPECT_EQ(e->kind, "net-stream-data");
      if (e->kind != "net-stream-data") break;
      if (seqs) seqs->push_back(e->payload["seq"].get<std::uint64_t>());
      out += *wire::base64_decode(e->payload["data_b64"].get<std::string>());
    }
    return out;
  }

 private:
  wire::ConnWriterPtr writer_;
  platform::LocalStream peer_;
  platform::Receiver<wire::Envelope> rx_;
  std::optional<platform::Sender<wire::Envelope>> tx_;  // until the reader starts
  std::thread reader_;
};

// Whether nothing more can pass either way on the stream.
inline bool finished_both_ways(Host& h, std::uint64_t stream) {
  return stream_entry(h, stream)->ended.load() == (StreamEntry::kRecvEnded | StreamEntry::kSendEnded);
}

// Sends `bytes` in pieces of at most 64 KiB, then the end if `finish`.
inline void send_all(Host& h, std::uint64_t stream, const std::string& bytes, bool finish) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    ASSERT_TRUE(h.send_on_stream(stream, bytes.substr(at, kPiece), false));
  }
  if (finish) {
    ASSERT_TRUE(h.send_on_stream(stream, "", true));
  }
}

inline std::optional<wire::NetStreamInfo> stream_info(Host& h, std::uint64_t stream_id) {
  for (auto& s : h.list_streams()) {
    if (s.stream_id == stream_id) return s;
  }
  return std::nullopt;
}

// The streams of `h` not initiated locally, on `conn_id`.
inline std::vector<wire::NetStreamInfo> accepted_streams(Host& h, std::uint64_t conn_id) {
  std::vector<wire::NetStreamInfo> out;
  for (auto& s : h.list_streams()) {
    if (s.conn_id == conn_id && !s.initiated_locally) out.push_back(s);
  }
  return out;
}

}  // namespace qev::nethost::testing
