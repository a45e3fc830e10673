/*
 * Checks how peer addresses, a map from a key to a JSON value of any shape, are recorded in a file
 * and read back. A record loads the file, changes one key and writes the whole file anew, unless
 * the value is equal to the stored one. The tests tell a rewrite from a skipped one by the file's
 * identity as well as its bytes, since a rewrite could leave the same text.
 */
#include "store/peer_addrs.h"

#include <gtest/gtest.h>

#include "common/captured_stderr.h"
#include "platform/file_identity.h"
#include "store/home.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;

class PeerAddrsTest : public testing::TempHomeTest {
 protected:
  std::filesystem::path file() const { return *peer_addrs_path(); }
};

// A replacement always brings a new file (a new inode, or file index).
platform::FileIdentity inode(const std::filesystem::path& p) {
  // Needs an existing file: without an identity the result is a default one, which tells nothing
  // about a replacement.
  return platform::file_identity(p).value_or(platform::FileIdentity{});
}

TEST_F(PeerAddrsTest, EmptyStoreIsSeventeenBytes) {
  // A missing file loads as an empty store. The text has 2 + 13 + 2 bytes and no line break at the
  // end.
  ASSERT_TRUE(save_peer_addrs_to(load_peer_addrs_from(file()), file()));
  EXPECT_EQ(slurp(file()), "{\n  \"addrs\": {}\n}");
  EXPECT_EQ(slurp(file()).size(), 17u);
}

TEST_F(PeerAddrsTest, RecordCreatesSortsAndReplaces) {
  ASSERT_TRUE(
      record_peer_addr(file(), "b", Json::parse(R"({"id":"b","addrs":[{"Ip":"1.2.3.4:5"}]})")));
  // A value's own members keep the order they came in: "id" stays ahead of "addrs", which sorting
  // would swap.
  EXPECT_EQ(slurp(file()), R"({
  "addrs": {
    "b": {
      "id": "b",
      "addrs": [
        {
          "Ip": "1.2.3.4:5"
        }
      ]
    }
  }
})");
  ASSERT_TRUE(record_peer_addr(file(), "a", Json(nullptr)));
  ASSERT_TRUE(record_peer_addr(file(), "\xc3\xa9", Json(1)));
  ASSERT_TRUE(record_peer_addr(file(), "B", Json("x")));
  auto before = inode(file());
  ASSERT_TRUE(record_peer_addr(file(), "b", Json("changed")));
  EXPECT_NE(inode(file()), before);
  // Map keys are sorted by byte value: B is 0x42, a 0x61, b 0x62, and the two-byte letter starts
  // with 0xC3.
  EXPECT_EQ(slurp(file()), "{\n  \"addrs\": {\n    \"B\": \"x\",\n    \"a\": null,\n"
                           "    \"b\": \"changed\",\n    \"\xc3\xa9\": 1\n  }\n}");
}

TEST_F(PeerAddrsTest, EqualValueLeavesTheFileUntouched) {
  spit(file(), R"({"addrs":{"k":{"id":"k","addrs":[1,2]}}})");
  auto before = inode(file());
  std::string text = slurp(file());
  // Same members in another order, and the integer stored as a signed value.
  ASSERT_TRUE(record_peer_addr(file(), "k", Json::parse(R"({"addrs":[1,2],"id":"k"})")));
  Json signed_form = Json::object();
  signed_form["addrs"] = Json::array({int64_t{1}, int64_t{2}});
  signed_form["id"] = "k";
  ASSERT_TRUE(record_peer_addr(file(), "k", signed_form));
  EXPECT_EQ(slurp(file()), text);
  EXPECT_EQ(inode(file()), before);
  EXPECT_EQ(names_in(identity()), std::vector<std::string>{"peer-addrs.json"});
  // Order inside arrays matters, and 1 is not 1.0.
  PeerAddrStore s = load_peer_addrs_from(file());
  // True means the store changed. This call puts [2,1] in memory in place of [1,2], so the next
  // one is compared with [2,1] and differs only in 2.0 against 2.
  EXPECT_TRUE(set_peer_addr(s, "k", Json::parse(R"({"id":"k","addrs":[2,1]})")));
  EXPECT_TRUE(set_peer_addr(s, "k", Json::parse(R"({"id":"k","addrs":[2.0,1]})")));
}

TEST_F(PeerAddrsTest, DecodingRules) {
  spit(file(), R"({"other":1})");
  EXPECT_TRUE(load_peer_addrs_from(file()).addrs.empty());
  // A record may also be an array of its fields by position, so the first item is the addrs map.
  spit(file(), R"([{"k":"v"}])");
  EXPECT_EQ(load_peer_addrs_from(file()).addrs.at("k"), Json("v"));
  spit(file(), R"({"addrs":{"k":"old","k":"new"}})");  // inside the map: last wins
  EXPECT_EQ(load_peer_addrs_from(file()).addrs.at("k"), Json("new"));
  EXPECT_TRUE(names_in(identity()) == std::vector<std::string>{"peer-addrs.json"});
}

TEST_F(PeerAddrsTest, DamagedFileIsSetAsideBeforeARecord) {
  // A repeated record key, a map of the wrong type and text that breaks off. Repeats count as
  // damage at this level, though not inside the map.
  const char* cases[] = {R"({"addrs":{},"addrs":{}})", R"({"addrs":[]})", "{\"addrs\":{\"k\":"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Each case starts with no folder, or copies set aside by earlier cases would add to the two
    // names expected below.
    std::filesystem::remove_all(identity());
    spit(file(), text);
    qev::testing::capture_stderr();
    ASSERT_TRUE(record_peer_addr(file(), "k", Json("v")));
    qev::testing::captured_stderr();
    auto names = names_in(identity());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("peer-addrs.json.bad-"));
    EXPECT_EQ(slurp(identity() / names[1]), text);
    // The new file holds just the recorded key; nothing is salvaged from the damaged text.
    EXPECT_EQ(load_peer_addrs_from(file()).addrs.size(), 1u);
  }
}

}  // namespace
}  // namespace qev::store
