// The network requests against a fake network host.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "broker/broker_fixture.h"
#include "broker/net_host.h"

namespace qev::broker::testing {
namespace {

class FakeHost : public NetHost {
 public:
  std::string node_id() const override { return std::string(64, 'a'); }
  EndpointAddrJson local_addr() const override {
    return {{"id", node_id()}, {"addrs", Json::array()}};
  }
  uint64_t conn_count() const override {
    std::lock_guard lock(mu);
    return conns.size();
  }
  std::expected<Dialed, std::string> dial(const EndpointAddrJson& addr) override {
    std::lock_guard lock(mu);
    ++dials;
    if (fail_dials) return std::unexpected(std::string("seed-proof failed: peer is not a subnet member"));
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
    auto it = dial_ops.find(op_id);
    return it == dial_ops.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::optional<std::string> remote_id_of_conn(uint64_t conn_id) const override {
    std::lock_guard lock(mu);
    auto it = conns.find(conn_id);
    return it == conns.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  EndpointAddrJson remote_addr_of_conn(uint64_t) const override { return nullptr; }
  Dialed dial_loopback() override { return Dialed{0, node_id()}; }
  std::expected<uint64_t, std::string> open_stream(uint64_t conn_id) override {
    std::lock_guard lock(mu);
    if (!conns.contains(conn_id)) return std::unexpected("no such conn " + std::to_string(conn_id));
    return next_id++;
  }
  void record_stream_open_op(uint64_t op_id, uint64_t stream_id) override {
    std::lock_guard lock(mu);
    open_ops[op_id] = stream_id;
  }
  std::optional<uint64_t> stream_for_open_op(uint64_t op_id) const override {
    std::lock_guard lock(mu);
    auto it = open_ops.find(op_id);
    return it == open_ops.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::expected<void, std::string> send_on_stream(uint64_t stream_id, const std::string& bytes,
                                                  bool) override {
    std::lock_guard lock(mu);
    if (stream_id != 77) return std::unexpected("no such stream " + std::to_string(stream_id));
    sent += bytes;
    return {};
  }
  std::vector<wire::NetStreamInfo> list_streams() const override { return {}; }
  std::expected<void, std::string> subscribe_stream(uint64_t stream_id, const ConnWriterPtr& conn,
                                                    uint64_t) override {
    std::lock_guard lock(mu);
    if (stream_id != 77) return std::unexpected("no such stream " + std::to_string(stream_id));
    stream_subscriber = conn;
    return {};
  }
  void subscribe_presence(const ConnWriterPtr& conn, uint64_t) override {
    std::lock_guard lock(mu);
    presence_subscriber = conn;
  }
  void drop_stream_subscriber(uint64_t stream_id, const ConnWriterPtr& conn) override {
    std::lock_guard lock(mu);
    if (stream_id == 77 && stream_subscriber == conn) stream_subscriber.reset();
  }
  void unsubscribe_presence(const ConnWriterPtr& conn) override {
    std::lock_guard lock(mu);
    if (presence_subscriber == conn) presence_subscriber.reset();
  }

  // The test reads the fake's state under its lock: the connection thread
  // writes it.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mu);
    return f();
  }

  mutable std::mutex mu;
  std::map<uint64_t, std::string> conns;
  std::map<uint64_t, uint64_t> dial_ops, open_ops;
  uint64_t next_id = 1;
  int dials = 0;
  bool fail_dials = false;
  std::string sent;
  ConnWriterPtr stream_subscriber, presence_subscriber;
};

class NetHandlersTest : public BrokerTest {
 protected:
  void SetUp() override {
    ::setenv("QEV_HOME", (dir_.path() / "home").c_str(), 1);
    name_ = unique_socket_name();
    auto bound = bind_with(name_, dir_.path() / "effects.log", host);
    ASSERT_TRUE(bound) << bound.error();
    broker_ = *bound;
    server_ = std::thread([b = broker_] { (void)serve(b); });
  }
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Json addr = {{"id", std::string(64, 'b')}, {"addrs", Json::array()}};
};

std::string error_of(Client& c, std::string_view kind, Json payload) {
  auto e = c.request(kind, std::move(payload), "error");
  return e ? e->payload["message"].get<std::string>() : "<none>";
}

TEST_F(NetHandlersTest, DialIsIdempotentByOpIdAcrossKinds) {
  Client c(name_);
  auto status = c.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload["enabled"], true);
  EXPECT_EQ(status->payload["node_id_hex"], std::string(64, 'a'));

  auto first = c.request("net-dial", {{"addr", addr}, {"op_id", 9}}, "net-dialed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload["applied_now"], true);
  auto second = c.request("net-dial", {{"addr", addr}, {"op_id", 9}}, "net-dialed");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["applied_now"], false);
  EXPECT_EQ(second->payload["conn_id"], first->payload["conn_id"]);
  EXPECT_EQ(second->payload["remote_id_hex"], std::string(64, 'b'));
  EXPECT_EQ(host->locked([&] { return host->dials; }), 1);
  // One op_id names one network operation whatever its kind.
  EXPECT_EQ(error_of(c, "net-stream-open", {{"conn_id", 1}, {"op_id", 9}}),
            "stream-open op already applied but its stream is no longer held (broker "
            "restarted); retry with a fresh op_id");
  std::stringstream journal;
  journal << std::ifstream(dir_.path() / "effects.log").rdbuf();
  EXPECT_EQ(journal.str(), "PENDING 0 9 net-dial\nDONE 0 9\n");

  EXPECT_EQ(error_of(c, "net-dial", {{"addr", 5}}).substr(0, 19), "bad net-dial addr: ");
  host->locked([&] { return host->fail_dials = true; });
  EXPECT_EQ(error_of(c, "net-dial", {{"addr", addr}, {"op_id", 10}}),
            "net-dial failed: seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(error_of(c, "net-dial", {{"addr", addr}}),
            "seed-proof failed: peer is not a subnet member");
  EXPECT_FALSE(is_applied(*broker_->effects, 0, 10));
}

TEST_F(NetHandlersTest, SendsAnswerOnlyWithAnOpIdAndSubscriptionsEndWithTheConnection) {
  Client c(name_);
  c.send("net-stream-send", {{"stream_id", 77}, {"data_b64", wire::base64_encode("ab")}});
  auto sent = c.request("net-stream-send",
                        {{"stream_id", 77}, {"data_b64", wire::base64_encode("cd")}, {"op_id", 3}},
                        "net-sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload, Json({{"stream_id", 77}, {"op_id", 3}, {"applied_now", true}}));
  EXPECT_EQ(host->locked([&] { return host->sent; }), "abcd");
  EXPECT_EQ(error_of(c, "net-stream-send",
                     {{"stream_id", 5}, {"data_b64", ""}, {"op_id", 4}}),
            "net-stream-send failed: no such stream 5");

  c.send("net-stream-subscribe", {{"stream_id", 77}, {"from_seq", 0}});
  c.send("net-presence-subscribe", {{"from_seq", 0}});
  EXPECT_EQ(error_of(c, "net-stream-subscribe", {{"stream_id", 1}, {"from_seq", 0}}),
            "no such stream 1");
  {
    std::lock_guard lock(host->mu);
    EXPECT_TRUE(host->stream_subscriber);
    EXPECT_TRUE(host->presence_subscriber);
  }
  c.close();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(host->mu);
    return !host->stream_subscriber && !host->presence_subscriber;
  }));
}

}  // namespace
}  // namespace qev::broker::testing
