// The mesh key and the seed proof.
#include <gtest/gtest.h>

#include "nethost/seed_proof.h"
#include "platform/hex.h"

namespace qev::nethost {
namespace {

// Pins the lengths only; a label respelled at the same length would pass here.
TEST(SeedProof, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kMeshKeyLabel.size(), 19u);
  EXPECT_EQ(kProofLabel.size(), 26u);
  EXPECT_EQ(kDialerLabel.size(), 6u);
  EXPECT_EQ(kAcceptorLabel.size(), 8u);
}

// A fixed set of inputs that a test can copy and alter one field at a time. The identities come
// from constant secrets, so every run computes the same values.
struct Inputs {
  std::vector<std::uint8_t> seed = std::vector<std::uint8_t>(20, 7);
  std::string name = "lab";
  std::uint64_t epoch = 3;
  store::PublicIdentity dialer = store::public_identity(store::identity_from_secret(std::array<std::uint8_t, 32>{1}));
  store::PublicIdentity acceptor = store::public_identity(store::identity_from_secret(std::array<std::uint8_t, 32>{2}));
  Nonce dn{1};
  Nonce an{2};

  // Builds the context from the fields as they are now, so a change made before the call also
  // reaches the derived key.
  ProofContext context() const { return make_proof_context(seed, name, epoch, dialer, acceptor, dn, an); }
};

// Both peers compute the mesh key and the proofs: their values never change.
TEST(SeedProof, MeshKeyAndProofsKeepTheirKnownValues) {
  const Inputs in;
  const ProofContext ctx = in.context();
  // One key serves both roles; the two proofs below differ by the role argument alone.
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
  // A dialer's proof sent back as the acceptor's must fail, or a peer could answer with the proof
  // it was just given.
  EXPECT_FALSE(verify_seed_proof(ctx, ctx.key, ProofRole::kAcceptor, proof));

  std::vector<std::pair<const char*, Inputs>> changed;
  // emplace_back returns the new pair, so the edit lands in that copy and base stays as it was.
  changed.emplace_back("seed", base).second.seed[0] ^= 1;
  changed.emplace_back("name", base).second.name = "lab2";
  changed.emplace_back("epoch", base).second.epoch = 4;
  changed.emplace_back("dialer", base).second.dialer = base.acceptor;
  changed.emplace_back("acceptor", base).second.acceptor = base.dialer;
  changed.emplace_back("dialer nonce", base).second.dn[5] = 9;
  changed.emplace_back("acceptor nonce", base).second.an[5] = 9;
  for (const auto& [what, in] : changed) {
    SCOPED_TRACE(what);
    // Seed, name and epoch change the mesh key as well; identities and nonces leave it alone and
    // must alter the proof by themselves.
    ProofContext other = in.context();
    EXPECT_NE(seed_proof(other, other.key, ProofRole::kDialer), proof);
    EXPECT_FALSE(verify_seed_proof(other, other.key, ProofRole::kDialer, proof));
  }
  // The key can be derived again from seed, name and epoch, without identities or nonces.
  EXPECT_EQ(derive_mesh_key(base.seed, base.name, base.epoch), ctx.key);
  EXPECT_NE(derive_mesh_key(base.seed, base.name, base.epoch + 1), ctx.key);
}

TEST(SeedProof, OnlyAWhole32ByteCandidateVerifies) {
  // The Inputs temporary is gone after this line, so the context must not refer back into it.
  const ProofContext ctx = Inputs().context();
  const Proof proof = seed_proof(ctx, ctx.key, ProofRole::kAcceptor);
  // Both candidates carry correct bytes, 32 plus a zero and the first 31, so comparing only the
  // common prefix would wrongly accept them.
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
  // The previous context differs in seed as well as epoch, as after a change of seed.
  prev.seed[0] = 99;
  prev.epoch = 2;
  ProofItem item{"lab", cur.context(), prev.context()};
  ProofItem single{"lab", cur.context(), std::nullopt};
  EXPECT_EQ(make_proofs(single, ProofRole::kDialer).size(), 1u);
  auto both = make_proofs(item, ProofRole::kDialer);
  ASSERT_EQ(both.size(), 2u);
  // The current epoch's proof comes first, then the previous one's, each paired with its epoch
  // number.
  EXPECT_EQ(both[0].first, 3u);
  EXPECT_EQ(both[1].first, 2u);

  auto r = check_proofs(item, both, ProofRole::kDialer);
  EXPECT_TRUE(r.current_ok);
  EXPECT_TRUE(r.previous_ok);
  // The current proof under the previous epoch number is not tried.
  std::vector<ProofEntry> relabelled = {{2, both[0].second}};
  // Epoch 2 selects the previous context, where this proof does not verify. It would verify under
  // epoch 3, but the entry's number rules that out, so both flags stay false.
  r = check_proofs(item, relabelled, ProofRole::kDialer);
  EXPECT_FALSE(r.current_ok);
  EXPECT_FALSE(r.previous_ok);
  // The wrong role proves nothing.
  r = check_proofs(item, both, ProofRole::kAcceptor);
  EXPECT_FALSE(r.current_ok || r.previous_ok);
}

}  // namespace
}  // namespace qev::nethost
