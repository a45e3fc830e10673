#include "store/subnet.h"

#include <gtest/gtest.h>

#include <array>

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

std::array<uint8_t, kSeedBytes> seed(uint8_t first) {
  std::array<uint8_t, kSeedBytes> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

TEST_F(SubnetTest, EmptyStoreIsNineteenBytes) {
  ASSERT_TRUE(save_subnets(load_subnets()));
  EXPECT_EQ(slurp(file()), "{\n  \"subnets\": []\n}");
  EXPECT_EQ(slurp(file()).size(), 19u);
}

TEST_F(SubnetTest, CreatedRecordIsWrittenExactlyAndPrivately) {
  SubnetStore s;
  auto rec = create_subnet(s, "home", seed(0x00), 7);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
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
  EXPECT_EQ(s.subnets[0].epoch, 1u);
  EXPECT_TRUE(create_subnet(s, "Home", seed(2), 2));  // case matters
  EXPECT_EQ(find_subnet(s, "Home")->epoch, 2u);
  EXPECT_EQ(find_subnet(s, "nope"), nullptr);
  EXPECT_EQ((SubnetError{SubnetError::Kind::kNotFound, "x"}.message()), "subnet not found: x");
}

TEST_F(SubnetTest, CreatedStampIsWholeSecondsOrZero) {
  using namespace std::chrono;
  EXPECT_EQ(created_stamp_at(system_clock::time_point(seconds(1700000000) + milliseconds(999))),
            "1700000000");
  EXPECT_EQ(created_stamp_at(system_clock::time_point(-seconds(5))), "0");
  auto now = std::stoull(created_stamp());
  EXPECT_GT(now, 1700000000u);
}

TEST_F(SubnetTest, KeepsFieldsItNeverSets) {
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
    std::filesystem::remove_all(identity());
    spit(file(), text);
    ::testing::internal::CaptureStderr();
    SubnetStore s = load_subnets();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.subnets.empty());
    EXPECT_NE(err.find("subnet.json"), std::string::npos);
    ASSERT_TRUE(create_subnet(s, "fresh", seed(3), 1));
    ASSERT_TRUE(save_subnets(s));
    auto names = names_in(identity());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[1].starts_with("subnet.json.bad-"));
    EXPECT_EQ(slurp(identity() / names[1]), text);
  }
}

TEST_F(SubnetTest, SaveFailureIsIo) {
  spit(identity(), "file");
  auto got = save_subnets(SubnetStore{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SubnetError::Kind::kIo);
  EXPECT_TRUE(got.error().message().starts_with("subnet store io: "));
}

}  // namespace
}  // namespace qev::store
