// The opening handshake: every connection starts with the client's Hello,
// which the accepting side checks before anything else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "wire/envelope.h"
#include "wire/record_codec.h"

namespace qev::wire {

// What a peer is. Clients of the broker are brains; nothing sends "broker".
enum class Role { Broker, Brain };  // written "broker", "brain"

const EnumTable<Role>& enum_table(std::type_identity<Role>);

// "Broker" or "Brain", as messages name the roles.
std::string_view display_name(Role role);

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;
};

const RecordTable<Hello>& record_table(std::type_identity<Hello>);

Hello make_hello(Role role);

// Why a hello was refused.
class HandshakeError {
 public:
  struct IncompatibleVersion {
    std::uint32_t peer = 0;
    std::uint32_t min_supported = PROTOCOL_VERSION;
  };
  struct UnexpectedRole {
    Role expected = Role::Brain;
    Role got = Role::Brain;
  };

  HandshakeError(IncompatibleVersion e) : value_(e) {}
  HandshakeError(UnexpectedRole e) : value_(e) {}

  const std::variant<IncompatibleVersion, UnexpectedRole>& value() const { return value_; }

  // "peer protocol version 0 below minimum supported 1" or
  // "expected peer role Brain, got Broker".
  std::string text() const;
  // The variant and its fields, e.g. "IncompatibleVersion { peer: 0, min_supported: 1 }".
  std::string debug() const;

  friend bool operator==(const HandshakeError& a, const HandshakeError& b);

 private:
  std::variant<IncompatibleVersion, UnexpectedRole> value_;
};

bool operator==(const HandshakeError::IncompatibleVersion& a,
                const HandshakeError::IncompatibleVersion& b);
bool operator==(const HandshakeError::UnexpectedRole& a, const HandshakeError::UnexpectedRole& b);

// Accepts any version from PROTOCOL_VERSION up (there is no upper bound) and
// only the expected role; the version is checked first.
std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected);

}  // namespace qev::wire
