// Paths to and from UTF-8 text. A path holds the system's own form: bytes on
// POSIX systems, UTF-16 on Windows. There the narrow conversions of
// std::filesystem do not speak UTF-8 (a folder under C:\Users\José comes out
// as other characters) and throw on a name that is not valid Unicode (an
// unpaired surrogate), so code that joins UTF-8 names into paths, or takes
// names out of them, goes through these. None of them throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qev::platform {

// POSIX: the bytes as they are. Windows: the text as UTF-16, each malformed
// UTF-8 sequence replaced by U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8, or nothing when it is not valid Unicode (POSIX: bytes
// that are not UTF-8; Windows: an unpaired surrogate).
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path as UTF-8 with whatever is not valid Unicode replaced by U+FFFD:
// for messages.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

}  // namespace qev::platform
