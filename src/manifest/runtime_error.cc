/*
 * Builds the display text of template and launch errors, and the two MissingSubstitution values
 * that template expansion reports. The text is made by visiting the variant with one lambda per
 * alternative, so an alternative without a lambda fails to compile.
 */
#include "manifest/runtime_error.h"

#include <fmt/format.h>

#include "manifest/text.h"
#include "platform/duration_text.h"

namespace qev::manifest {

namespace {

constexpr std::size_t kUnclosedKeyChars = 16;

// Merges the call operators of several lambdas into one visitor, so that overload resolution picks
// the branch.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string RuntimeError::to_string() const {
  return std::visit(Overloaded{
                        [](const MissingSubstitution& e) {
                          // Doubled braces print as literal ones: key "id" appears as {id}.
                          return fmt::format("no value for substitution key {{{}}} in command: {}",
                                             e.key, e.command);
                        },
                        [](const EmptyCommand&) {
                          return std::string("command template produced an empty command");
                        },
                        [](const MissingRole& e) {
                          return fmt::format("manifest declares no [session.{}] role", e.role);
                        },
                        [](const SpawnFailed& e) {
                          return fmt::format("failed to spawn session: {}", e.error.message());
                        },
                        [](const TimedOut& e) {
                          return fmt::format("bounded invocation timed out after {} (killed): {}",
                                             platform::duration_text(e.after), e.command);
                        },
                    },
                    value);
}

RuntimeError unclosed_placeholder_error(std::string_view after_brace, std::string_view command) {
  // Without a closing brace the key has no end, so it is cut: "session_identifier x" is reported
  // as "session_identifi".
  return RuntimeError{RuntimeError::MissingSubstitution{
      std::string(text::first_chars(after_brace, kUnclosedKeyChars)), std::string(command)}};
}

RuntimeError unknown_key_error(std::string_view key, std::string_view command) {
  return RuntimeError{RuntimeError::MissingSubstitution{std::string(key), std::string(command)}};
}

}  // namespace qev::manifest
