/*
 * Checks how subnet records are created, written as JSON and read back, mostly by comparing whole
 * files in a temporary identity folder. Two ways of reading are told apart: load_subnets gives an
 * empty store for a damaged file and reports it on stderr, while read_subnets_from returns an
 * error and leaves the file alone. Several tests place hand-written JSON first, then load it, save
 * it and compare the text, so the field order and spacing of the output are part of what is fixed
 * here.
 */
#include "store/subnet.h"

#include <gtest/gtest.h>

#include <array>

#include "common/captured_stderr.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;

class SubnetTest : public testing::TempHomeTest {
 protected:
  std::filesystem::path file() const { return identity() / "subnet.json"; }
};

// Fills a seed with consecutive bytes from `first`, so the expected hex can be read off:
// seed(0x00) gives 00, 01, 02 and so on up to 13. Different first bytes give different seeds.
std::array<uint8_t, kSeedBytes> seed(uint8_t first) {
  std::array<uint8_t, kSeedBytes> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

TEST_F(SubnetTest, EmptyStoreIsNineteenBytes) {
  // No file exists yet, so this also shows that loading a missing file gives a store that can be
  // saved.
  ASSERT_TRUE(save_subnets(load_subnets()));
  EXPECT_EQ(slurp(file()), "{\n  \"subnets\": []\n}");
  EXPECT_EQ(slurp(file()).size(), 19u);
}

TEST_F(SubnetTest, CreatedRecordIsWrittenExactlyAndPrivately) {
  SubnetStore s;
  auto rec = create_subnet(s, "home", seed(0x00), 7);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
  // Both optional fields are unset, and the text below has no key for either: an absent value is
  // left out, not written as null.
  EXPECT_FALSE((*rec)->prev_seed_hex || (*rec)->user);
  (*rec)->created = "1700000000";  // pinned for the byte-exact check
  ASSERT_TRUE(save_subnets(s));
  EXPECT_EQ(slurp(file()), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "000102030405060708090a0b0c0d0e0f10111213",
      "epoch": 7,
      "created": "1700000000",
      "hide_new_endpoints": false
    }
  ]
})");
  testing::expect_mode(file(), 0600);
}

TEST_F(SubnetTest, CreateRefusesATakenName) {
  SubnetStore s;
  ASSERT_TRUE(create_subnet(s, "home", seed(1), 1));
  auto again = create_subnet(s, "home", seed(9), 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "subnet already exists: home");
  ASSERT_EQ(s.subnets.size(), 1u);
  // The refused call changed nothing: the epoch is still 1 from the first call, not 9.
  EXPECT_EQ(s.subnets[0].epoch, 1u);
  EXPECT_TRUE(create_subnet(s, "Home", seed(2), 2));  // case matters
  EXPECT_EQ(find_subnet(s, "Home")->epoch, 2u);
  EXPECT_EQ(find_subnet(s, "nope"), nullptr);
  EXPECT_EQ((SubnetError{SubnetError::Kind::kNotFound, "x"}.message()), "subnet not found: x");
}

TEST_F(SubnetTest, CreatedStampIsWholeSecondsOrZero) {
  using namespace std::chrono;
  // The 999 milliseconds are dropped, not rounded up to the next second. A time before 1970 gives
  // "0" instead of a negative number.
  EXPECT_EQ(created_stamp_at(system_clock::time_point(seconds(1700000000) + milliseconds(999))),
            "1700000000");
  EXPECT_EQ(created_stamp_at(system_clock::time_point(-seconds(5))), "0");
  auto now = std::stoull(created_stamp());
  EXPECT_GT(now, 1700000000u);
}

TEST_F(SubnetTest, KeepsFieldsItNeverSets) {
  // Three accepted shapes of a record: an object with its optional fields set, an array that gives
  // the fields by position, and an object with a null user. The first epoch is the largest 64-bit
  // unsigned value, which would not survive a trip through a double. The array stops after the
  // created stamp, so hide_new_endpoints takes its default, false. Saving turns all three into
  // objects.
  spit(file(), R"({"subnets":[{"name":"a","seed_hex":"00","epoch":18446744073709551615,)"
               R"("prev_seed_hex":"ff","user":"u","created":"1","hide_new_endpoints":true},)"
               R"(["b","11",2,null,null,"2"],)"
               R"({"name":"c","seed_hex":"22","epoch":3,"user":null,"created":"3"}]})");
  SubnetStore s = load_subnets();
  ASSERT_EQ(s.subnets.size(), 3u);
  EXPECT_FALSE(s.subnets[1].hide_new_endpoints);
  ASSERT_TRUE(save_subnets(s));
  EXPECT_EQ(slurp(file()), R"({
  "subnets": [
    {
      "name": "a",
      "seed_hex": "00",
      "epoch": 18446744073709551615,
      "prev_seed_hex": "ff",
      "user": "u",
      "created": "1",
      "hide_new_endpoints": true
    },
    {
      "name": "b",
      "seed_hex": "11",
      "epoch": 2,
      "created": "2",
      "hide_new_endpoints": false
    },
    {
      "name": "c",
      "seed_hex": "22",
      "epoch": 3,
      "created": "3",
      "hide_new_endpoints": false
    }
  ]
})");
}

TEST_F(SubnetTest, DamagedFileKeepsItsSeedsAside) {
  // Each text is well-formed JSON that the store must still refuse: a required field is missing, a
  // key is repeated inside a record or at the top level, or a value has the wrong type. In the
  // array case the eighth place belongs to prev_epoch, a number, but holds "x".
  const char* cases[] = {
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1}]})",  // no created
      R"({"subnets":[{"name":"a","seed_hex":"00","created":"1"}]})",  // no epoch
      R"({"subnets":[{"name":"a","name":"b","seed_hex":"00","epoch":1,"created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"1",)"
      R"("hide_new_endpoints":null}]})",
      R"({"subnets":[["a","00",1,null,null,"1",false,"x"]]})",
      R"({"subnets":[],"subnets":[]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Clears what the previous case left, so the count of names below belongs to this case alone.
    std::filesystem::remove_all(identity());
    spit(file(), text);
    qev::testing::capture_stderr();
    SubnetStore s = load_subnets();
    std::string err = qev::testing::captured_stderr();
    EXPECT_TRUE(s.subnets.empty());
    EXPECT_NE(err.find("subnet.json"), std::string::npos);
    ASSERT_TRUE(create_subnet(s, "fresh", seed(3), 1));
    ASSERT_TRUE(save_subnets(s));
    auto names = names_in(identity());
    // The names are sorted, and "subnet.json" comes before any longer name that starts with it, so
    // names[1] is the copy set aside. It must hold the damaged text byte for byte, even after a
    // new store was saved.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("subnet.json.bad-"));
    EXPECT_EQ(slurp(identity() / names[1]), text);
  }
}

// The epoch that came with the previous seed is kept beside it, after the
// fields every reader knows (a reader that does not know it ignores it).
TEST_F(SubnetTest, PreviousSeedKeepsItsEpoch) {
  // The first record names prev_epoch by key; the second gives it as the eighth array element,
  // after hide_new_endpoints.
  spit(file(), R"({"subnets":[{"name":"a","seed_hex":"08","epoch":8,"prev_seed_hex":"05","created":"1",)"
               R"("prev_epoch":5},["b","11",2,"10",null,"2",false,1]]})");
  SubnetStore s = load_subnets();
  ASSERT_EQ(s.subnets.size(), 2u);
  EXPECT_EQ(s.subnets[0].prev_epoch, 5u);
  EXPECT_EQ(s.subnets[1].prev_epoch, 1u);
  ASSERT_TRUE(save_subnets(s));
  EXPECT_NE(slurp(file()).find(R"(    {
      "name": "a",
      "seed_hex": "08",
      "epoch": 8,
      "prev_seed_hex": "05",
      "created": "1",
      "hide_new_endpoints": false,
      "prev_epoch": 5
    },)"),
            std::string::npos)
      << slurp(file());
  // Reading back the saved file must give equal records, including the one that came in as an
  // array.
  EXPECT_EQ(load_subnets().subnets, s.subnets);
}

// The reader that admission relies on: a file it cannot use is an error,
// stays where it is and is not reported by the store (the caller says what
// it does about it).
TEST_F(SubnetTest, ReadOnlyReadRefusesWhatItCannotUse) {
  // A missing file is not an error for this reader: it stands for an empty store.
  auto missing = read_subnets_from(file());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->subnets.empty());

  spit(file(), R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1}]})");
  qev::testing::capture_stderr();
  auto damaged = read_subnets_from(file());
  EXPECT_EQ(qev::testing::captured_stderr(), "");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, SubnetError::Kind::kIo);
  EXPECT_NE(damaged.error().text.find("subnet.json does not parse"), std::string::npos) << damaged.error().text;
  EXPECT_EQ(names_in(identity()), (std::vector<std::string>{"subnet.json"}));

  // A folder in the file's place exists but cannot be read as a file. This makes the read fail
  // without relying on permission bits, which root would bypass.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file());
  auto unreadable = read_subnets_from(file());
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().text.find("subnet.json cannot be read"), std::string::npos)
      << unreadable.error().text;
}

// A damaged file's error says where it stopped parsing, never what it read
// there: the text around it may be a seed.
TEST_F(SubnetTest, DamagedFileErrorNamesThePlaceNotTheContent) {
  const std::string seed_hex = "0123456789abcdef0123456789abcdef01234567";
  // The raw line feed inside the string is not allowed in JSON, so parsing stops just after the
  // seed has been read, where an error quoting nearby text would show it. The seed is on the
  // second line of the file.
  spit(file(), "{\"subnets\": [\n  {\"name\": \"a\", \"seed_hex\": \"" + seed_hex + "\n\"}]}");
  auto read = read_subnets_from(file());
  ASSERT_FALSE(read);
  // Looks for the first ten digits only, so that a shortened quote of the seed would be caught
  // too.
  EXPECT_EQ(read.error().text.find("0123456789"), std::string::npos) << read.error().text;
  EXPECT_NE(read.error().text.find("at line 2, column"), std::string::npos) << read.error().text;
  qev::testing::capture_stderr();
  load_subnets();
  std::string err = qev::testing::captured_stderr();
  EXPECT_EQ(err.find("0123456789"), std::string::npos) << err;
  EXPECT_NE(err.find("at line 2, column"), std::string::npos) << err;
}

TEST_F(SubnetTest, SaveFailureIsIo) {
  // Puts a plain file where the identity folder belongs, so subnet.json cannot be created beneath
  // it.
  spit(identity(), "file");
  auto got = save_subnets(SubnetStore{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SubnetError::Kind::kIo);
  EXPECT_TRUE(got.error().message().starts_with("subnet store io: "));
}

}  // namespace
}  // namespace qev::store
