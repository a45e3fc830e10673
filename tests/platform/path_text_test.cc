#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>

namespace qev::platform {
namespace {

// A path whose name is not valid Unicode, in this system's own form: bytes
// that are not UTF-8 on POSIX systems, an unpaired surrogate on Windows.
template <typename N = std::filesystem::path::string_type>
std::filesystem::path not_unicode_path() {
  if constexpr (std::is_same_v<typename N::value_type, wchar_t>) {
    return std::filesystem::path(N{L'a', static_cast<wchar_t>(0xD800), L'b'});
  } else {
    return std::filesystem::path(N("a\xff" "b"));
  }
}

TEST(PathText, Utf8NamesRoundTripInTheSystemsOwnForm) {
  // char8_t text is UTF-8 to std::filesystem on every system.
  const std::u8string names[] = {u8"plain", u8"caf\u00e9", u8"\u2713 \U0001F600", u8"a b/c"};
  for (const auto& name : names) {
    std::string text(name.begin(), name.end());
    SCOPED_TRACE(text);
    std::filesystem::path p = path_from_utf8(text);
    EXPECT_EQ(p.native(), std::filesystem::path(name).native());
    EXPECT_EQ(path_to_utf8(p), text);
    EXPECT_EQ(path_to_utf8_lossy(p), text);
  }
  // Joined under a folder, a UTF-8 name stays one name.
  auto joined = std::filesystem::path("home") / path_from_utf8("Jos\xc3\xa9");
  EXPECT_EQ(path_to_utf8(joined.filename()), "Jos\xc3\xa9");
}

TEST(PathText, NamesThatAreNotUnicodeAreToldApartAndNeverThrow) {
  auto p = not_unicode_path();
  EXPECT_FALSE(path_to_utf8(p));
  EXPECT_EQ(path_to_utf8_lossy(p), "a\xef\xbf\xbd" "b");
  EXPECT_FALSE(path_to_utf8(std::filesystem::path("dir") / p));
  EXPECT_EQ(path_to_utf8(std::filesystem::path()), "");
  // Malformed UTF-8 in: POSIX keeps the bytes; Windows holds U+FFFD.
  auto from_bad = path_from_utf8("a\xff" "b");
  EXPECT_EQ(path_to_utf8_lossy(from_bad), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace qev::platform
