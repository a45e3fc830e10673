/*
 * Checks sha256 against known digests by turning each result into lowercase hexadecimal and
 * comparing it as text.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qev::platform {
namespace {

std::string hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    // The high half goes first, matching the expected strings: 0xba becomes "ba".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The FIPS 180-2 examples and the padding edges around one 64-byte block.
TEST(Sha256, KnownDigests) {
  // Padding adds one marker byte and an 8-byte length: 55 bytes just fill a block (55 + 1 + 8 =
  // 64), 56 spill into a second. The last input needs its explicit length, or it would end at its
  // zero byte.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& [input, want] : cases) {
    // Prints the size only, since one input is a million bytes long.
    EXPECT_EQ(hex(sha256(input)), want) << input.size() << " bytes";
  }
}

}  // namespace
}  // namespace qev::platform
