/*
 * Turns the files of one identity folder into what a host needs: its node key, the seeds for
 * proving subnet membership, and a set of roster callbacks. Nothing is cached between calls: the
 * callbacks keep only paths and the node's own key and load their file when called, so a change
 * saved by another process shows at the next call. Creating the key, merging a roster and rotating
 * a seed hold the store lock from load to save, while plain reads go without it. Rotation writes
 * the subnet file that the subnet source reads, which is how a pushed seed comes into use.
 */
#include "nethost/local_state.h"

#include <sodium.h>

#include "platform/file_ops.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "store/atomic_write.h"
#include "store/read_file.h"
#include "store/roster.h"
#include "store/store_lock.h"
#include "store/subnet.h"

namespace qev::nethost {
namespace {

void note(std::string_view text) { platform::event_line(std::string(text) + "\n"); }

std::optional<store::IdentityKey> key_from_text(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto bytes = platform::decode_hex(text);
  // Wiped before the outcome is checked, so text that turns out to be no key is cleared too.
  sodium_memzero(text.data(), text.size());
  // The copy below fills a fixed 32-byte array, so the length must be settled first: 64 hex digits
  // pass, 66 would overrun it.
  if (!bytes || bytes->size() != store::kSecretKeyBytes) return std::nullopt;
  std::array<std::uint8_t, 32> secret{};
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  sodium_memzero(bytes->data(), bytes->size());
  auto key = store::identity_from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

}  // namespace

std::expected<store::IdentityKey, std::string> load_or_create_node_key(const std::filesystem::path& identity_dir) {
  const auto path = identity_dir / kNodeKeyFile;
  // path.string() uses the ANSI code page on Windows, and throws on a name it cannot show.
  const std::string shown = platform::path_to_utf8_lossy(path);
  // No value means that there is no file, the one case in which a key may be created. An
  // unreadable or malformed file comes back as an error, which ends the caller before it could
  // overwrite an existing identity.
  auto read = [&]() -> std::optional<std::expected<store::IdentityKey, std::string>> {
    auto text = store::read_file(path);
    if (!text) {
      if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
      return std::unexpected("node key " + shown + ": " + text.error().message());
    }
    // Moved rather than copied, since key_from_text wipes only the string it is given.
    auto key = key_from_text(std::move(*text));
    if (!key) return std::unexpected("node key " + shown + ": not a 32-byte key in hex");
    return *key;
  };
  if (auto existing = read()) return *existing;
  // Created under the store lock, so two processes starting at once agree.
  auto lock = store::StoreLock::acquire(identity_dir);
  if (!lock) return std::unexpected("node key: " + lock.error().message());
  // Another process may have created the key between the first look and the lock; its key is taken
  // then, not replaced.
  if (auto existing = read()) return *existing;
  store::IdentityKey key = store::generate_identity();
  store::SecretBytes secret = key.secret_bytes();
  std::string text = platform::hex_lower(secret) + "\n";
  sodium_memzero(secret.data(), secret.size());
  auto wrote = store::atomic_write(path, text, {.mode = store::kPrivateFileMode});
  // Comes before the check of the write, so a failed write clears the secret's hex as well.
  sodium_memzero(text.data(), text.size());
  if (!wrote) return std::unexpected("node key " + shown + ": " + wrote.error().message());
  return key;
}

std::expected<std::vector<SubnetMaterial>, std::string> subnet_materials(const std::filesystem::path& identity_dir) {
  // Read only: a damaged file stays where it is (and keeps refusing) rather
  // than being set aside, after which the next start would find no file and
  // admit everyone.
  auto loaded = store::read_subnets_from(identity_dir / "subnet.json");
  if (!loaded) return std::unexpected(loaded.error().text);
  std::vector<SubnetMaterial> out;
  for (const auto& r : loaded->subnets) {
    auto seed = platform::decode_hex(r.seed_hex);
    if (!seed) continue;
    SubnetMaterial m{r.name, std::move(*seed), r.epoch, std::nullopt};
    // Older records do not say the previous seed's epoch: it was the one
    // before, as long as seeds only ever moved one epoch at a time.
    std::optional<std::uint64_t> prev_epoch = r.prev_epoch;
    // A record at epoch 5 without a recorded previous epoch gets 4. Epoch 0 has no predecessor,
    // and the unsigned subtraction would wrap round to the largest value.
    if (!prev_epoch && r.epoch > 0) prev_epoch = r.epoch - 1;
    if (r.prev_seed_hex && prev_epoch) {
      if (auto prev = platform::decode_hex(*r.prev_seed_hex)) m.previous = PreviousSeed{std::move(*prev), *prev_epoch};
    }
    out.push_back(std::move(m));
  }
  return out;
}

SubnetSource store_subnet_source(const std::filesystem::path& identity_dir) {
  // Captures the folder by value, as the source outlives this call, and reads the file on each
  // use, so a rotated seed counts without a restart.
  return [identity_dir] { return subnet_materials(identity_dir); };
}

RosterContext store_roster_context(const std::filesystem::path& identity_dir, std::string own_key_hex) {
  const auto roster_file = identity_dir / "roster.json";
  const auto subnet_file = identity_dir / "subnet.json";
  RosterContext ctx;
  ctx.snapshot = [roster_file, own_key_hex](const SubnetNames& proven, const wire::Json& own_addr) {
    RosterData out;
    auto roster = store::try_load_roster_from(roster_file);
    if (!roster) return out;
    for (auto& e : roster->members) {
      if (!proven.contains(e.subnet)) continue;
      // A null address leaves the stored one in place.
      if (e.pubkey_hex == own_key_hex && !own_addr.is_null()) e.address = own_addr;
      out.entries.push_back(std::move(e));
    }
    for (auto& t : roster->tombstones) {
      if (proven.contains(t.subnet)) out.tombstones.push_back(std::move(t));
    }
    return out;
  };
  ctx.merge = [identity_dir, roster_file](RosterData received) {
    if (received.entries.empty() && received.tombstones.empty()) return;
    auto lock = store::StoreLock::acquire(identity_dir);
    if (!lock) return note("ROSTER_MERGE: store lock: " + lock.error().message());
    auto roster = store::try_load_roster_from(roster_file);
    if (!roster) return note("ROSTER_MERGE: " + roster.error().message());
    bool changed = false;
    // Tombstones go in before the entries, so a member that arrives together with its own
    // tombstone is skipped below instead of being added.
    for (auto& t : received.tombstones) {
      if (!store::is_tombstoned(*roster, t.subnet, t.pubkey_hex)) {
        store::add_tombstone(*roster, t.subnet, t.pubkey_hex, t.stamp);
        changed = true;
      }
    }
    for (auto& e : received.entries) {
      if (store::is_tombstoned(*roster, e.subnet, e.pubkey_hex)) continue;
      // kKept means that the stored entry stood; if nothing else changed either, the file is not
      // rewritten.
      if (store::merge_member(*roster, std::move(e)) != store::MergeOutcome::kKept) changed = true;
    }
    if (!changed) return;
    if (auto saved = store::save_roster_to(*roster, roster_file); !saved) {
      note("ROSTER_MERGE: " + saved.error().message());
    }
  };
  ctx.standing = [roster_file](const std::string& subnet, const std::string& peer) {
    auto roster = store::try_load_roster_from(roster_file);
    if (!roster) return PeerStanding::kCurrentOnly;
    // Asked before the member list, so a tombstone outweighs an entry still listed for the same
    // peer.
    if (store::is_tombstoned(*roster, subnet, peer)) return PeerStanding::kRefused;
    for (const auto& m : roster->members) {
      if (m.subnet == subnet && m.pubkey_hex == peer) return PeerStanding::kEither;
    }
    return PeerStanding::kCurrentOnly;
  };
  ctx.rotate = [identity_dir, subnet_file](const std::string& name, std::vector<std::uint8_t> seed,
                                           std::uint64_t epoch) {
    if (seed.size() != store::kSeedBytes) return;
    auto lock = store::StoreLock::acquire(identity_dir);
    if (!lock) return note("SEED_ROTATE: store lock: " + lock.error().message());
    auto subnets = store::try_load_subnets_from(subnet_file);
    if (!subnets) return note("SEED_ROTATE: " + subnets.error().message());
    store::SubnetRecord* rec = store::find_subnet(*subnets, name);
    // Judged on the record loaded under the lock, so pushes that arrive in any order only move the
    // epoch up: from 5, a push of 8 is stored with 5 as the previous epoch, and a later 7 or a
    // repeated 8 is dropped. A subnet not in the file is not added.
    if (!rec || epoch <= rec->epoch) return;
    // Each seed keeps the epoch it came with: a push may skip epochs, and
    // members still on the seed replaced here prove it with its own epoch.
    rec->prev_seed_hex = rec->seed_hex;
    rec->prev_epoch = rec->epoch;
    rec->seed_hex = platform::hex_lower(seed);
    rec->epoch = epoch;
    sodium_memzero(seed.data(), seed.size());
    if (auto saved = store::save_subnets_to(*subnets, subnet_file); !saved) {
      note("SEED_ROTATE: " + saved.error().message());
    }
  };
  return ctx;
}

}  // namespace qev::nethost
