/*
 * Checks a peer's address text and rebuilds it as a fresh JSON record. decode_roster_address goes
 * through the size limit, the parse, the shape of the outer object and then each entry of `addrs`.
 * The first check that fails ends the call with an error, so no partly filled record comes back.
 * What is returned is assembled from checked strings and is not the parsed document itself.
 */
#include "store/roster_address.h"

#include <fmt/format.h>

#include "platform/hex.h"

namespace qev::store {
namespace {

// A socket address as text: "1.2.3.4:5", "[::1]:5", "[fe80::1%eth0]:5".
constexpr std::size_t kMaxIpText = 64;

// Takes digits of either case, since decode_roster_address lowers them afterwards.
bool is_hex_key(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Limits length and alphabet without parsing an address: `[fe80::1%eth0]:5` passes character by
// character, while an empty text, a space, a slash or a non-ASCII byte is refused.
bool is_ip_text(std::string_view s) {
  if (s.empty() || s.size() > kMaxIpText) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == ':' || c == '[' || c == ']' || c == '%' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Every object is a record here: a repeated key refuses the text.
bool every_object(std::span<const JsonStep>) { return true; }

RosterAddressError refused(std::string text) {
  return RosterAddressError{RosterAddressError::Kind::kRefused, std::move(text)};
}

}  // namespace

std::expected<std::optional<Json>, RosterAddressError> decode_roster_address(std::string_view text) {
  if (text.size() > kMaxRosterAddressBytes) {
    return std::unexpected(
        refused(fmt::format("address of {} bytes, more than {}", text.size(), kMaxRosterAddressBytes)));
  }
  auto parsed = parse_store_json(text, every_object);
  if (!parsed) {
    // Nested too deep or a repeated key is JSON all the same.
    bool json = nlohmann::json::accept(text);
    RosterAddressError::Kind kind = json ? RosterAddressError::Kind::kRefused : RosterAddressError::Kind::kNotJson;
    return std::unexpected(RosterAddressError{kind, "address: " + parsed.error()});
  }
  const Json& v = *parsed;
  if (v.is_null()) return std::nullopt;
  // A size of 2 with both names present leaves no room for a third key. These tests must precede
  // the lookups below, because operator[] on a const Json is undefined for a missing key.
  if (!v.is_object() || v.size() != 2 || !v.contains("id") || !v.contains("addrs")) {
    return std::unexpected(refused("address is not an object of \"id\" and \"addrs\""));
  }
  const Json& id = v["id"];
  if (!id.is_string() || !is_hex_key(id.get_ref<const std::string&>())) {
    return std::unexpected(refused("address \"id\" is not 64 hex digits"));
  }
  const Json& addrs = v["addrs"];
  if (!addrs.is_array()) return std::unexpected(refused("address \"addrs\" is not an array"));
  Json out_addrs = Json::array();
  for (const Json& a : addrs) {
    if (!a.is_object() || a.size() != 1 || !a.contains("Ip") || !a["Ip"].is_string() ||
        !is_ip_text(a["Ip"].get_ref<const std::string&>())) {
      return std::unexpected(refused("address \"addrs\" holds something other than {\"Ip\": address}"));
    }
    out_addrs.push_back(Json::object({{"Ip", a["Ip"]}}));
  }
  Json out = Json::object();
  out["id"] = platform::lower_ascii(id.get<std::string>());
  out["addrs"] = std::move(out_addrs);
  return out;
}

}  // namespace qev::store
