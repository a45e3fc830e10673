// HKDF against RFC 5869's SHA-256 cases, and the mesh key and seed proof.
#include <gtest/gtest.h>

#include <numeric>

#include "nethost/hkdf.h"
#include "nethost/seed_proof.h"
#include "platform/hex.h"

namespace qev::nethost {
namespace {

std::vector<std::uint8_t> range(std::uint8_t from, std::uint8_t to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, MatchesRfc5869Sha256Cases) {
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
  EXPECT_FALSE(hkdf_expand(prk, {}, 255 * 32 + 1));
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * 32));
}

TEST(Hmac, MatchesRfc4231Sha256Cases) {
  const std::string jefe = "Jefe", what = "what do ya want for nothing?", hi = "Hi There";
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(platform::hex_lower(hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), bytes(hi))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(platform::hex_lower(hmac_sha256(bytes(jefe), bytes(what))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SeedProof, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kMeshKeyLabel.size(), 19u);
  EXPECT_EQ(kProofLabel.size(), 26u);
  EXPECT_EQ(kDialerLabel.size(), 6u);
  EXPECT_EQ(kAcceptorLabel.size(), 8u);
}

struct Inputs {
  std::vector<std::uint8_t> seed = std::vector<std::uint8_t>(20, 7);
  std::string name = "lab";
  std::uint64_t epoch = 3;
  store::PublicIdentity dialer = store::public_identity(store::identity_from_secret(std::array<std::uint8_t, 32>{1}));
  store::PublicIdentity acceptor = store::public_identity(store::identity_from_secret(std::array<std::uint8_t, 32>{2}));
  Nonce dn{1};
  Nonce an{2};

  ProofContext context() const { return make_proof_context(seed, name, epoch, dialer, acceptor, dn, an); }
};

// Both peers compute the mesh key and the proofs: their values never change.
TEST(SeedProof, MeshKeyAndProofsKeepTheirKnownValues) {
  const Inputs in;
  const ProofContext ctx = in.context();
  EXPECT_EQ(platform::hex_lower(ctx.key), "f75dce84de12065ca7bd2f2c688e0c88b290a8fc8a2e8dd839cc06223c87a392");
  EXPECT_EQ(platform::hex_lower(seed_proof(ctx, ctx.key, ProofRole::kDialer)),
            "bab9266e9b4221dc5e5c64edf9f5f3de633cff5a90472fd48c76c657cad4fb53");
  EXPECT_EQ(platform::hex_lower(seed_proof(ctx, ctx.key, ProofRole::kAcceptor)),
            "920a99082657f849fc4731a5e5052cf53f9d75b35867dfd2600834bd0ad31c28");
}

TEST(SeedProof, EveryInputAndTheRoleChangeTheProof) {
  const Inputs base;
  const ProofContext ctx = base.context();
  const Proof proof = seed_proof(ctx, ctx.key, ProofRole::kDialer);
  EXPECT_TRUE(verify_seed_proof(ctx, ctx.key, ProofRole::kDialer, proof));
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.key, ProofRole::kAcceptor, proof));

  std::vector<std::pair<const char*, Inputs>> changed;
  changed.emplace_back("seed", base).second.seed[0] ^= 1;
  changed.emplace_back("name", base).second.name = "lab2";
  changed.emplace_back("epoch", base).second.epoch = 4;
  changed.emplace_back("dialer", base).second.dialer = base.acceptor;
  changed.emplace_back("acceptor", base).second.acceptor = base.dialer;
  changed.emplace_back("dialer nonce", base).second.dn[5] = 9;
  changed.emplace_back("acceptor nonce", base).second.an[5] = 9;
  for (const auto& [what, in] : changed) {
    SCOPED_TRACE(what);
    ProofContext other = in.context();
    EXPECT_NE(seed_proof(other, other.key, ProofRole::kDialer), proof);
    EXPECT_FALSE(verify_seed_proof(other, other.key, ProofRole::kDialer, proof));
  }
  EXPECT_EQ(derive_mesh_key(base.seed, base.name, base.epoch), ctx.key);
  EXPECT_NE(derive_mesh_key(base.seed, base.name, base.epoch + 1), ctx.key);
}

TEST(SeedProof, OnlyAWhole32ByteCandidateVerifies) {
  const ProofContext ctx = Inputs().context();
  const Proof proof = seed_proof(ctx, ctx.key, ProofRole::kAcceptor);
  std::vector<std::uint8_t> longer(proof.begin(), proof.end());
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(proof.begin(), proof.end() - 1);
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.key, ProofRole::kAcceptor, shorter));
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.key, ProofRole::kAcceptor, longer));
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.key, ProofRole::kAcceptor, {}));
}

TEST(SeedProof, ProofsAreCheckedOnlyAgainstTheirEpoch) {
  Inputs cur;
  Inputs prev;
  prev.seed[0] = 99;
  prev.epoch = 2;
  ProofItem item{"lab", cur.context(), prev.context()};
  ProofItem single{"lab", cur.context(), std::nullopt};
  EXPECT_EQ(make_proofs(single, ProofRole::kDialer).size(), 1u);
  auto both = make_proofs(item, ProofRole::kDialer);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].first, 3u);
  EXPECT_EQ(both[1].first, 2u);

  auto r = check_proofs(item, both, ProofRole::kDialer);
  EXPECT_TRUE(r.current_ok);
  EXPECT_TRUE(r.previous_ok);
  // The current proof under the previous epoch number is not tried.
  std::vector<ProofEntry> relabelled = {{2, both[0].second}};
  r = check_proofs(item, relabelled, ProofRole::kDialer);
  EXPECT_FALSE(r.current_ok);
  EXPECT_FALSE(r.previous_ok);
  // The wrong role proves nothing.
  r = check_proofs(item, both, ProofRole::kAcceptor);
  EXPECT_FALSE(r.current_ok || r.previous_ok);
}

}  // namespace
}  // namespace qev::nethost
