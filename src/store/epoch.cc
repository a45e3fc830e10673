/*
 * Reads the epoch so that each failure ends in 0; a caller cannot tell a missing or malformed file
 * from one that holds 0.
 */
#include "store/epoch.h"

#include "platform/decimal.h"
#include "platform/utf8.h"
#include "store/home.h"
#include "store/read_file.h"

namespace qev::store {

EpochFile load_epoch() {
  auto path = epoch_path();
  if (!path) return {};
  return load_epoch_from(*path);
}

EpochFile load_epoch_from(const std::filesystem::path& path) {
  // Set first, so the early return keeps the path.
  EpochFile f{path, 0};
  auto text = read_file(path);
  if (!text || !platform::is_valid_utf8(*text)) return f;
  f.epoch = parse_epoch(*text).value_or(0);
  return f;
}

std::optional<uint64_t> parse_epoch(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  // Trimmed before parsing, so " +42\n" gives 42.
  std::string_view s = platform::trim_unicode_space(text);
  return platform::parse_decimal(s, platform::LeadingPlus::kAllowed);
}

}  // namespace qev::store
