/*
 * Converts between filesystem paths and UTF-8 text, with the branch picked at compile time from
 * the path's native character type. For wchar_t the text passes through UTF-16 units, and
 * surrogate pairs are split or joined on the way. For other types the bytes are copied, and
 * checked or repaired only when a path is read out. Both outward functions share to_utf8 and
 * differ in its lossy flag.
 */
#include "platform/path_text.h"

#include <type_traits>

#include "platform/utf8.h"

namespace qev::platform {
namespace {

using Native = std::filesystem::path::string_type;

// The lead byte's high bits give the length, and each later byte carries six bits: U+00E9 becomes
// C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 units to UTF-8; an unpaired surrogate gives U+FFFD when `lossy`,
// else nothing.
template <typename Units>
std::optional<std::string> utf16_to_utf8(const Units& units, bool lossy) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = static_cast<char32_t>(units[i]) & 0xFFFF;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      char32_t low = static_cast<char32_t>(units[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Joined pairs have already continued the loop, so a surrogate here has no partner: a high one
    // without a low one after it, or a low one alone.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

// Well-formed UTF-8 to UTF-16 units.
template <typename Str>
Str utf8_to_utf16(std::string_view text) {
  Str out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = 1;
    char32_t cp = decode_utf8(text, &n).value_or(0xFFFD);
    // The reverse split: U+1F600 less 0x10000 is 0xF600, whose top bits 0x3D give D83D and low ten
    // bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<typename Str::value_type>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<typename Str::value_type>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<typename Str::value_type>(cp));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The branches for the other system's form must compile without being
// used, so they depend on the native string type.
template <typename N>
std::filesystem::path from_utf8(std::string_view text) {
  if constexpr (std::is_same_v<typename N::value_type, wchar_t>) {
    // Repaired first, because utf8_to_utf16 expects well-formed input.
    return std::filesystem::path(utf8_to_utf16<N>(utf8_lossy(text)));
  } else {
    return std::filesystem::path(N(text.begin(), text.end()));
  }
}

template <typename N>
std::optional<std::string> to_utf8(const N& native, bool lossy) {
  if constexpr (std::is_same_v<typename N::value_type, wchar_t>) {
    return utf16_to_utf8(native, lossy);
  } else {
    std::string_view bytes(native.data(), native.size());
    if (lossy) return utf8_lossy(bytes);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return from_utf8<Native>(text); }

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  return to_utf8(path.native(), false);
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  // With lossy set, neither branch of to_utf8 returns nothing, so the result can be dereferenced
  // unchecked.
  return *to_utf8(path.native(), true);
}

}  // namespace qev::platform
