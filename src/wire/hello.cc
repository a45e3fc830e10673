/*
 * Describes Hello to the record codec and decides whether a peer's hello is acceptable. The tables
 * supply the JSON field names and role spellings. check_hello compares a hello with the expected
 * role and the minimum version, and returns a HandshakeError that stores only the values involved;
 * its texts are formatted from them on demand.
 */
#include "wire/hello.h"

#include <fmt/format.h>

namespace qev::wire {
namespace {

// Names are tied to roles by position alone, so the order must follow the enumerators of Role.
constexpr std::string_view kRoleNames[] = {"broker", "brain"};

constexpr Field<Hello> kHelloFields[] = {
    field<&Hello::protocol_version>("protocol_version"),
    field<&Hello::role>("role"),
};

}  // namespace

// The argument carries no data and only selects the overload for the type. The table is static, so
// the returned reference stays valid.
const EnumTable<Role>& enum_table(std::type_identity<Role>) {
  static constexpr EnumTable<Role> table{kRoleNames};
  return table;
}

const RecordTable<Hello>& record_table(std::type_identity<Hello>) {
  static constexpr RecordTable<Hello> table{"Hello", kHelloFields};
  return table;
}

std::string_view display_name(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

Hello make_hello(Role role) { return Hello{PROTOCOL_VERSION, role}; }

std::string HandshakeError::text() const {
  // The variant has two alternatives, so when this one is absent the std::get below finds the
  // other.
  if (auto* v = std::get_if<IncompatibleVersion>(&value_)) {
    return fmt::format("peer protocol version {} below minimum supported {}", v->peer,
                       v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(value_);
  return fmt::format("expected peer role {}, got {}", display_name(r.expected), display_name(r.got));
}

std::string HandshakeError::debug() const {
  if (auto* v = std::get_if<IncompatibleVersion>(&value_)) {
    return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", v->peer,
                       v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(value_);
  return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", display_name(r.expected),
                     display_name(r.got));
}

bool operator==(const HandshakeError::IncompatibleVersion& a,
                const HandshakeError::IncompatibleVersion& b) {
  return a.peer == b.peer && a.min_supported == b.min_supported;
}

bool operator==(const HandshakeError::UnexpectedRole& a, const HandshakeError::UnexpectedRole& b) {
  return a.expected == b.expected && a.got == b.got;
}

// The variant compares which alternative is held first, then its fields with the operators above,
// so errors of different kinds are unequal.
bool operator==(const HandshakeError& a, const HandshakeError& b) { return a.value_ == b.value_; }

std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected) {
  if (hello.protocol_version < PROTOCOL_VERSION) {
    // The return relies on HandshakeError's constructors not being explicit: the alternative
    // converts to the error type here and in the role check.
    return std::unexpected(HandshakeError::IncompatibleVersion{hello.protocol_version, PROTOCOL_VERSION});
  }
  if (hello.role != expected) {
    return std::unexpected(HandshakeError::UnexpectedRole{expected, hello.role});
  }
  return {};
}

}  // namespace qev::wire
