// "pair-join" through a broker in this process, with the pairing function
// that the daemon gives it.
#include <gtest/gtest.h>

#include <thread>

#include "broker/broker.h"
#include "broker/broker_fixture.h"
#include "broker/fake_net_host.h"
#include "pairing/doubles/responder.h"
#include "pairing/join.h"
#include "pairing/pairing_test_util.h"
#include "platform/hex.h"
#include "store/peer_addrs.h"
#include "store/subnet.h"

namespace qev::pairing::testing {
namespace {

using broker::testing::Client;
using wire::Json;

class PairJoinTest : public PairingTest {
 protected:
  void bind(JoinOptions options) { bind_with(make_pair_join(rt, joiner, std::move(options))); }
  void bind_with(broker::PairJoin pair_join) {
    name_ = broker::testing::unique_socket_name();
    broker::BindOptions b;
    b.name = name_;
    b.journal = home() / "effects.log";
    b.net = std::make_shared<broker::testing::FakeNetHost>();
    b.pair_join = std::move(pair_join);
    auto bound = broker::bind(std::move(b));
    ASSERT_TRUE(bound) << bound.error();
    broker_ = *bound;
    server_ = std::thread([b = broker_] { (void)b.serve(); });
  }
  void TearDown() override {
    if (broker_) broker_.stop();
    if (server_.joinable()) server_.join();
    // The connection threads let go of the broker once their clients are
    // gone; it goes before the runtime its pairing function uses.
    EXPECT_TRUE(broker::testing::eventually([&] { return broker::testing::state_holders(broker_) == 1; }));
    broker_ = broker::Broker();
  }
  Json request(Client& c, Json payload) {
    auto reply = c.request("pair-join", std::move(payload), "pair-joined");
    EXPECT_TRUE(reply);
    return reply ? reply->payload : Json();
  }

  std::string name_;
  broker::Broker broker_;
  std::thread server_;
};

TEST_F(PairJoinTest, ThePairJoinRequestJoinsAndStores) {
  ResponderScript script;
  script.code = "c0de";
  ScriptedResponder r(peers, 0x90, script);
  bind(JoinOptions{});  // the process clock ("off" here) and the peer-address file
  Client c(name_);
  auto joined = request(c, {{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", net::to_json(r.addr())}});
  EXPECT_EQ(joined.dump(), R"({"ok":true,"detail":"joined subnet 'lab'"})");
  EXPECT_EQ(store::load_subnets().subnets.size(), 1u);

  // An address known only by its id is found in the peer-address file,
  // which the first join filled in.
  auto again = request(c, {{"subnet", "lab-2"}, {"code", "c0de"},
                           {"responder_addr", {{"id", platform::hex_lower(r.id())}, {"addrs", Json::array()}}}});
  EXPECT_EQ(again.dump(), R"({"ok":true,"detail":"joined subnet 'lab-2'"})");
  EXPECT_EQ(r.connections(), 2u);

  // One that is nowhere to be found.
  auto unknown_id = request(c, {{"subnet", "lab"}, {"code", "c0de"},
                                {"responder_addr", {{"id", std::string(64, '0')}, {"addrs", Json::array()}}}});
  EXPECT_EQ(unknown_id["ok"], false);
  EXPECT_EQ(unknown_id["class"], "other");
  EXPECT_TRUE(unknown_id["detail"].get<std::string>().starts_with("bad responder address: ")) << unknown_id.dump();
}

TEST_F(PairJoinTest, FailuresAreRepliesWithTheirClass) {
  auto options = JoinOptions{};
  options.clock = &clock;
  options.retry_pause = 10ms;
  bind(options);
  ResponderScript busy;
  busy.abort_at_hello = AbortFrame{2, 30};
  ScriptedResponder r(peers, 0x91, busy);
  Client c(name_);
  auto reply = request(c, {{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", net::to_json(r.addr())}});
  EXPECT_EQ(reply.dump(), R"({"ok":false,"class":"rate-limited","retry_after_secs":30,)"
                          R"("detail":"rate-limited — retry in 30s"})");
  r.set_scripts({ResponderScript{}});  // holds another code
  reply = request(c, {{"subnet", "lab"}, {"code", "not the code"}, {"responder_addr", net::to_json(r.addr())}});
  EXPECT_EQ(reply.dump(), R"json({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})json");
  EXPECT_FALSE(std::filesystem::exists(identity() / "subnet.json"));
}

TEST_F(PairJoinTest, TheHostSaysWhereAJoinRuns) {
  ResponderScript script;
  script.code = "c0de";
  ScriptedResponder r(peers, 0x92, script);
  std::atomic<int> asked{0};
  std::weak_ptr<net::Endpoint> endpoint = joiner;
  bind_with(make_pair_join([&](broker::NetHost&) -> std::optional<JoinPlace> {
    // The first request finds no place, the second this test's endpoint.
    if (asked++ == 0) return std::nullopt;
    return JoinPlace{&rt, endpoint};
  }));
  Client c(name_);
  Json request_payload = {{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", net::to_json(r.addr())}};
  auto nowhere = request(c, request_payload);
  EXPECT_EQ(nowhere.dump(),
            R"({"ok":false,"class":"other","detail":"pairing failed: the network host has no open endpoint"})");
  auto joined = request(c, request_payload);
  EXPECT_EQ(joined.dump(), R"({"ok":true,"detail":"joined subnet 'lab'"})");
}

}  // namespace
}  // namespace qev::pairing::testing
