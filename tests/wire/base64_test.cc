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
