/*
 * Runs whole joins against scripted responders on loopback and checks both the reply text and the
 * files left in the identity directory. A join is given either a responder's address or none, in
 * which case it looks for one through rendezvous ids. The ceremony's result then goes into the
 * subnet, roster and peer-address stores. The clock is fixed, so steps and timestamps are exact
 * values. The cases cover success, refusals, timeouts, unreachable peers and two joins at once.
 */
#include "pairing/join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "broker/pair_join.h"
#include "broker/stderr_capture.h"
#include "common/temp_dir.h"
#include "pairing/doubles/meet_responder.h"
#include "pairing/doubles/responder.h"
#include "pairing/doubles/udp_double.h"
#include "pairing/pairing_test_util.h"
#include "pairing/rendezvous.h"
#include "platform/hex.h"
#include "store/machine_id.h"
#include "store/machine_id_file.h"
#include "store/peer_addrs.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qev::pairing::testing {
namespace {

// The same text as the default code of ResponderScript, so a responder with a default script
// accepts a join with the default code.
constexpr std::string_view kJoinCode = "correct horse 42";
// A member's address as the roster keeps it: an endpoint address record.
const std::string kJoinMemberAddress =
    R"({"id":")" + std::string(64, 'e') + R"(","addrs":[{"Ip":"127.0.0.1:7"}]})";
using JoinOutcome = std::expected<std::string, broker::PairingError>;

// Folds both outcomes into one string, so a comparison that fails shows the error's text and not
// just that there was one.
std::string text_of(const JoinOutcome& r) { return r ? *r : broker::pairing_error_text(r.error()); }
std::string class_of(const JoinOutcome& r) { return r ? "ok" : std::string(broker::pairing_error_class(r.error())); }

// Each test has a scratch directory and captures standard error into a file there. The capture is
// declared after the directory, so it is destroyed first, while its file's directory still exists.
class JoinTest : public PairingTest {
 protected:
  JoinOptions options() {
    JoinOptions o;
    o.clock = &clock;
    // An empty table: no id has a known address unless a test puts in a lookup of its own.
    o.lookup = net::table_lookup({});
    return o;
  }
  // Runs one join to its end. With no address the join has to find the responder by rendezvous;
  // with no options it uses those above.
  JoinOutcome join(std::optional<net::EndpointAddr> addr, std::string_view code = kJoinCode,
                   std::optional<JoinOptions> o = std::nullopt, std::string subnet = "lab") {
    return run(join_subnet(joiner, std::move(subnet), SecretText(code), std::move(addr), o ? *o : options()));
  }
  std::string hex(const net::PublicKey& k) { return platform::hex_lower(k); }
  std::string own_hex() { return platform::hex_lower(joiner->id()); }
  bool identity_file(const char* name) { return std::filesystem::exists(identity() / name); }
  // The responder records a run when its side has ended, which can be just
  // after the joiner's.
  std::vector<Seen> runs(const ScriptedResponder& r, std::size_t n) {
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. The list may then
    // be shorter than asked, so callers assert its size before indexing.
    EXPECT_TRUE(r.wait_runs(n, 20s));
    return r.seen();
  }

  qev::testing::TempDir scratch;
  broker::testing::StderrCapture err{scratch.path() / "stderr"};
};

TEST_F(JoinTest, JoinByAddressWritesTheThreeFiles) {
  ResponderScript script;
  // Twenty bytes of 0x5A, which the subnet store must give back as the hex text "5a" twenty times.
  script.seed.fill(0x5A);
  script.epoch = 4;
  script.members = {{"m1", "", "box-1", "mid-1", std::nullopt, "90", 3},
                    {"m2", "", "box-2", "mid-2", store::Json::parse(kJoinMemberAddress), "91", 0}};
  script.tombstones = {{"gone", "", "80"}};
  ScriptedResponder r(peers, 0x80, script);
  // This machine already belongs to another subnet, and has an epoch.
  store::SubnetStore held;
  ASSERT_TRUE(store::create_subnet(held, "home", std::array<std::uint8_t, 20>{}, 1));
  ASSERT_TRUE(store::save_subnets(held));
  // The epoch of this machine, separate from the epoch 4 that comes with the Seed. It must show up
  // as the 7 in this machine's own roster rows.
  store::testing::spit(identity() / "epoch", "7\n");

  auto result = join(r.addr());
  ASSERT_EQ(text_of(result), "joined subnet 'lab'");
  auto machine_id = store::local_machine_id();
  ASSERT_TRUE(machine_id);
  auto seen = runs(r, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hello->intro, (Intro{"test-box", *machine_id}));
  EXPECT_TRUE(seen[0].confirm_ok);

  auto addrs = store::load_peer_addrs_from(identity() / "peer-addrs.json");
  ASSERT_EQ(addrs.addrs.size(), 1u);
  EXPECT_EQ(addrs.addrs.at(hex(r.id())), net::to_json(r.addr()));

  auto subnets = store::load_subnets();
  // The subnet held before keeps its first place and the joined one is appended.
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[1].name, "lab");
  std::string seed_hex;
  for (int i = 0; i < 20; ++i) seed_hex += "5a";
  EXPECT_EQ(subnets.subnets[1].seed_hex, seed_hex);
  EXPECT_EQ(subnets.subnets[1].epoch, 4u);

  auto roster = store::load_roster();
  const std::string now = std::to_string(kFixedNow);
  // The order counts, as whole vectors are compared: first the members from the Seed, now under
  // "lab", then the responder, then this machine once for each subnet it holds. The row for "home"
  // is there although this join was for "lab". Stamps that came with the Seed stay ("90", "91"),
  // while the rows made here carry the fixed time.
  std::vector<store::RosterEntry> want = {
      {"m1", "lab", "box-1", "mid-1", std::nullopt, "90", 3},
      {"m2", "lab", "box-2", "mid-2", store::Json::parse(kJoinMemberAddress), "91", 0},
      {hex(r.id()), "lab", "", "", net::to_json(r.addr()), now, 0},
      {own_hex(), "home", "test-box", *machine_id, std::nullopt, now, 7},
      {own_hex(), "lab", "test-box", *machine_id, std::nullopt, now, 7},
  };
  EXPECT_EQ(roster.members, want);
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{"gone", "lab", "80"}}));
  // A join accepted at the first try prints nothing.
  EXPECT_EQ(err.text(), "");
}

TEST_F(JoinTest, AResponderAlreadyInTheRosterOnlyGetsItsNewAddress) {
  // Built before its script, because the script's roster has to name the responder's own key.
  ScriptedResponder r(peers, 0x81);
  ResponderScript script;
  script.members = {{hex(r.id()), "", "its-box", "its-mid", std::nullopt, "50", 9}};
  r.set_scripts({script});
  // A machine without a label sends no intro and has an empty label.
  JoinerFacts facts = read_joiner_facts();
  facts.label.reset();
  // Calls the ceremony and the storing separately, in the order a join needs them, so that changed
  // facts can be passed in between.
  auto joined = run(run_ceremonies(joiner, "lab", SecretText(kJoinCode), r.addr(), facts, options()));
  ASSERT_TRUE(joined) << broker::pairing_error_text(joined.error());
  EXPECT_EQ(joined->label, "");
  ASSERT_TRUE(store_join(*joined));
  auto seen = runs(r, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hello->intro) << "no machine label, no intro";
  auto roster = store::load_roster();
  ASSERT_EQ(roster.members.size(), 2u);
  // Only the address is filled in. The label, machine id, stamp "50" and epoch 9 from the Seed
  // stay, and no second row appears for the same key.
  EXPECT_EQ(roster.members[0],
            (store::RosterEntry{hex(r.id()), "lab", "its-box", "its-mid", net::to_json(r.addr()), "50", 9}));
  EXPECT_EQ(roster.members[1].pubkey_hex, own_hex());
  EXPECT_EQ(roster.members[1].label, "");
}

// A responder that closes the connection as soon as the Seed is out still
// gets its address recorded: it is taken when the connection is made, since
// a closed connection lists none.
TEST_F(JoinTest, AResponderThatHangsUpAfterTheSeedIsStillRecorded) {
  ResponderScript script;
  script.close_after_seed = true;
  ScriptedResponder r(peers, 0x87, script);
  ASSERT_TRUE(join(r.addr()));
  auto addrs = store::load_peer_addrs_from(identity() / "peer-addrs.json");
  ASSERT_EQ(addrs.addrs.count(hex(r.id())), 1u);
  EXPECT_EQ(addrs.addrs.at(hex(r.id())), net::to_json(r.addr()));
  auto roster = store::load_roster();
  ASSERT_FALSE(roster.members.empty());
  // The script sends no members, so the responder's row comes first.
  EXPECT_EQ(roster.members[0].pubkey_hex, hex(r.id()));
  EXPECT_EQ(roster.members[0].address, net::to_json(r.addr()));
}

TEST_F(JoinTest, AWrongCodeIsTriedOnceMoreAtThePreviousStep) {
  const std::string secret = "SECRET-CODE-991";
  // Its default code differs from the secret used here, so its tags fail at either step.
  ResponderScript wrong;  // holds another code
  ResponderScript busy;
  // Code 2 is the rate-limit refusal with 30 seconds to wait. It meets only the second try, and
  // the answer must still be the first try's failure, not the refusal.
  busy.abort_at_hello = AbortFrame{2, 30};
  ResponderScript previous_only;
  previous_only.code = secret;
  // Fails the first try, made at kFixedStep, and accepts the second, made one step earlier.
  previous_only.only_step = kFixedStep - 1;
  struct Case {
    const char* name;
    std::vector<ResponderScript> scripts;
    std::string result;
    bool rotated_line;
  } cases[] = {
      {"refused twice", {wrong}, "pairing confirmation failed (wrong code?)", false},
      {"then rate-limited", {wrong, busy}, "pairing confirmation failed (wrong code?)", false},
      {"accepted at the previous step", {previous_only}, "joined subnet 'lab'", true},
  };
  for (auto& c : cases) {
    ScriptedResponder r(peers, 0x82, c.scripts[0]);
    // A list of one script repeats, so {wrong} refuses both connections, while {wrong, busy} gives
    // one script to each.
    r.set_scripts(c.scripts);
    auto result = join(r.addr(), secret);
    EXPECT_EQ(text_of(result), c.result) << c.name;
    auto seen = runs(r, 2);
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].hello->step, kFixedStep) << c.name;
    EXPECT_EQ(seen[1].hello->step, kFixedStep - 1) << c.name;
    // Measured between the arrivals of the two connections, so it includes the pause before the
    // second try.
    EXPECT_GE(seen[1].at - seen[0].at, 1200ms) << c.name;
    EXPECT_EQ(identity_file("subnet.json"), c.rotated_line) << c.name;
    auto line = "(code had just rotated — accepted against the previous step)\n";
    EXPECT_EQ(err.text(), c.rotated_line ? line : "") << c.name;
    // The code must not reach standard error, whichever way the join ends.
    EXPECT_EQ(err.text().find(secret), std::string::npos) << c.name;
    // The cases share one identity directory and one capture file. Without this cleanup a later
    // case would see the files or the line of an earlier one.
    std::filesystem::remove_all(identity());
    std::filesystem::resize_file(scratch.path() / "stderr", 0);
  }
}

// Maps each abort code to its reply class and text. Code 1 also carries the value 30 but yields no
// retry time; only code 2 turns it into one. A code without a meaning, here 9, falls into "other"
// and is named by number.
TEST_F(JoinTest, RefusalsBecomeReplyClassesWithoutARetry) {
  auto at_hello = [](std::uint8_t code, std::uint64_t value) {
    ResponderScript s;
    s.abort_at_hello = AbortFrame{code, value};
    return s;
  };
  struct Case {
    ResponderScript script;
    std::string klass;
    std::optional<std::uint64_t> retry_after;
    std::string text;
  } cases[] = {
      {at_hello(1, 30), "rate-limited", std::nullopt, "responder busy with another ceremony"},
      {at_hello(2, 30), "rate-limited", 30, "rate-limited — retry in 30s"},
      {at_hello(3, 0), "clock-skew", std::nullopt, "TOTP step rejected — check this machine's clock"},
      {at_hello(4, 0), "unknown-subnet", std::nullopt, "responder holds no subnet 'lab'"},
      {at_hello(9, 0), "other", std::nullopt, "unknown abort reason 9"},
  };
  auto o = options();
  // Keeps the test quick should a second try be made; the connection count below would then show
  // it.
  o.retry_pause = 10ms;
  for (auto& c : cases) {
    ScriptedResponder r(peers, 0x83, c.script);
    auto result = join(r.addr(), kJoinCode, o);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(broker::pairing_error_class(result.error()), c.klass);
    EXPECT_EQ(broker::pairing_retry_after_secs(result.error()), c.retry_after) << c.text;
    EXPECT_EQ(broker::pairing_error_text(result.error()), c.text);
    // Unlike a wrong code, a refusal is final: one connection and no try at the previous step.
    EXPECT_EQ(r.connections(), 1u) << c.text;
  }
  // Checked after all five refusals, so none of them may have written a file.
  EXPECT_FALSE(identity_file("subnet.json"));
  EXPECT_FALSE(identity_file("roster.json"));
  EXPECT_FALSE(identity_file("peer-addrs.json"));
}

TEST_F(JoinTest, AStalledResponderRunsOutOfTime) {
  ResponderScript stall;
  stall.stall_at_hello = true;
  ScriptedResponder r(peers, 0x84, stall);
  auto o = options();
  // The responder accepts the connection and then says nothing after Hello, so only this limit can
  // end the ceremony.
  o.ceremony_limit = 300ms;
  auto result = join(r.addr(), kJoinCode, o);
  EXPECT_EQ(class_of(result), "other");
  EXPECT_EQ(text_of(result), "ceremony exceeded 0.3s");
  // Whole seconds are written without a fraction: 300 ms gives "0.3s" and 60000 ms gives "60s".
  EXPECT_EQ(ceremony_exceeded_text(60000ms), "ceremony exceeded 60s");
  EXPECT_EQ(r.connections(), 1u);
  EXPECT_FALSE(identity_file("subnet.json"));
}

TEST_F(JoinTest, AnUnreachableAddressIsTriedOnce) {
  // A joiner that gives up on a silent peer after a second.
  net::EndpointConfig quick;
  quick.idle_timeout = 1000ms;
  joiner = *net::Endpoint::bind(rt, net::testing::seed(0x52), net::testing::loopback(), quick);
  UdpScript silent;
  silent.answer = false;
  UdpDouble hole(peers, silent);
  // An id derived from a rendezvous value, which no endpoint here listens under, at the address of
  // a socket that never answers.
  net::EndpointAddr nobody{rendezvous_endpoint_id(rendezvous_value("x", 1)),
                           {net::IpAddr{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), hole.port())}}};
  auto result = join(nobody);
  EXPECT_EQ(class_of(result), "no-seed-holder");
  EXPECT_TRUE(text_of(result).starts_with("no seed-holder found: connect failed: ")) << text_of(result);
  // Every datagram belongs to one dial: QUIC long headers all carry the
  // same destination connection id.
  std::set<std::vector<std::uint8_t>> dcids;
  for (const auto& d : hole.datagrams()) {
    // In a QUIC long header the top bit of byte 0 is set, byte 5 holds the length of the
    // destination connection id and the id starts at byte 6. With a length of 8 it is bytes 6 to
    // 13, so the datagram needs at least 14 bytes. The size checks keep short datagrams from being
    // read past their end.
    if (d.size() > 6 && (d[0] & 0x80) != 0 && d.size() >= 6u + d[5]) dcids.emplace(d.begin() + 6, d.begin() + 6 + d[5]);
  }
  // Retransmissions within one dial keep the id, since no server reply ever changes it. A second
  // id would mean a second dial.
  EXPECT_EQ(dcids.size(), 1u);
  EXPECT_FALSE(identity_file("peer-addrs.json"));
}

TEST_F(JoinTest, JoinByRendezvousOnTheNextStepsId) {
  ScriptedResponder r(peers, 0x85);
  MeetScript meet;
  // The meeting point hands out the address of the real responder, so two endpoints take part: one
  // to be found, one to run the ceremony.
  meet.answer = r.addr();
  MeetResponder next(peers, rendezvous_value("lab", kFixedStep + 1), meet);
  auto o = options();
  // Only the next step's id has an address, so the search succeeds only if its window reaches one
  // step ahead.
  o.lookup = net::table_lookup({{next.id(), {net::IpAddr{next.local()}}}});
  auto result = join(std::nullopt, kJoinCode, o);
  ASSERT_EQ(text_of(result), "joined subnet 'lab'");
  EXPECT_EQ(next.probes(), 1u);
  auto addrs = store::load_peer_addrs_from(identity() / "peer-addrs.json");
  // The stored address is that of the responder, not of the meeting point.
  EXPECT_EQ(addrs.addrs.at(hex(r.id())), net::to_json(r.addr()));
  EXPECT_EQ(store::load_subnets().subnets.size(), 1u);
  EXPECT_EQ(store::load_roster().members.size(), 2u);  // the responder and this machine
}

// Without a responder address, a search whose ids have no known address
// cannot reach anything (the QUIC layer dials direct addresses only): it
// ends at once, saying what to give, instead of probing in vain.
TEST_F(JoinTest, ARendezvousWithNoAddressForAnyIdFailsAtOnce) {
  // Atomic because the lookup may be called from a runtime thread while the test thread resets and
  // reads the count.
  std::atomic<int> lookups{0};
  auto knows_nothing = [&lookups](const net::PublicKey& id) -> std::expected<std::set<net::TransportAddr>, std::string> {
    ++lookups;
    return std::unexpected(net::no_address_known_text(id));
  };
  struct Case {
    const char* name;
    net::AddressLookup lookup;
    int asked;
  } cases[] = {
      {"a lookup that knows none of the ids", knows_nothing, 3},
      {"no lookup at all", nullptr, 0},
  };
  for (auto& c : cases) {
    lookups = 0;
    auto o = options();
    // Short limits, so that a search which did probe would still end soon.
    o.search_limit = 400ms;
    o.meet_pause = 100ms;
    o.lookup = c.lookup;
    auto result = join(std::nullopt, kJoinCode, o);
    EXPECT_EQ(class_of(result), "no-seed-holder") << c.name;
    EXPECT_EQ(text_of(result), "no seed-holder found: " + std::string(kNoRendezvousAddressText)) << c.name;
    // The window's three ids were looked up once, and nothing was probed.
    EXPECT_EQ(lookups, c.asked) << c.name;
  }
  // The text has to fit on one line.
  EXPECT_EQ(kNoRendezvousAddressText.find('\n'), std::string_view::npos);
  EXPECT_FALSE(identity_file("peer-addrs.json"));
}

// Ids known at an address where nothing answers: meets are tried until the
// search limit, and the last one's failure is the answer.
TEST_F(JoinTest, ARendezvousSearchGivesUpWithTheLastMeetsFailure) {
  UdpScript silent;
  silent.answer = false;
  UdpDouble hole(peers, silent);
  const net::IpAddr at{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), hole.port())};
  std::map<net::PublicKey, std::set<net::TransportAddr>> table;
  // The three ids of the search window all lead to the same silent socket.
  for (std::uint64_t step : {kFixedStep - 1, kFixedStep, kFixedStep + 1}) {
    table[rendezvous_endpoint_id(rendezvous_value("lab", step))] = {at};
  }
  auto o = options();
  // Each probe has to time out, as the socket never answers; a small limit and pause leave time
  // for more than one meet within the search.
  o.probe_limit = 100ms;
  o.meet_pause = 50ms;
  // Room for several meets even when a busy machine runs timers late.
  o.search_limit = 1000ms;
  o.lookup = net::table_lookup(table);
  auto result = join(std::nullopt, kJoinCode, o);
  EXPECT_EQ(class_of(result), "no-seed-holder");
  EXPECT_EQ(text_of(result), "no seed-holder found: rendezvous meet protocol error: meet probe timed out");
  // Several meets of three probes, each probe a dial of its own: QUIC long
  // headers carry the dial's destination connection id.
  auto dials = [&] {
    std::set<std::vector<std::uint8_t>> dcids;
    for (const auto& d : hole.datagrams()) {
      if (d.size() > 6 && (d[0] & 0x80) != 0 && d.size() >= 6u + d[5]) dcids.emplace(d.begin() + 6, d.begin() + 6 + d[5]);
    }
    return dcids.size();
  };
  // Datagrams may be recorded after the join has returned, so the count is polled until six dials
  // are seen, which is two meets of three probes, or until 20 s have passed.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (dials() < 6 && std::chrono::steady_clock::now() < until) hole.wait_received(hole.received() + 1, 100ms);
  EXPECT_GE(dials(), 6u);
}

// Two joins that overlap (the responder holds both Seeds until both
// ceremonies are waiting for theirs) both end with all their entries in
// the files: the stores are reloaded and saved under the store lock.
TEST_F(JoinTest, TwoJoinsAtOnceLoseNothing) {
  ResponderScript a, b;
  // Both scripts wait for two connections. Neither Seed goes out until both joins are ready for
  // theirs, which makes the storing steps overlap.
  a.seed_barrier = b.seed_barrier = 2;
  a.members = {{"from-a", "", "", "", std::nullopt, "1", 0}};
  b.members = {{"from-b", "", "", "", std::nullopt, "1", 0}};
  ScriptedResponder r(peers, 0x86, a);
  r.set_scripts({a, b});
  JoinOutcome first, second;
  // Each thread writes its own outcome, and the thread is joined before either is read.
  std::thread other([&] { second = join(r.addr(), kJoinCode, std::nullopt, "lab-2"); });
  first = join(r.addr(), kJoinCode, std::nullopt, "lab-1");
  other.join();
  ASSERT_TRUE(first) << text_of(first);
  ASSERT_TRUE(second) << text_of(second);

  std::set<std::string> subnets;
  for (const auto& s : store::load_subnets().subnets) subnets.insert(s.name);
  EXPECT_EQ(subnets, (std::set<std::string>{"lab-1", "lab-2"}));
  std::set<std::pair<std::string, std::string>> members;
  for (const auto& m : store::load_roster().members) members.emplace(m.subnet, m.pubkey_hex);
  std::set<std::string> received;
  // Which join gets which script depends on the order of the connections, so the two received
  // members are looked for under either subnet.
  for (const auto& [subnet, key] : members) {
    if (key == "from-a" || key == "from-b") received.insert(key);
  }
  EXPECT_EQ(received, (std::set<std::string>{"from-a", "from-b"}));
  // Each subnet must have its own row for this machine and for the responder.
  for (const char* s : {"lab-1", "lab-2"}) {
    EXPECT_TRUE(members.count({s, own_hex()})) << s;
    EXPECT_TRUE(members.count({s, hex(r.id())})) << s;
  }
  // Both joins used the same responder, so its address is stored once.
  EXPECT_EQ(store::load_peer_addrs_from(identity() / "peer-addrs.json").addrs.size(), 1u);
}

TEST_F(JoinTest, StoreStepsWithoutAResponderAddress) {
  // A connection that lists no transport address: no peer-address entry and
  // no roster entry for the responder.
  JoinResult result;
  // Filled in by hand, without a ceremony, as the storing step is tested alone.
  result.subnet = "lab";
  result.responder_key_hex = "rr";
  result.responder_addr = net::EndpointAddr{joiner->id(), {}};
  result.own_key_hex = "me";
  result.last_seen = "5";
  ASSERT_TRUE(store_join(result));
  EXPECT_FALSE(identity_file("peer-addrs.json"));
  auto roster = store::load_roster();
  // What remains is this machine's own row, under the key given above.
  ASSERT_EQ(roster.members.size(), 1u);
  EXPECT_EQ(roster.members[0].pubkey_hex, "me");
}

}  // namespace
}  // namespace qev::pairing::testing
