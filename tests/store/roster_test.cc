/*
 * Checks the roster, a list of members and a list of tombstones, both in memory and through its
 * file. The merge, upsert and tombstone calls change only a RosterStore in memory; save_roster
 * writes it out and load_roster reads it back. A pair of key and subnet names a member or a
 * tombstone. Damaged files are moved to a new name during the load, so the tests look at the
 * folder's names and the captured error output as well as the returned store.
 */
#include "store/roster.h"

#include <gtest/gtest.h>

#include "common/captured_stderr.h"
#include "store/home.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;

class RosterTest : public testing::TempHomeTest {
 protected:
  std::filesystem::path file() const { return identity() / "roster.json"; }
};

// Builds a member with no address and fixed machine id and last-seen stamp, leaving the fields
// that decide a merge to the caller. The key comes before the subnet here, whereas upsert_member,
// add_tombstone and is_tombstoned take the subnet first.
RosterEntry entry(std::string pubkey, std::string subnet, uint64_t lease,
                  std::string label = "l") {
  return RosterEntry{std::move(pubkey), std::move(subnet), std::move(label), "m",
                     std::nullopt,      "t",               lease};
}

TEST_F(RosterTest, EmptyStoreIsThirtyNineBytesInAPrivateFolder) {
  // No file exists yet, and that is an empty store, not damage.
  RosterStore store = load_roster();
  EXPECT_TRUE(store.members.empty() && store.tombstones.empty());
  ASSERT_TRUE(save_roster(store));
  EXPECT_EQ(slurp(file()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  // The lines take 2, 17, 19 and 1 bytes, each but the last counting its line break.
  EXPECT_EQ(slurp(file()).size(), 39u);
  testing::expect_mode(identity(), 0700);
  testing::expect_mode(file(), 0600);
}

TEST_F(RosterTest, FilledStoreIsWrittenExactly) {
  RosterStore store;
  // The lease is the largest 64-bit unsigned value, 2^64 - 1. Passing it through a double would
  // round it up to 2^64, so it has to stay an integer both ways.
  upsert_member(store, "net", "ab", "box", "mid", Json::parse(R"({"id":"ab","addrs":[]})"),
                "100", 18446744073709551615ull);
  // An absent address is left out of the text altogether, while an empty label is still written as
  // "".
  upsert_member(store, "net", "cd", "", "m2", std::nullopt, "200", 0);
  add_tombstone(store, "net", "ef", "300");
  ASSERT_TRUE(save_roster(store));
  const char* want = R"({
  "members": [
    {
      "pubkey_hex": "ab",
      "subnet": "net",
      "label": "box",
      "machine_id": "mid",
      "address": {
        "id": "ab",
        "addrs": []
      },
      "last_seen": "100",
      "lease_epoch": 18446744073709551615
    },
    {
      "pubkey_hex": "cd",
      "subnet": "net",
      "label": "",
      "machine_id": "m2",
      "last_seen": "200",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "ef",
      "subnet": "net",
      "stamp": "300"
    }
  ]
})";
  EXPECT_EQ(slurp(file()), want);
  RosterStore back = load_roster();
  EXPECT_EQ(back.members, store.members);
  EXPECT_EQ(back.tombstones, store.tombstones);
}

TEST_F(RosterTest, MergeUpsertAndTombstoneRules) {
  RosterStore s;
  EXPECT_EQ(merge_member(s, entry("k", "n", 0)), MergeOutcome::kAdded);
  EXPECT_EQ(merge_member(s, entry("K", "n", 0)), MergeOutcome::kAdded);  // case matters
  EXPECT_EQ(merge_member(s, entry("k", "other", 0)), MergeOutcome::kAdded);
  // Set so that the replacement below can show that an old address is dropped when the newer entry
  // has none.
  s.members[0].address = Json("addr");
  // An equal lease is not newer: 0 against 0 keeps the stored entry, so merging the same lease
  // again changes nothing, even with another label.
  EXPECT_EQ(merge_member(s, entry("k", "n", 0, "changed")), MergeOutcome::kKept);
  EXPECT_EQ(s.members[0].label, "l");
  EXPECT_EQ(merge_member(s, entry("k", "n", 5, "newer")), MergeOutcome::kReplaced);
  EXPECT_EQ(s.members[0].label, "newer");
  EXPECT_FALSE(s.members[0].address);  // replaced whole, in place
  // The stored lease is now 5, so 4 is too old.
  EXPECT_EQ(merge_member(s, entry("k", "n", 4)), MergeOutcome::kKept);
  ASSERT_EQ(s.members.size(), 3u);

  upsert_member(s, "n", "k", "down", "m", std::nullopt, "t", 1);  // lower lease wins
  EXPECT_EQ(s.members[0].label, "down");
  EXPECT_EQ(s.members[0].lease_epoch, 1u);

  add_tombstone(s, "n", "k", "first");
  // Adding a tombstone for a pair that has one is a no-op; the earlier stamp stays.
  add_tombstone(s, "n", "k", "second");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].stamp, "first");
  EXPECT_TRUE(is_tombstoned(s, "n", "k"));
  EXPECT_FALSE(is_tombstoned(s, "other", "k"));
  EXPECT_EQ(s.members.size(), 3u);  // a tombstone removes no member
  // Merging does not look at tombstones: this pair has one, yet lease 9 beats the 1 set by the
  // upsert. A caller that wants tombstones to count has to ask is_tombstoned itself.
  EXPECT_EQ(merge_member(s, entry("k", "n", 9)), MergeOutcome::kReplaced);

  // Duplicated pairs in a file: the first is acted on.
  RosterStore dup;
  // Lease 2 beats the 1 of the first entry, which the upsert then overwrites again despite its
  // lower lease. The second entry keeps its label throughout.
  dup.members = {entry("k", "n", 1, "one"), entry("k", "n", 1, "two")};
  EXPECT_EQ(merge_member(dup, entry("k", "n", 2, "three")), MergeOutcome::kReplaced);
  upsert_member(dup, "n", "k", "four", "m", std::nullopt, "t", 0);
  EXPECT_EQ(dup.members[0].label, "four");
  EXPECT_EQ(dup.members[1].label, "two");
}

TEST_F(RosterTest, ReadsBothFormsDropsUnknownKeysAndNullAddress) {
  // Members are written with named fields here and the tombstone by position; one file may mix the
  // two forms.
  spit(file(), R"({"x":1,"members":[{"pubkey_hex":"a","subnet":"s","label":"l",)"
               R"("machine_id":"m","address":null,"last_seen":"t","lease_epoch":3,"y":[1]}],)"
               R"("tombstones":[["b","s","st"]]})");
  RosterStore s = load_roster();
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_FALSE(s.members[0].address);
  EXPECT_EQ(s.tombstones, (std::vector<Tombstone>{{"b", "s", "st"}}));
  // The outermost array is the store, its first item the member list, and the innermost array one
  // member in field order. The tombstone list is missing at the end and reads as empty.
  spit(file(), R"([[["a","s","l","m",{"Ip":"1.2.3.4:5"},"t",3]]])");
  s = load_roster();
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(*s.members[0].address, Json::parse(R"({"Ip":"1.2.3.4:5"})"));
  EXPECT_TRUE(s.tombstones.empty());
  ASSERT_TRUE(save_roster(s));
  EXPECT_EQ(slurp(file()).find("\"x\""), std::string::npos);
  // A repeated key inside the opaque address is no record key: the last wins.
  spit(file(), R"({"members":[["a","s","l","m",{"Ip":"1","Ip":"2"},"t",3]]})");
  EXPECT_EQ(*load_roster().members.at(0).address, Json::parse(R"({"Ip":"2"})"));
}

// A file the store cannot use loads as empty, but is set aside first so
// that the next save cannot destroy what it held.
TEST_F(RosterTest, DamagedFileIsSetAsideNeverLost) {
  // One fault in each text. A lease must be an unsigned integer, so both -1 and 1.0 are refused; a
  // positional member may not have an eighth item; and text must be valid UTF-8, which the byte
  // 0xFF is not. An empty file is damage too, unlike a missing one.
  const char* cases[] = {
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m",)"
      R"("last_seen":"t"}]})",  // lease_epoch missing
      R"({"members":[],"members":[]})",
      R"({"members":[{"pubkey_hex":"a","pubkey_hex":"b","subnet":"s","label":"l",)"
      R"("machine_id":"m","last_seen":"t","lease_epoch":1}]})",
      R"({"members":[["a","s","l","m",null,"t",-1]]})",
      R"({"members":[["a","s","l","m",null,"t",1.0]]})",
      R"({"members":[["a","s","l","m",null,"t",1,"extra"]]})",
      R"({"members":[["a","s",7,"m",null,"t",1]]})",
      R"({"members":{}})",
      "{\"members\":[], \"tombstones\":[[\"\xff\",\"s\",\"t\"]]}",
      "not json",
      "",
      "null",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Clears what the previous case left, so that the names counted below belong to this text
    // alone.
    std::filesystem::remove_all(identity());
    spit(file(), text);
    qev::testing::capture_stderr();
    RosterStore s = load_roster();
    std::string err = qev::testing::captured_stderr();
    EXPECT_TRUE(s.members.empty() && s.tombstones.empty());
    // One damaged load reports one line, and that line has to name the copy, so that a user can
    // find it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The load has already moved the damaged file away, so this save creates a new roster.json
    // beside the copy.
    ASSERT_TRUE(save_roster(s));
    auto names = names_in(identity());
    // The checks below need the names in sorted order: "roster.json" is the start of the other
    // name and so comes first.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "roster.json");
    EXPECT_TRUE(names[1].starts_with("roster.json.bad-")) << names[1];
    EXPECT_NE(err.find(names[1]), std::string::npos) << err;
    EXPECT_EQ(slurp(identity() / names[1]), text);
  }
}

// Keys are hex, compared as text: one written in upper case (by hand, by
// another program, by a peer) is still the member or tombstone it names.
TEST_F(RosterTest, KeysInEitherCaseNameOneMember) {
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  spit(file(), R"({"members":[{"pubkey_hex":")" + upper + R"(","subnet":"Lab","label":"l","machine_id":"m",)"
               R"("last_seen":"t","lease_epoch":1}],"tombstones":[[")" + upper + R"(","Lab","st"]]})");
  RosterStore s = load_roster();
  EXPECT_TRUE(is_tombstoned(s, "Lab", lower));
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].pubkey_hex, lower);
  // Replaced rather than added shows that the member loaded in upper case was matched; lease 2
  // beats its 1.
  EXPECT_EQ(merge_member(s, entry(lower, "Lab", 2)), MergeOutcome::kReplaced);
  EXPECT_EQ(s.members.size(), 1u);
  EXPECT_FALSE(is_tombstoned(s, "lab", lower)) << "subnet names are not keys: their case counts";
}

// A save never writes what the next load would refuse and set aside (with
// every member and tombstone in it).
TEST_F(RosterTest, NothingIsSavedThatALoadCannotReadBack) {
  RosterStore s;
  add_tombstone(s, "lab", "aa", "1");
  ASSERT_TRUE(save_roster(s));
  const std::string before = slurp(file());
  Json deep = Json::array();
  // Wraps an empty array 200 times, giving 201 levels, well past the 128 named in the error.
  for (int i = 0; i < 200; ++i) deep = Json::array({std::move(deep)});
  // The store in memory takes the deep address without complaint; the limit is applied when
  // saving.
  upsert_member(s, "lab", "bb", "", "", deep, "t", 0);
  auto saved = save_roster(s);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("nested deeper than 128 levels"), std::string::npos)
      << saved.error().message();
  // The refusal leaves the earlier file byte for byte as it was, so its tombstone still loads, and
  // no temporary file stays behind.
  EXPECT_EQ(slurp(file()), before);
  EXPECT_TRUE(is_tombstoned(load_roster(), "lab", "aa"));
  EXPECT_EQ(names_in(identity()), (std::vector<std::string>{"roster.json"}));
}

TEST_F(RosterTest, TwoDamagedLoadsInOneSecondKeepBoth) {
  spit(file(), "bad one");
  qev::testing::capture_stderr();
  load_roster();
  // Takes the place of the file the first load moved away. The second copy needs a name of its
  // own, or it would replace the first.
  spit(file(), "bad two");
  load_roster();
  qev::testing::captured_stderr();
  auto names = names_in(identity());
  // Nothing is saved after either load, so there is no roster.json and both names are copies.
  ASSERT_EQ(names.size(), 2u);
  std::string both = slurp(identity() / names[0]) + "|" + slurp(identity() / names[1]);
  // Which copy sorts first is left open, so either order passes.
  EXPECT_TRUE(both == "bad one|bad two" || both == "bad two|bad one") << both;
}

TEST_F(RosterTest, SaveFailuresAreRosterErrors) {
  // With a plain file at its path the identity folder cannot be created, and the save fails before
  // any roster is written.
  spit(identity(), "a file where the folder should be");
  auto got = save_roster(RosterStore{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("roster store io: ")) << got.error().message();

  // Without these variables no home folder can be worked out, so the save fails on finding its
  // path.
  for (const char* name : {"QEV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) {
    platform::unset_env_var(name);
  }
  EXPECT_EQ(save_roster(RosterStore{}).error().message(),
            "roster store io: LOCALAPPDATA or USERPROFILE must be set on Windows");
  // A load has no error to return, so even without a home it gives an empty roster.
  EXPECT_TRUE(load_roster().members.empty());
}

}  // namespace
}  // namespace qev::store
