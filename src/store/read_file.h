// Reading a whole file into memory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qev::store {

// The file's bytes, or why they could not be read (no_such_file_or_directory
// when it does not exist).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace qev::store
