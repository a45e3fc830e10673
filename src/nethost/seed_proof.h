// Mesh admission's cryptographic core. Two hosts holding the same subnet seed
// derive the same mesh key for (seed, subnet, epoch) and prove possession
// with an HMAC over everything that names this one exchange: subnet, epoch,
// both endpoints' keys, both fresh nonces and the prover's role.
//
//   mesh key = HKDF-SHA-256(salt = none, ikm = seed,
//                           info = kMeshKeyLabel | u32 len(name) | name | u64 epoch)
//   proof    = HMAC-SHA-256(mesh key, kProofLabel | role label | u32 len(name) |
//                           name | u64 epoch | dialer key | acceptor key |
//                           dialer nonce | acceptor nonce)
// Integers are big-endian. The labels below are part of the protocol: every
// host of a mesh uses the same ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/identity.h"

namespace qev::nethost {

inline constexpr std::size_t kMeshKeyLen = 32;
inline constexpr std::string_view kMeshKeyLabel = "qev-core/mesh-key/1";          // 19 bytes
inline constexpr std::string_view kProofLabel = "qev-core/mesh-seed-proof/1";    // 26 bytes
inline constexpr std::string_view kDialerLabel = "dialer";                        // 6 bytes
inline constexpr std::string_view kAcceptorLabel = "acceptor";                    // 8 bytes

using MeshKey = std::array<std::uint8_t, kMeshKeyLen>;
using Nonce = std::array<std::uint8_t, 32>;
using Proof = std::array<std::uint8_t, 32>;

enum class ProofRole : std::uint8_t { kDialer = 0, kAcceptor = 1 };
std::string_view role_label(ProofRole role);
ProofRole peer_role(ProofRole role);

MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view name, std::uint64_t epoch);

// One subnet and seed of one exchange. Identities and nonces are placed by
// role, never by "own" and "peer", so both sides build equal contexts. The
// key is wiped when the context goes.
struct ProofContext {
  std::string name;
  std::uint64_t epoch = 0;
  store::PublicIdentity dialer;
  store::PublicIdentity acceptor;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
  MeshKey key{};

  ProofContext(std::string name, std::uint64_t epoch, store::PublicIdentity dialer,
               store::PublicIdentity acceptor, const Nonce& dn, const Nonce& an, const MeshKey& key);
  ProofContext(const ProofContext&) = default;
  ProofContext& operator=(const ProofContext&) = default;
  ~ProofContext();
};

ProofContext make_proof_context(std::span<const std::uint8_t> seed, std::string_view name,
                                std::uint64_t epoch, const store::PublicIdentity& dialer,
                                const store::PublicIdentity& acceptor, const Nonce& dialer_nonce,
                                const Nonce& acceptor_nonce);

Proof seed_proof(const ProofContext& ctx, const MeshKey& key, ProofRole prover);
// Constant time over the 32 bytes; any other length is false.
bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, ProofRole prover,
                       std::span<const std::uint8_t> candidate);

// One agreed subnet: its current context and, when the material has one, the
// previous seed's.
struct ProofItem {
  std::string name;
  ProofContext current;
  std::optional<ProofContext> previous;
};

using ProofEntry = std::pair<std::uint64_t, Proof>;  // (epoch, proof)

// The current seed's entry, then the previous seed's when there is one.
std::vector<ProofEntry> make_proofs(const ProofItem& item, ProofRole own_role);

struct ProofCheck {
  bool current_ok = false;
  bool previous_ok = false;
};
// An entry is tried against a context only when its epoch equals the
// context's.
ProofCheck check_proofs(const ProofItem& item, const std::vector<ProofEntry>& received,
                        ProofRole peer);

}  // namespace qev::nethost
