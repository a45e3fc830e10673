/*
 * Checks the decoder that turns JSON text into a roster address, which is strict about shape, size
 * and depth. Accepted text is rebuilt as a record with a lower-case id and a fixed member order,
 * so equal addresses written differently come out alike. Refused text gives an error whose kind
 * tells broken JSON from JSON that is no address record.
 */
#include "store/roster_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qev::store {
namespace {

const std::string kKey(64, 'a');

// Builds arrays inside arrays: nested(2, "1") is [[1]].
std::string nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(RosterAddress, TakesAnAddressRecordAndNothingElse) {
  auto ok = decode_roster_address(R"({"id":")" + std::string(64, 'A') + R"(","addrs":[{"Ip":"127.0.0.1:4433"},)" +
                                  R"({"Ip":"[fe80::1%eth0]:9"}]})");
  ASSERT_TRUE(ok) << ok.error().text;
  // The result has two layers: the outer one holds a value or an error, the inner one is empty
  // when the text was a JSON null.
  ASSERT_TRUE(*ok);
  EXPECT_EQ(**ok, Json::parse(R"({"id":")" + kKey + R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Ip":"[fe80::1%eth0]:9"}]})"))
      << "the id is kept in lower case";
  auto none = decode_roster_address(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a JSON null is no address";
  // Here addrs comes first, to show that input order is free while output order is not.
  auto empty = decode_roster_address(R"({"addrs":[],"id":")" + kKey + R"("})");
  ASSERT_TRUE(empty);
  EXPECT_EQ((**empty).dump(), R"({"id":")" + kKey + R"(","addrs":[]})") << "rebuilt in the record's order";

  using Kind = RosterAddressError::Kind;
  struct Case {
    const char* what;
    std::string text;
    Kind kind;
  };
  // Except for the named fault, most entries are close to a good record, so the fault itself must
  // cause the refusal. The repeated id has the same value twice, so the repeat alone is wrong. The
  // array nested 200 deep takes only 401 bytes, well inside the size limit, while the one nested
  // 30000 deep takes 60001 bytes.
  const std::vector<Case> refused = {
      {"not JSON", "{nope", Kind::kNotJson},
      {"two texts", "1 2", Kind::kNotJson},
      {"nested 200 deep", nested(200, "1"), Kind::kRefused},
      {"nested 30000 deep", nested(30000, "1"), Kind::kRefused},
      {"larger than 4 KiB", R"({"id":")" + kKey + R"(","addrs":[{"Ip":")" + std::string(4100, '1') + R"("}]})",
       Kind::kRefused},
      {"a string", R"("127.0.0.1:5")", Kind::kRefused},
      {"short id", R"({"id":"ab","addrs":[]})", Kind::kRefused},
      {"id not hex", R"({"id":")" + std::string(64, 'g') + R"(","addrs":[]})", Kind::kRefused},
      {"no addrs", R"({"id":")" + kKey + R"("})", Kind::kRefused},
      {"another key", R"({"id":")" + kKey + R"(","addrs":[],"x":1})", Kind::kRefused},
      {"a repeated key", R"({"id":")" + kKey + R"(","id":")" + kKey + R"(","addrs":[]})", Kind::kRefused},
      {"a relay", R"({"id":")" + kKey + R"(","addrs":[{"Relay":"https://r"}]})", Kind::kRefused},
      {"an Ip that is no text", R"({"id":")" + kKey + R"(","addrs":[{"Ip":[1]}]})", Kind::kRefused},
      {"an Ip with a line feed", R"({"id":")" + kKey + R"(","addrs":[{"Ip":"1.2.3.4:5\n"}]})", Kind::kRefused},
      {"an entry of two keys", R"({"id":")" + kKey + R"(","addrs":[{"Ip":"1.2.3.4:5","x":1}]})", Kind::kRefused},
      {"addrs nested deep", R"({"id":")" + kKey + R"(","addrs":)" + nested(150, "") + "}", Kind::kRefused},
  };
  for (const auto& c : refused) {
    auto got = decode_roster_address(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    // Quoting the input whole would break this bound for the larger cases, such as the one with
    // 4100 digits in its Ip.
    EXPECT_LT(got.error().text.size(), 200u) << c.what << ": the text is not quoted";
  }
}

}  // namespace
}  // namespace qev::store
