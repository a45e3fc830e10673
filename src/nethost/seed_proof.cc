/*
 * Derives mesh keys from subnet seeds and makes and checks the proofs built on them.
 * make_proof_context fixes one exchange and its key, make_proofs signs it in the host's own role,
 * and check_proofs recomputes the same HMAC in the peer's role and compares. Both sides must feed
 * in identical bytes in identical order, so a change to either layout breaks agreement with other
 * hosts.
 */
#include "nethost/seed_proof.h"

#include <sodium.h>

#include "platform/big_endian.h"
#include "store/hkdf.h"

namespace qev::nethost {
namespace {

void put(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::string_view role_label(ProofRole role) {
  return role == ProofRole::kDialer ? kDialerLabel : kAcceptorLabel;
}

ProofRole peer_role(ProofRole role) {
  return role == ProofRole::kDialer ? ProofRole::kAcceptor : ProofRole::kDialer;
}

MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view name, std::uint64_t epoch) {
  std::vector<std::uint8_t> info;
  // The exact size: a 3-byte name gives 19 + 4 + 3 + 8 = 34.
  info.reserve(kMeshKeyLabel.size() + 4 + name.size() + 8);
  put(info, kMeshKeyLabel);
  // The length marks where the name ends, so name and epoch bytes cannot be split in two ways.
  platform::put_u32(info, static_cast<std::uint32_t>(name.size()));
  put(info, name);
  platform::put_u64(info, epoch);
  store::Sha256Digest prk = store::hkdf_extract({}, seed);
  auto okm = store::hkdf_expand(prk, info, kMeshKeyLen);
  // The mesh key can be computed from this value and the public info, so it is wiped like the key
  // itself.
  sodium_memzero(prk.data(), prk.size());
  MeshKey key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  sodium_memzero(okm->data(), okm->size());
  return key;
}

ProofContext::ProofContext(std::string n, std::uint64_t e, store::PublicIdentity d,
                           store::PublicIdentity a, const Nonce& dn, const Nonce& an, const MeshKey& k)
    : name(std::move(n)), epoch(e), dialer(d), acceptor(a), dialer_nonce(dn), acceptor_nonce(an), key(k) {}

// Copies hold their own key, and each wipes it here.
ProofContext::~ProofContext() { sodium_memzero(key.data(), key.size()); }

ProofContext make_proof_context(std::span<const std::uint8_t> seed, std::string_view name,
                                std::uint64_t epoch, const store::PublicIdentity& dialer,
                                const store::PublicIdentity& acceptor, const Nonce& dialer_nonce,
                                const Nonce& acceptor_nonce) {
  MeshKey key = derive_mesh_key(seed, name, epoch);
  ProofContext ctx(std::string(name), epoch, dialer, acceptor, dialer_nonce, acceptor_nonce, key);
  // The context has its own copy by now; this one would otherwise stay on the stack.
  sodium_memzero(key.data(), key.size());
  return ctx;
}

Proof seed_proof(const ProofContext& ctx, const MeshKey& key, ProofRole prover) {
  std::vector<std::uint8_t> msg;
  // The 8 after the label is room for the longer role label, "acceptor"; a dialer's message is 2
  // bytes shorter.
  msg.reserve(kProofLabel.size() + 8 + 4 + ctx.name.size() + 8 + 4 * 32);
  put(msg, kProofLabel);
  // The role makes the two sides' proofs differ, so a proof sent back to its maker does not pass
  // as the peer's.
  put(msg, role_label(prover));
  platform::put_u32(msg, static_cast<std::uint32_t>(ctx.name.size()));
  put(msg, ctx.name);
  platform::put_u64(msg, ctx.epoch);
  put(msg, store::public_key_bytes(ctx.dialer));
  put(msg, store::public_key_bytes(ctx.acceptor));
  put(msg, ctx.dialer_nonce);
  put(msg, ctx.acceptor_nonce);
  return store::hmac_sha256(key, msg);
}

bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, ProofRole prover,
                       std::span<const std::uint8_t> candidate) {
  // The comparison below reads 32 bytes of the candidate, so the length must be settled first.
  if (candidate.size() != 32) return false;
  Proof expected = seed_proof(ctx, key, prover);
  return sodium_memcmp(expected.data(), candidate.data(), 32) == 0;
}

std::vector<ProofEntry> make_proofs(const ProofItem& item, ProofRole own_role) {
  std::vector<ProofEntry> out;
  out.emplace_back(item.current.epoch, seed_proof(item.current, item.current.key, own_role));
  if (item.previous) {
    out.emplace_back(item.previous->epoch, seed_proof(*item.previous, item.previous->key, own_role));
  }
  return out;
}

ProofCheck check_proofs(const ProofItem& item, const std::vector<ProofEntry>& received, ProofRole peer) {
  ProofCheck r;
  for (const auto& [epoch, proof] : received) {
    // The two tests are separate, so one entry may be tried against both contexts. Once a flag is
    // set it stays: later entries neither clear it nor cost another HMAC for that context.
    if (!r.current_ok && epoch == item.current.epoch &&
        verify_seed_proof(item.current, item.current.key, peer, proof)) {
      r.current_ok = true;
    }
    if (item.previous && !r.previous_ok && epoch == item.previous->epoch &&
        verify_seed_proof(*item.previous, item.previous->key, peer, proof)) {
      r.previous_ok = true;
    }
  }
  return r;
}

}  // namespace qev::nethost
