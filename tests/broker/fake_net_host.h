// A network host in memory: connections, streams and op records in maps,
// with every call the broker makes recorded for the tests to read.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "broker/network_port.h"
#include "wire/events.h"
#include "wire/frame_codec.h"

namespace qev::broker::testing {

// Stands in for the network under the broker: connections and streams are just map entries, and
// each subscription gets a canned reply written straight to its connection. dial or dial_loopback
// adds a connection, open_stream needs one that exists, and sending or subscribing needs an open
// stream. Members are public so tests can set up failures and read what happened, while one mutex,
// mu, guards them against the connection threads. No method removes a connection or stream, so ids
// stay valid for the object's life unless a test erases them.
class FakeNetHost : public NetHost {
 public:
  static constexpr uint64_t kLoopbackConn = 1000;

  std::string node_id() const override { return std::string(64, 'a'); }
  EndpointAddrJson local_addr() const override {
    return {{"id", node_id()}, {"addrs", wire::Json::array({{{"Ip", "127.0.0.1:4433"}}})}};
  }
  uint64_t conn_count() const override {
    std::lock_guard lock(mu);
    return conns.size();
  }
  std::expected<Dialed, std::string> dial(const EndpointAddrJson& addr) override {
    std::lock_guard lock(mu);
    // Counted before the error check, so refused dials count too; a refused dial uses up no id.
    ++dials;
    if (dial_error) return std::unexpected(*dial_error);
    uint64_t id = next_id++;
    conns[id] = addr["id"].get<std::string>();
    return Dialed{id, conns[id]};
  }
  void record_dial_op(uint64_t op_id, uint64_t conn_id) override {
    std::lock_guard lock(mu);
    dial_ops[op_id] = conn_id;
  }
  std::optional<uint64_t> conn_for_dial_op(uint64_t op_id) const override {
    std::lock_guard lock(mu);
    return find(dial_ops, op_id);
  }
  std::optional<std::string> remote_id_of_conn(uint64_t conn_id) const override {
    std::lock_guard lock(mu);
    auto it = conns.find(conn_id);
    if (it == conns.end()) return std::nullopt;
    return it->second;
  }
  EndpointAddrJson remote_addr_of_conn(uint64_t conn_id) const override {
    std::lock_guard lock(mu);
    auto it = conns.find(conn_id);
    // The loopback connection has a remote id but no address: it yields JSON null, just as an
    // unknown id does.
    if (it == conns.end() || conn_id == kLoopbackConn) return nullptr;
    return {{"id", it->second}, {"addrs", wire::Json::array({{{"Ip", "10.0.0.2:7000"}}})}};
  }
  Dialed dial_loopback() override {
    std::lock_guard lock(mu);
    // Repeated calls rewrite the same entry, so there is at most one loopback connection. Neither
    // dials nor dial_error plays a part here.
    conns[kLoopbackConn] = node_id();
    return Dialed{kLoopbackConn, node_id()};
  }
  std::expected<uint64_t, std::string> open_stream(uint64_t conn_id) override {
    std::lock_guard lock(mu);
    ++opens;
    if (!conns.contains(conn_id)) return std::unexpected("no such conn " + std::to_string(conn_id));
    uint64_t id = next_id++;
    streams[id] = conn_id;
    return id;
  }
  void record_stream_open_op(uint64_t op_id, uint64_t stream_id) override {
    std::lock_guard lock(mu);
    open_ops[op_id] = stream_id;
  }
  std::optional<uint64_t> stream_for_open_op(uint64_t op_id) const override {
    std::lock_guard lock(mu);
    return find(open_ops, op_id);
  }
  std::expected<void, std::string> send_on_stream(uint64_t stream_id, const std::string& bytes,
                                                  bool finish) override {
    std::lock_guard lock(mu);
    if (!streams.contains(stream_id)) {
      return std::unexpected("no such stream " + std::to_string(stream_id));
    }
    // Successive sends are joined, so "ab" then "c" reads back as "abc". Even an empty send
    // creates the entry, which list_streams then reports as 1.
    sent[stream_id] += bytes;
    // Finishing only leaves a note: the stream stays open to later sends, and finishing twice
    // lists it twice.
    if (finish) finished.push_back(stream_id);
    return {};
  }
  std::vector<wire::NetStreamInfo> list_streams() const override {
    std::lock_guard lock(mu);
    std::vector<wire::NetStreamInfo> out;
    for (const auto& [id, conn] : streams) {
      // The fourth value is 1 however many sends there were. at() throws if a test has erased the
      // connection of a stream still listed.
      out.push_back({id, conn, conns.at(conn), sent.contains(id) ? 1u : 0u, false, true});
    }
    return out;
  }
  // Replays one chunk, then the end, from the subscribing thread.
  std::expected<void, std::string> subscribe_stream(uint64_t stream_id, const wire::ConnWriterPtr& conn,
                                                    uint64_t from_seq) override {
    {
      std::lock_guard lock(mu);
      if (!streams.contains(stream_id)) {
        return std::unexpected("no such stream " + std::to_string(stream_id));
      }
      // A newer subscriber replaces the older one; the end frame sent below does not remove it.
      stream_subscribers[stream_id] = conn;
    }
    // Written after mu is released, so a slow write doesn't block other calls. With from_seq 5 the
    // data frame carries 5 and the end frame 6.
    send_to(conn, wire::net_stream_data_envelope(stream_id, from_seq, "logged"));
    send_to(conn, wire::net_stream_eof_envelope(stream_id, from_seq + 1));
    return {};
  }
  std::expected<void, std::string> subscribe_presence(const wire::ConnWriterPtr& conn,
                                                      uint64_t from_seq) override {
    {
      std::lock_guard lock(mu);
      presence_subscriber = conn;
    }
    send_to(conn, wire::net_presence_envelope(
                         wire::NetPresenceEvent{from_seq, "connected", 1, std::string(64, 'b')}));
    return {};
  }
  void drop_stream_subscriber(uint64_t stream_id, const wire::ConnWriterPtr& conn) override {
    std::lock_guard lock(mu);
    drops.push_back(stream_id);
    auto it = stream_subscribers.find(stream_id);
    // Compares the connection too: if B has replaced A, a late drop from A is recorded but leaves
    // B subscribed.
    if (it != stream_subscribers.end() && it->second == conn) stream_subscribers.erase(it);
  }
  void unsubscribe_presence(const wire::ConnWriterPtr& conn) override {
    std::lock_guard lock(mu);
    ++presence_drops;
    if (presence_subscriber == conn) presence_subscriber.reset();
  }

  // Writes one frame as the broker's connections do.
  static void send_to(const wire::ConnWriterPtr& conn, const wire::Envelope& envelope) {
    // An envelope that can't be encoded is skipped silently.
    if (auto bytes = wire::encode_frame(envelope)) conn->write(std::string_view(*bytes));
  }

  // Reads (or changes) the fake's state under its lock: connection threads
  // write it.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mu);
    return f();
  }

  mutable std::mutex mu;
  std::map<uint64_t, std::string> conns;    // id -> remote id
  std::map<uint64_t, uint64_t> streams;     // id -> conn id
  std::map<uint64_t, uint64_t> dial_ops, open_ops;
  std::map<uint64_t, std::string> sent;
  std::vector<uint64_t> finished;
  // Shared by connections and streams: a first dial gets 1, a stream on it 2, the next dial 3.
  uint64_t next_id = 1;
  int dials = 0;
  int opens = 0;
  std::optional<std::string> dial_error;
  std::map<uint64_t, wire::ConnWriterPtr> stream_subscribers;
  wire::ConnWriterPtr presence_subscriber;
  std::vector<uint64_t> drops;
  int presence_drops = 0;

 private:
  // Takes no lock itself; callers already hold mu.
  static std::optional<uint64_t> find(const std::map<uint64_t, uint64_t>& m, uint64_t key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace qev::broker::testing
