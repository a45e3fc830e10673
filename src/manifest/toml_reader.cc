// The one translation unit that compiles toml++'s implementation.
#define TOML_IMPLEMENTATION
#include "manifest/toml_reader.h"

namespace qev::manifest {

void toml_reader_fault() { throw TomlReaderFault(); }

namespace {

// The white-space classifier looks only at U+00A0-U+FEFF (anything else is
// "no" at once). Asking it about every one of those at compile time fails to
// compile if any of them would reach a hook; it answers "yes" for exactly
// the 20 characters toml++ counts as non-ASCII blanks.
consteval int non_ascii_blanks() {
  int yes = 0;
  for (char32_t c = 0xA0; c <= 0xFEFF; ++c) {
    if (toml::impl::is_non_ascii_horizontal_whitespace(c)) ++yes;
  }
  return yes;
}
static_assert(non_ascii_blanks() == 20);
static_assert(!toml::impl::is_whitespace(U'\u00E9'));

}  // namespace
}  // namespace qev::manifest
