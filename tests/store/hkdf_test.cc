// HMAC-SHA-256 against RFC 4231 and HKDF against RFC 5869's SHA-256 cases.
#include "store/hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"

namespace qev::store {
namespace {

// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int because a
// uint8_t one would wrap from 255 to 0, and range(0xb0, 0xff) would never end.
std::vector<std::uint8_t> range(std::uint8_t from, std::uint8_t to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

// length counts bytes, while prk and okm are lower-case hex, so a length of 42 goes with 84
// digits.
struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, MatchesRfc5869Sha256Cases) {
  // The lengths are not multiples of the 32-byte digest, so the last block has to be cut: 42 takes
  // 10 bytes of a second block, 82 takes 18 bytes of a third.
  const std::vector<HkdfCase> cases = {
      {"basic", std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", std::vector<std::uint8_t>(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256Digest prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(platform::hex_lower(prk), c.prk);
    auto okm = hkdf_expand(prk, c.info, c.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(platform::hex_lower(*okm), c.okm);
  }
  Sha256Digest prk{};
  // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in all,
  // is the most it can give. One byte more must be refused, not cut short.
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * 32 + 1));
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * 32));
}

TEST(Hmac, MatchesRfc4231Sha256Cases) {
  const std::string jefe = "Jefe", what = "what do ya want for nothing?", hi = "Hi There";
  // Copies the characters without the closing NUL, which would otherwise be hashed as part of the
  // message and change the digest.
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(platform::hex_lower(hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), bytes(hi))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(platform::hex_lower(hmac_sha256(bytes(jefe), bytes(what))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace qev::store
