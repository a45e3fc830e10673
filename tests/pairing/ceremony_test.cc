/*
 * Runs join_ceremony over loopback connections against a ScriptedResponder and checks it from
 * three sides: the result the joiner gets, what the responder recorded, and what ended up in the
 * subnet and roster stores. A test fills in a ResponderScript, starts a responder with it, calls
 * join() and, where the far side matters, reads last_run(). The stores belong to the fixture, so
 * repeated joins within one test build on each other while each test starts afresh.
 */
#include "pairing/ceremony.h"

#include <gtest/gtest.h>

#include "pairing/doubles/responder.h"
#include "pairing/pairing_test_util.h"

namespace qev::pairing::testing {
namespace {

constexpr std::string_view kCode = "correct horse 42";
// A member's address as the roster keeps it: an endpoint address record.
const std::string kMemberAddress =
    R"({"id":")" + std::string(64, 'e') + R"(","addrs":[{"Ip":"127.0.0.1:7"}]})";

// The endpoint, address and subnet are held by value, but the code and both stores are references
// that must outlive the coroutine; join() sees to that by waiting in run() for the result. A
// failed connection throws, so that it cannot pass for one of the ceremony errors under test.
net::Task<std::expected<SeedFrame, CeremonyError>> connect_and_join(std::shared_ptr<net::Endpoint> ep,
                                                                    net::EndpointAddr addr, std::string subnet,
                                                                    const SecretText& code, store::SubnetStore& subnets,
                                                                    store::RosterStore& roster, std::uint64_t now,
                                                                    std::uint64_t delta, std::optional<Intro> intro) {
  auto conn = co_await net::connect_alpn(*ep, std::move(addr), kPairAlpn);
  if (!conn) throw std::runtime_error(conn.error().display());
  auto own = store::public_identity_from_bytes(ep->id());
  co_return co_await join_ceremony(*conn, *own, subnet, code, subnets, roster, now, delta, std::move(intro));
}

class CeremonyTest : public PairingTest {
 protected:
  std::expected<SeedFrame, CeremonyError> join(ScriptedResponder& r, std::string_view code = kCode,
                                               std::uint64_t now = kFixedNow, std::uint64_t delta = 0,
                                               std::optional<Intro> intro = std::nullopt) {
    SecretText secret(code);
    return run(connect_and_join(joiner, r.addr(), "lab", secret, subnets, roster, now, delta, std::move(intro)));
  }
  // The responder may file its record after the joiner has returned, hence the wait. It waits for
  // one run only, which suits a responder that has been joined once.
  Seen last_run(ScriptedResponder& r) {
    EXPECT_TRUE(r.wait_runs(1, 20s));
    auto seen = r.seen();
    return seen.empty() ? Seen{} : seen.back();
  }

  store::SubnetStore subnets;
  store::RosterStore roster;
};

TEST_F(CeremonyTest, RefusalsMapToTheirErrorsAndLeaveTheStoresAlone) {
  struct Case {
    const char* name;
    ResponderScript script;
    CeremonyError want;
  };
  auto at_hello = [](std::uint8_t code, std::uint64_t value) {
    ResponderScript s;
    s.abort_at_hello = AbortFrame{code, value};
    return s;
  };
  ResponderScript busy_at_spake1;
  busy_at_spake1.abort_at_spake1 = AbortFrame{2, 30};
  ResponderScript unknown_for_done;
  unknown_for_done.abort_instead_of_done = AbortFrame{4, 0};
  ResponderScript abort_for_seed;
  abort_for_seed.abort_instead_of_seed = AbortFrame{1, 0};
  ResponderScript spake2_for_announce;
  // A well-formed frame of the wrong type, so that the order of frames is tested and not their
  // decoding.
  spake2_for_announce.body_at_hello = encode_pair_frame(Spake2Frame{{1, 2, 3}, Tag{}});
  ResponderScript done_false;
  done_false.done_accepted = false;
  // Only code 2 carries its value into the error: code 1 sent with 30 gives busy without a number,
  // and the 99 sent with code 4 is dropped. An abort in place of Done is still mapped by its code,
  // but once Done has accepted the joiner, an abort is just an unexpected frame, so code 1 there
  // is a protocol error and not busy.
  Case cases[] = {
      {"busy", at_hello(1, 30), CeremonyError::busy(std::nullopt)},
      {"rate-limited", at_hello(2, 30), CeremonyError::busy(30)},
      {"step", at_hello(3, 0), CeremonyError::step_rejected()},
      {"unknown subnet", at_hello(4, 99), CeremonyError::unknown_subnet("lab")},
      {"wrong code 5", at_hello(5, 0), CeremonyError::wrong_code()},
      {"wrong code 6", at_hello(6, 0), CeremonyError::wrong_code()},
      {"code 9", at_hello(9, 0), CeremonyError::protocol("unknown abort reason 9")},
      {"code 0", at_hello(0, 0), CeremonyError::protocol("unknown abort reason 0")},
      {"rate-limited at Spake1", busy_at_spake1, CeremonyError::busy(30)},
      {"abort for Done", unknown_for_done, CeremonyError::unknown_subnet("lab")},
      {"abort for Seed", abort_for_seed, CeremonyError::protocol("expected Seed, got Abort")},
      {"Spake2 for Announce", spake2_for_announce, CeremonyError::protocol("expected Announce, got Spake2")},
      {"Done false", done_false, CeremonyError::wrong_code()},
  };
  for (auto& c : cases) {
    ScriptedResponder r(peers, 0x61, c.script);
    auto got = join(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << describe(got.error());
    // The cases share the stores, so something written by an earlier case would show here as well.
    EXPECT_TRUE(subnets.subnets.empty()) << c.name;
    EXPECT_TRUE(roster.members.empty()) << c.name;
  }
}

// Two roads to the same mismatch: a tag altered after it was computed from the right code, and a
// joiner whose different code leads to a different key. The joiner must treat them alike.
TEST_F(CeremonyTest, ABadResponderTagIsAnsweredWithAbortSixAndTheEnd) {
  ResponderScript corrupt;
  corrupt.corrupt_tag = true;
  for (auto [name, script, code] : {std::tuple{"corrupt tag", corrupt, std::string(kCode)},
                                    std::tuple{"other code", ResponderScript{}, std::string("correct horse 43")}}) {
    ScriptedResponder r(peers, 0x62, script);
    auto got = join(r, code);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind, CeremonyError::Kind::kWrongCode) << name;
    EXPECT_TRUE(got.error().text.empty()) << name << ": a tag mismatch has no detail";
    auto seen = last_run(r);
    ASSERT_TRUE(seen.joiner_abort) << name;
    EXPECT_EQ(seen.joiner_abort->code, 6) << name;
    EXPECT_EQ(seen.joiner_abort->value, 0u) << name;
    EXPECT_TRUE(seen.joiner_finished) << name;
    // The joiner aborts in place of sending Confirm, so the responder has no tag to verify.
    EXPECT_FALSE(seen.confirm_ok) << name;
  }
}

TEST_F(CeremonyTest, SuccessConfirmsBothWaysAndMergesTheSeed) {
  ResponderScript script;
  script.seed.fill(0xAB);
  script.epoch = 9;
  // The second field is the subnet, and what the peer puts there is not kept: "ignored" and "" are
  // both stored as "lab", the subnet being joined.
  script.members = {
      {"aa", "ignored", "box-a", "mid-a", store::Json::parse(kMemberAddress), "100", 1},
      {"bb", "", "box-b", "mid-b", std::nullopt, "101", 1},
      {"aa", "", "box-a2", "mid-a", std::nullopt, "102", 2},  // the same member again, newer lease
  };
  script.tombstones = {{"cc", "", "t1"}, {"cc", "", "t2"}};
  ScriptedResponder r(peers, 0x63, script);
  // A subnet this machine already holds keeps its own seed and epoch.
  ASSERT_TRUE(store::create_subnet(subnets, "other", std::array<std::uint8_t, 20>{}, 1));

  auto got = join(r, kCode, kFixedNow, 0, Intro{"test-box", "mid-self"});
  ASSERT_TRUE(got) << describe(got.error());
  auto seen = last_run(r);
  EXPECT_TRUE(seen.confirm_ok);
  EXPECT_TRUE(seen.joiner_finished);
  ASSERT_TRUE(seen.hello);
  EXPECT_EQ(seen.hello->subnet, "lab");
  // With a delta of 0 the step sent is that of `now` itself.
  EXPECT_EQ(seen.hello->step, kFixedStep);
  EXPECT_EQ(seen.hello->intro, (Intro{"test-box", "mid-self"}));

  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[1].name, "lab");
  std::string abab;
  for (int i = 0; i < 20; ++i) abab += "ab";
  EXPECT_EQ(subnets.subnets[1].seed_hex, abab);
  EXPECT_EQ(subnets.subnets[1].epoch, 9u);
  ASSERT_EQ(roster.members.size(), 2u);
  // The later "aa" replaces the earlier one whole and in its place: it takes the new label and
  // lease, and the address the first one had is gone.
  EXPECT_EQ(roster.members[0], (store::RosterEntry{"aa", "lab", "box-a2", "mid-a", std::nullopt, "102", 2}));
  EXPECT_EQ(roster.members[1].subnet, "lab");
  ASSERT_EQ(roster.tombstones.size(), 1u);
  // For tombstones it is the other way round: the first "cc" stays and the second is dropped.
  EXPECT_EQ(roster.tombstones[0], (store::Tombstone{"cc", "lab", "t1"}));

  // The same Seed again: the subnet keeps its record, the roster merges.
  script.seed.fill(0xCD);
  // Seed and epoch both differ from the first run, so an overwritten record would show as "cd"
  // digits or epoch 10.
  script.epoch = 10;
  script.members = {{"dd", "", "", "", std::nullopt, "5", 0}};
  script.tombstones.clear();
  // The next connection has index 1, past the end of this one-element list, and the responder then
  // uses the last script.
  r.set_scripts({script});
  ASSERT_TRUE(join(r));
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[1].seed_hex, abab);
  EXPECT_EQ(subnets.subnets[1].epoch, 9u);
  // "aa" and "bb" stay and "dd" is added; members missing from a later Seed are not removed.
  EXPECT_EQ(roster.members.size(), 3u);
}

TEST_F(CeremonyTest, ASeedWithoutRosterAddsOnlyTheSubnet) {
  ScriptedResponder r(peers, 0x64);
  // An entry already held for the same subnet shows that an empty member list does not clear the
  // roster.
  roster.members.push_back({"zz", "lab", "l", "m", std::nullopt, "1", 4});
  auto before = roster.members;
  ASSERT_TRUE(join(r));
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(roster.members, before);
  EXPECT_TRUE(roster.tombstones.empty());
}

TEST_F(CeremonyTest, TheRetryStepIsThePreviousOneAndNeverBelowZero) {
  struct Case {
    // `delta` counts steps, not seconds, and the result stops at 0: 60 is step 2 and less 1 gives
    // 1, while 10 is step 0 and less 1 would wrap.
    std::uint64_t now, delta, step;
  } cases[] = {{kFixedNow, 1, kFixedStep - 1}, {10, 1, 0}, {29, 5, 0}, {60, 1, 1}};
  for (const auto& c : cases) {
    ScriptedResponder r(peers, 0x65);
    // The double builds its transcript from the step in Hello, so the join succeeds at whichever
    // step was sent.
    ASSERT_TRUE(join(r, kCode, c.now, c.delta));
    auto seen = last_run(r);
    ASSERT_TRUE(seen.hello);
    EXPECT_EQ(seen.hello->step, c.step) << c.now << " - " << c.delta;
    EXPECT_FALSE(seen.hello->intro);
  }
}

}  // namespace
}  // namespace qev::pairing::testing
