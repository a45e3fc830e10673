// A roster member's address as a peer sends it (roster sync, the pairing
// Seed): the compact JSON text of an endpoint address record,
//   {"id": "<64 hex>", "addrs": [{"Ip": "<address:port>"}, ...]}
// and nothing else. The roster keeps addresses as opaque JSON, so whatever
// is taken in from a peer is saved as it came; decoding it as the record it
// claims to be keeps a hostile peer from storing arbitrary JSON (nested too
// deep for the store to read back, or large enough to make every save
// huge).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/json_record.h"

namespace qev::store {

// The largest address text taken in: a record with a few direct addresses
// is a few hundred bytes.
inline constexpr std::size_t kMaxRosterAddressBytes = 4096;

struct RosterAddressError {
  enum class Kind {
    kNotJson,    // not one JSON text
    kRefused,    // JSON, but too large or not an address record
  };
  Kind kind;
  std::string text;  // what is wrong, without quoting the address
};

// The record rebuilt from its parts (`id` in lower case, `addrs` in the
// order given); nothing for a JSON null, which is no address, as in the
// roster file; or why it is refused. Text above kMaxRosterAddressBytes is
// refused without being parsed.
std::expected<std::optional<Json>, RosterAddressError> decode_roster_address(std::string_view text);

}  // namespace qev::store
