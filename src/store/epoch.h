// The node's epoch: one decimal number in <home>/identity/epoch, written by
// something outside this program and only read here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qev::store {

struct EpochFile {
  std::filesystem::path path;  // kept even when the file is missing
  uint64_t epoch = 0;          // 0 when missing or not a number
};

// Reads epoch_path(). Never fails: a home folder that cannot be found gives
// an empty path and the epoch 0.
EpochFile load_epoch();
EpochFile load_epoch_from(const std::filesystem::path& path);
inline uint64_t epoch_value(const EpochFile& f) { return f.epoch; }

// An unsigned 64-bit decimal with white space around it and at most one
// leading '+'; nothing for anything else.
std::optional<uint64_t> parse_epoch(std::string_view text);

}  // namespace qev::store
