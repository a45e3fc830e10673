// "pair-join" through qev-daemon: the daemon joins a subnet at a scripted
// responder's address, stores it, and from then on admits peers by the seed
// proof.
#include <gtest/gtest.h>

#include "daemon/daemon_fixture.h"
#include "net/endpoint_addr.h"
#include "pairing/ceremony_clock.h"
#include "pairing/doubles/meet_responder.h"
#include "pairing/doubles/responder.h"
#include "pairing/rendezvous.h"
#include "platform/hex.h"
#include "store/peer_addrs.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qev::daemon {
namespace {

using namespace testing;

TEST(DaemonPairJoin, JoinsAtTheResponderAndThenAdmitsBySeedProof) {
  net::Runtime rt(2);
  pairing::testing::ResponderScript script;
  script.code = "c0de";
  pairing::testing::ScriptedResponder responder(rt, 0x90, script);

  Daemon joiner;
  Daemon other;
  ASSERT_FALSE(joiner.ready_line().empty());
  ASSERT_FALSE(other.ready_line().empty());
  Client c(joiner.name());
  auto joined = c.request("pair-join",
                          Json{{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", net::to_json(responder.addr())}},
                          "pair-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->payload.dump(), R"({"ok":true,"detail":"joined subnet 'lab'"})");
  auto subnets = store::load_subnets_from(joiner.home() / "identity" / "subnet.json");
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "lab");

  // A wrong code is an ordinary reply with its class.
  auto wrong = c.request("pair-join",
                         Json{{"subnet", "lab"}, {"code", "nope"}, {"responder_addr", net::to_json(responder.addr())}},
                         "pair-joined");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->payload["ok"], false);
  EXPECT_EQ(wrong->payload["class"], "wrong-code");

  // A second daemon joins the same subnet; the two then admit each other by
  // the seed proof and exchange their roster entries.
  Client c2(other.name());
  auto joined2 = c2.request(
      "pair-join", Json{{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", net::to_json(responder.addr())}},
      "pair-joined");
  ASSERT_TRUE(joined2);
  EXPECT_EQ(joined2->payload["ok"], true);
  auto status = c2.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status);
  const std::string other_id = status->payload["node_id_hex"].get<std::string>();
  auto dialed = c.request("net-dial", Json{{"addr", status->payload["addr"]}}, "net-dialed");
  ASSERT_TRUE(dialed) << c.last_error();
  auto roster = store::load_roster_from(joiner.home() / "identity" / "roster.json");
  bool knows_other = false;
  for (auto& m : roster.members) knows_other |= (m.subnet == "lab" && m.pubkey_hex == other_id);
  EXPECT_TRUE(knows_other) << "the roster exchange ran after the proof";
  EXPECT_EQ(joiner.stop(), 0);
  EXPECT_EQ(other.stop(), 0);
}

// Without an address the daemon finds the responder by rendezvous: a meet
// responder listens on the candidate id of the next step only (and of the
// one after, in case the step turns during the test), and the daemon's
// peer-address store is what tells it where those ids are.
TEST(DaemonPairJoin, JoinsByRendezvousOnTheNextStepsId) {
  net::Runtime rt(2);
  pairing::testing::ResponderScript script;
  script.code = "c0de";
  pairing::testing::ScriptedResponder responder(rt, 0x91, script);
  pairing::testing::MeetScript meet;
  meet.answer = responder.addr();
  const std::uint64_t step = pairing::totp_step(pairing::unix_now());
  std::vector<std::unique_ptr<pairing::testing::MeetResponder>> meets;
  for (std::uint64_t s : {step + 1, step + 2}) {
    meets.push_back(std::make_unique<pairing::testing::MeetResponder>(
        rt, pairing::rendezvous_value("lab", s), meet));
  }

  Daemon joiner;
  ASSERT_FALSE(joiner.ready_line().empty());
  const auto peer_addrs = joiner.home() / "identity" / "peer-addrs.json";
  for (const auto& m : meets) {
    auto at = net::EndpointAddr::direct(m->id(), m->local());
    ASSERT_TRUE(store::record_peer_addr(peer_addrs, platform::hex_lower(m->id()), net::to_json(at)));
  }
  Client c(joiner.name());
  auto joined = c.request("pair-join", Json{{"subnet", "lab"}, {"code", "c0de"}}, "pair-joined");
  ASSERT_TRUE(joined) << c.last_error();
  EXPECT_EQ(joined->payload.dump(), R"({"ok":true,"detail":"joined subnet 'lab'"})");
  std::size_t probes = 0;
  for (const auto& m : meets) probes += m->probes();
  EXPECT_GE(probes, 1u);  // two when the step turned during the join
  auto addrs = store::load_peer_addrs_from(peer_addrs);
  EXPECT_EQ(addrs.addrs.at(platform::hex_lower(responder.id())), net::to_json(responder.addr()));
  auto subnets = store::load_subnets_from(joiner.home() / "identity" / "subnet.json");
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "lab");
  auto roster = store::load_roster_from(joiner.home() / "identity" / "roster.json");
  EXPECT_EQ(roster.members.size(), 2u);  // the responder and this machine
  EXPECT_EQ(joiner.stop(), 0);
}

// Without an address, and with nothing known about the rendezvous ids (the
// peer-address file holds members' keys, never these ids), no responder
// can be found: the answer comes at once and says what to give.
TEST(DaemonPairJoin, WithoutAnAddressToFindTheResponderItSaysToGiveOne) {
  Daemon joiner;
  ASSERT_FALSE(joiner.ready_line().empty());
  Client c(joiner.name());
  for (Json payload : {Json{{"subnet", "lab"}, {"code", "c0de"}},
                       Json{{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", nullptr}}}) {
    auto reply = c.request("pair-join", payload, "pair-joined");
    ASSERT_TRUE(reply) << c.last_error();
    EXPECT_EQ(reply->payload.dump(),
              Json({{"ok", false},
                    {"class", "no-seed-holder"},
                    {"detail", "no seed-holder found: no responder address given, and no address is known for "
                               "any rendezvous id; give the responder's address (\"responder_addr\" of the "
                               "\"pair-join\" request)"}})
                  .dump());
  }
  EXPECT_FALSE(std::filesystem::exists(joiner.home() / "identity" / "subnet.json"));
  EXPECT_EQ(joiner.stop(), 0);
}

}  // namespace
}  // namespace qev::daemon
