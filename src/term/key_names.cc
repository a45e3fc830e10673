/*
 * Translates a key's name into the bytes a terminal sends for it. parse_key_name tries the named
 * keys, then a Ctrl prefix handled by ctrl_byte, then a single character taken literally, and
 * gives nothing when none fits. Names and Ctrl combinations are matched in lower case, while a
 * literal character comes from the trimmed original, so `A` stays `A`.
 */
#include "term/key_names.h"

#include <utility>

#include "platform/utf8.h"

namespace qev::term {
namespace {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Compared in this order; the first match wins.
constexpr NamedKey kNamedKeys[] = {
    {"enter", "\r"},         {"return", "\r"},        {"cr", "\r"},
    {"newline", "\n"},       {"lf", "\n"},            {"tab", "\t"},
    {"esc", "\x1b"},         {"escape", "\x1b"},      {"backspace", "\x7f"},
    {"bs", "\x7f"},          {"space", " "},           {"up", "\x1b[A"},
    {"down", "\x1b[B"},      {"right", "\x1b[C"},     {"left", "\x1b[D"},
    {"home", "\x1b[H"},      {"end", "\x1b[F"},       {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},     {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},   {"del", "\x1b[3~"},      {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<char> ctrl_byte(std::string_view rest) {
  // Spelled out because parse_key_name trims its input, so a blank typed after the prefix would
  // not arrive here.
  if (rest == "space") return '\0';
  std::size_t n;
  auto cp = platform::decode_utf8(rest, &n);
  if (!cp || n != rest.size()) return std::nullopt;
  char32_t c = *cp;
  // Keeping the low five bits maps both cases alike: `c` is 0x63 and `C` is 0x43, and both give
  // 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<char>(c & 0x1F);
  switch (c) {
    case '@': return '\0';
    case '[': return '\x1b';
    case '\\': return '\x1c';
    case ']': return '\x1d';
    case '^': return '\x1e';
    case '_': return '\x1f';
    case '?': return '\x7f';
    default: return std::nullopt;
  }
}

std::optional<std::string> parse_key_name(std::string_view name) {
  std::string_view trimmed = platform::trim_unicode_space(name);
  std::string lower = ascii_lower(trimmed);
  if (!lower.empty()) {
    for (const NamedKey& key : kNamedKeys) {
      if (key.name == lower) return std::string(key.bytes);
    }
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (lower.starts_with(prefix)) {
      auto byte = ctrl_byte(std::string_view(lower).substr(prefix.size()));
      // The prefix settles the matter: `ctrl+enter` is more than one character after the prefix,
      // so it gives nothing and does not go on to the literal case.
      if (!byte) return std::nullopt;
      return std::string(1, *byte);
    }
  }
  std::size_t n;
  if (platform::decode_utf8(trimmed, &n) && n == trimmed.size()) return std::string(trimmed);
  return std::nullopt;
}

}  // namespace qev::term
