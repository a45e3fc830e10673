#include "store/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/hex.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

SecretBytes secret(uint8_t fill) {
  SecretBytes s;
  s.fill(fill);
  return s;
}

std::array<uint8_t, 32> from_hex(std::string_view text) {
  auto v = platform::decode_hex(text);
  std::array<uint8_t, 32> out{};
  std::copy_n(v->begin(), 32, out.begin());
  return out;
}

TEST(Identity, KeysRoundTrip) {
  IdentityKey a = identity_from_secret(secret(7));
  IdentityKey b = identity_from_secret(secret(7));
  EXPECT_EQ(public_key_hex(public_identity(a)), public_key_hex(public_identity(b)));
  EXPECT_EQ(secret_bytes(a), secret(7));
  IdentityKey copy = a;
  EXPECT_EQ(public_identity(copy), public_identity(a));

  IdentityKey g = generate_identity();
  IdentityKey g2 = generate_identity();
  EXPECT_NE(public_identity(g), public_identity(g2));
  EXPECT_EQ(public_identity(identity_from_secret(secret_bytes(g))), public_identity(g));

  for (const IdentityKey* k : {&a, &g}) {
    PublicIdentity id = public_identity(*k);
    auto back = public_identity_from_bytes(public_key_bytes(id));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
    std::string hex = public_key_hex(id);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(public_identity_from_hex(hex), id);
  }
}

// RFC 8032, section 7.1, test 1.
TEST(Identity, MatchesTheStandard) {
  auto sk = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(public_key_hex(public_identity(identity_from_secret(sk))),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, RefusesBadPublicKeys) {
  const char* cases[] = {
      // The identity point and another point of small order.
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      // Not on the curve.
      "0200000000000000000000000000000000000000000000000000000000000000",
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    auto got = public_identity_from_bytes(from_hex(hex));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), IdentityError::bad_public_key());
  }
}

// A real key plus a point of small order still decodes as a curve point,
// but would let one peer answer to several ids: refused too.
TEST(Identity, RefusesMixedOrderKeys) {
  PublicKeyBytes pk = public_key_bytes(public_identity(identity_from_secret(secret(3))));
  auto torsion = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  PublicKeyBytes mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), torsion.data()), 0);
  ASSERT_NE(mixed, pk);
  EXPECT_EQ(public_identity_from_bytes(mixed).error(), IdentityError::bad_public_key());
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(IdentityError::bad_hex().message(), "invalid hex");
  EXPECT_EQ(IdentityError::bad_length(32, 31).message(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::bad_public_key().message(), "invalid ed25519 public key");
  EXPECT_EQ(public_identity_from_hex("zz").error(), IdentityError::bad_hex());
  EXPECT_EQ(public_identity_from_hex("abc").error(), IdentityError::bad_hex());
  EXPECT_EQ(public_identity_from_hex(std::string(62, 'a')).error(),
            IdentityError::bad_length(32, 31));
}

// A secret key that anyone but its owner may read or change is not used
// without a word, as ssh refuses such a private key.
TEST(ExposedKeyFile, AnyAccessBeyondTheOwnerIsNamed) {
#ifdef _WIN32
  // A Windows file has no group and other bits: what keeps it private is
  // its folder's access list.
  GTEST_SKIP() << "POSIX permission bits";
#endif
  testing::TempDir dir;
  const auto path = dir.path() / "node.key";
  EXPECT_EQ(exposed_key_file(path), std::nullopt);  // none yet: made private later
  std::ofstream(path) << "00\n";
  for (auto mode : {std::filesystem::perms(0600), std::filesystem::perms(0400)}) {
    std::filesystem::permissions(path, mode);
    EXPECT_EQ(exposed_key_file(path), std::nullopt);
  }
  struct Case {
    unsigned mode;
    const char* shown;
  };
  for (const Case& k : {Case{0644, "0644"}, Case{0640, "0640"}, Case{0604, "0604"}, Case{0620, "0620"}}) {
    std::filesystem::permissions(path, std::filesystem::perms(k.mode));
    auto why = exposed_key_file(path);
    ASSERT_TRUE(why) << k.shown;
    EXPECT_EQ(*why, path.string() + ": a secret key that others than its owner may read or change (mode " +
                        k.shown + "); make it private (chmod 600) or remove it for a new one");
  }
}

}  // namespace
}  // namespace qev::store
