#include "wire/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qev::wire {
namespace {

TEST(Base64, EncodesWithCompletePadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.bytes;
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 7) {
    auto text = base64_encode(all.substr(0, n));
    EXPECT_EQ(text.size(), base64_encoded_size(n));
    EXPECT_EQ(base64_decode(text).value(), all.substr(0, n));
  }
}

// Long texts are decoded many symbols at a time: each of the 256 byte
// values, in each place of such a text, is taken or refused as one symbol
// by itself would be.
TEST(Base64, EveryByteInEveryPlaceOfALongText) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Long enough for blocks of 32 symbols, of 16 and single groups.
  std::string base(128, 'A');
  for (size_t i = 0; i < base.size(); ++i) base[i] = alphabet[(i * 7 + 3) % 64];
  // Six bits per symbol, most significant first.
  auto reference = [&](const std::string& text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
      acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    return out;
  };
  for (size_t at = 0; at < base.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      if (b == '=' && at + 2 >= base.size()) continue;  // padding: the table below
      std::string text = base;
      text[at] = static_cast<char>(b);
      auto r = base64_decode(text);
      if (alphabet.find(static_cast<char>(b)) != std::string::npos) {
        ASSERT_TRUE(r) << "byte " << b << " at " << at;
        ASSERT_EQ(*r, reference(text)) << "byte " << b << " at " << at;
      } else {
        ASSERT_FALSE(r) << "byte " << b << " at " << at;
        ASSERT_EQ(r.error(), "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(at) + ".");
      }
    }
  }
}

// And encoded many bytes at a time: each byte value in each place of a
// long input gives the symbols that six bits at a time give.
TEST(Base64, EncodesEveryByteInEveryPlaceOfALongInput) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const std::string& bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
      acc = (acc << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out.push_back(alphabet[(acc >> bits) & 63]);
      }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  std::string base(50, '\0');
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 37 + 11);
  for (size_t at = 0; at < base.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string bytes = base;
      bytes[at] = static_cast<char>(b);
      ASSERT_EQ(base64_encode(bytes), reference(bytes)) << "byte " << b << " at " << at;
    }
  }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"aGk", "Invalid padding"},                  // padding missing
      {"aGk==", "Invalid padding"},                // padding too long
      {"aG==a", "Invalid symbol 61, offset 2."},   // data after padding
      {"a===", "Invalid padding"},                 // one symbol cannot hold a byte
      {"====", "Invalid padding"},
      {"a", "Invalid input length: 1"},
      {"aGl=", "Invalid last symbol 108, offset 2."},  // unused bits set
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"aG k", "Invalid symbol 32, offset 2."},    // white space
      {"aGk=\n", "Invalid symbol 10, offset 4."},
      {"aG-_", "Invalid symbol 45, offset 2."},    // URL-safe alphabet
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      // The same faults after whole groups, and in the last group of a long text.
      {"aGkhaGkhaG k", "Invalid symbol 32, offset 10."},
      {"aGkhaG==aGkh", "Invalid symbol 61, offset 6."},
      {"aGkhaGkhaGl=", "Invalid last symbol 108, offset 10."},
      {"aGkhaGkh=Gk=", "Invalid symbol 61, offset 8."},
      {"aGkhaGkha===", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qev::wire
