/*
 * Checks the quick decoder for envelope bodies against the general JSON reader. Two helpers turn
 * both results into text of one format, so a single comparison covers version, kind, payload and
 * payload type. A body must either give the same text on both routes or be declined by the quick
 * one. Declining is not an error: decode_body still has to answer as the general reader does. The
 * tests use a table of body shapes, long strings with one odd byte, and a payload with many keys.
 */
#include "wire/canonical_body.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/frame_codec.h"

namespace qev::wire {
namespace {

// The general reader's result, as text: the envelope or the error.
std::string general(std::string_view body) {
  // These options are part of the reference: under a different depth limit or rule for repeated
  // top-level keys, this reader could disagree with decode_body, which is compared with it below.
  auto json = parse_json(body, {.max_depth = 127, .refuse_repeated_top_keys = true});
  if (!json) return "error: " + json.error();
  auto e = from_json<Envelope>(std::move(*json));
  if (!e) return "error: " + e.error();
  return std::to_string(e->protocol_version) + " " + e->kind + " " + e->payload.dump() + " " +
         std::to_string(static_cast<int>(e->payload.type()));
}

std::string fast(std::string_view body) {
  auto e = decode_canonical_body(body);
  // No decoded body can look like this, because its text starts with the digits of the version.
  if (!e) return "fallback";
  // Must keep the format of general(). The type number separates payloads that dump alike, such as
  // a signed and an unsigned 1, but says nothing about values nested inside.
  return std::to_string(e->protocol_version) + " " + e->kind + " " + e->payload.dump() + " " +
         std::to_string(static_cast<int>(e->payload.type()));
}

TEST(CanonicalBody, AgreesWithTheGeneralReaderOrStepsAside) {
  struct Case {
    std::string body;
    // False rows include valid JSON that the quick decoder leaves alone, such as 1.5 or a space
    // before a colon. Version 4294967295 stays fast, while 4294967296, one past 32 bits, does not.
    bool fast;
  } cases[] = {
      {R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"aGk="}})", true},
      {R"({"protocol_version":1,"kind":"x","payload":null})", true},
      {R"({"protocol_version":0,"kind":"x","payload":{}})", true},
      {R"({"protocol_version":4294967295,"kind":"x","payload":{"a":true,"b":false,"c":null,"d":18446744073709551615}})", true},
      {R"({"protocol_version":4294967296,"kind":"x","payload":null})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":18446744073709551616}})", false},
      {R"({"protocol_version":01,"kind":"x","payload":null})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":01}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1.5}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1e3}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":-1}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":"\n"}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":"é"}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"a":2}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":[1]}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":{"b":1}}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1}} )", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1}}x)", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1,}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a" :1}})", false},
      {R"({"protocol_version":1,"kind":"x","payload":"s"})", false},
      {R"({"kind":"x","protocol_version":1,"payload":null})", false},
      {R"({"protocol_version":1,"kind":"x"})", false},
      {R"({"protocol_version":1,"kind":"x","payload":null,"kind":"y"})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":"unterminated})", false},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":tru}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string f = fast(c.body);
    if (c.fast) {
      EXPECT_EQ(f, general(c.body));
    } else {
      EXPECT_EQ(f, "fallback");
    }
    // decode_body gives the general reader's answer either way.
    auto d = decode_body(c.body);
    // Failures are compared by message, so a declined body must end in the general reader's exact
    // error text.
    if (d) {
      EXPECT_EQ(std::to_string(d->protocol_version) + " " + d->kind + " " + d->payload.dump() + " " +
                    std::to_string(static_cast<int>(d->payload.type())),
                general(c.body));
    } else {
      EXPECT_EQ("error: " + d.error().message, general(c.body));
    }
  }
}

// Long strings are checked eight bytes at a time: one byte that needs the
// general reader, at any position and with any neighbours, still sends the
// body there.
TEST(CanonicalBody, OneUnusualByteInALongStringStepsAside) {
  // The range without the quote and the backslash leaves 93 characters that a JSON string may hold
  // unescaped.
  std::string printable;
  for (int c = 0x20; c <= 0x7e; ++c) {
    if (c != '"' && c != '\\') printable.push_back(static_cast<char>(c));
  }
  const std::string head = R"({"protocol_version":1,"kind":"x","payload":{"a":")";
  const std::string tail = R"("}})";
  EXPECT_EQ(fast(head + printable + tail), general(head + printable + tail));
  for (unsigned char odd : {0x00, 0x0a, 0x1f, 0x5c, 0x7f, 0x80, 0xc3, 0xff}) {
    // Forty positions put the byte at each offset within a group of eight five times.
    for (size_t at = 0; at < 40; ++at) {
      std::string text = printable.substr(0, 40);
      text[at] = static_cast<char>(odd);
      // Without the n, a backslash at position 39 would escape the closing quote and make the body
      // invalid for another reason.
      if (odd == 0x5c) text.insert(at + 1, "n");  // a valid escape
      SCOPED_TRACE(testing::Message() << "byte " << int{odd} << " at " << at);
      EXPECT_EQ(fast(head + text + tail), "fallback");
      std::string beside = printable.substr(0, 40);
      beside[at] = odd == 0x7f ? 0x7e : 0x20;  // the edges of the range stay fast
      EXPECT_EQ(fast(head + beside + tail), general(head + beside + tail));
    }
  }
}

TEST(CanonicalBody, ManyKeysGoTheGeneralWay) {
  std::string payload;
  // Builds k0 to k16, 17 distinct keys with plain integers, so that their number is what turns the
  // quick decoder away.
  for (int i = 0; i < 17; ++i) payload += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  std::string body = R"({"protocol_version":1,"kind":"x","payload":{)" + payload + "}}";
  EXPECT_EQ(fast(body), "fallback");
  EXPECT_TRUE(decode_body(body));
}

}  // namespace
}  // namespace qev::wire
