/*
 * Maps a PairingError to display text, a class name and an optional retry wait, each chosen by the
 * alternative the variant holds.
 */
#include "broker/pair_join.h"

#include <fmt/format.h>

namespace qev::broker {
namespace {

// Merges the lambdas' call operators into one overload set; std::visit then won't compile if an
// alternative has no matching lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string pairing_error_text(const PairingError& error) {
  return std::visit(
      Overloaded{
          [](const NoSeedHolder& e) { return fmt::format("no seed-holder found: {}", e.detail); },
          [](const WrongCode&) { return std::string("pairing confirmation failed (wrong code?)"); },
          [](const ResponderBusy& e) {
            // Tests presence, not value: a wait of 0 still reads "retry in 0s".
            return e.retry_after_secs
                       ? fmt::format("rate-limited — retry in {}s", *e.retry_after_secs)
                       : std::string("responder busy with another ceremony");
          },
          [](const UnknownSubnet& e) {
            return fmt::format("responder holds no subnet '{}'", e.subnet);
          },
          [](const ClockSkew&) {
            return std::string("TOTP step rejected — check this machine's clock");
          },
          [](const OtherPairingError& e) { return e.message; },
      },
      error);
}

std::string_view pairing_error_class(const PairingError& error) {
  // Indexed by variant position: ResponderBusy is index 2, so it yields "rate-limited" even
  // without a wait.
  static constexpr std::string_view kClasses[] = {
      "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"};
  // Catches a differing count, not a changed order.
  static_assert(std::size(kClasses) == std::variant_size_v<PairingError>);
  return kClasses[error.index()];
}

std::optional<uint64_t> pairing_retry_after_secs(const PairingError& error) {
  if (const auto* busy = std::get_if<ResponderBusy>(&error)) return busy->retry_after_secs;
  return std::nullopt;
}

}  // namespace qev::broker
