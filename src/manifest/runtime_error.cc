#include "manifest/runtime_error.h"

#include <fmt/format.h>

#include "manifest/text.h"

namespace qev::manifest {

namespace {

constexpr std::size_t kUnclosedKeyChars = 16;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// `whole` units and a fraction of `per_unit` parts, trailing zeros dropped.
std::string with_fraction(std::uint64_t count, std::uint64_t per_unit, std::string_view unit) {
  std::string text = fmt::format("{}", count / per_unit);
  std::uint64_t rest = count % per_unit;
  if (rest != 0) {
    std::string digits;
    for (std::uint64_t scale = per_unit / 10; scale > 0; scale /= 10) {
      digits += static_cast<char>('0' + rest / scale);
      rest %= scale;
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += unit;
  return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string RuntimeError::to_string() const {
  return std::visit(Overloaded{
                        [](const MissingSubstitution& e) {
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
                                             duration_text(e.after), e.command);
                        },
                    },
                    value);
}

RuntimeError unclosed_placeholder_error(std::string_view after_brace, std::string_view command) {
  return RuntimeError{RuntimeError::MissingSubstitution{
      std::string(text::first_chars(after_brace, kUnclosedKeyChars)), std::string(command)}};
}

RuntimeError unknown_key_error(std::string_view key, std::string_view command) {
  return RuntimeError{RuntimeError::MissingSubstitution{std::string(key), std::string(command)}};
}

}  // namespace qev::manifest
