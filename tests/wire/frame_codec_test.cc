/*
 * Tests the framing of envelopes on a byte stream: four length bytes, high byte first, then a JSON
 * body of at most 16 MiB. In-memory readers and writers stand for the stream, and their limits on
 * bytes per read or in total produce short reads, truncation and write failures. Reading goes from
 * the header to the body and then to decode_body, whose rules for a valid envelope are also tested
 * directly. Writing is checked for exact bytes, for flushes, and for leaving the stream untouched
 * when an envelope is refused.
 */
#include "wire/frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev::wire {
namespace {

// Each cast keeps the low eight bits of the shifted value, so 85 gives 00 00 00 55. Lengths must
// fit in 32 bits, as higher bits are lost.
std::string header(size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame_of(std::string_view body) { return header(body.size()) + std::string(body); }

// A body of exactly `size` bytes: an envelope whose payload is a padded string.
std::string body_of_size(size_t size) {
  // Head and tail take 46 and 2 bytes, so size must be at least 48; a smaller one would wrap the
  // unsigned subtraction below.
  std::string head = R"({"protocol_version":1,"kind":"pad","payload":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(FrameCodec, ReadsFramesAtTheLimitsOfTheLength) {
  {  // length 0: consumed, then refused as not JSON
    // The four bytes left over show that an empty body still consumes its header and nothing of
    // what follows.
    StringReader in(header(0) + "rest");
    auto r = read_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidData);
    EXPECT_EQ(in.remaining(), 4u);
  }
  {  // exactly 16 MiB: read in full
    // The second argument caps each read at 1 MiB, so the body has to be gathered from several
    // reads.
    StringReader in(frame_of(body_of_size(MAX_FRAME_LEN)), 1 << 20);
    auto r = read_frame(in);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, "pad");
    EXPECT_EQ(in.remaining(), 0u);
  }
  {  // 16 MiB + 1: refused after the 4 header bytes, body unread
    StringReader in(header(MAX_FRAME_LEN + 1) + "{}");
    auto r = read_frame(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidData);
    EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
    EXPECT_EQ(in.remaining(), 2u);
  }
  {  // the largest announced length is refused the same way, nothing allocated
    // No body follows the header, so a reader that tried to fetch one before checking the length
    // would report an unexpected end instead.
    StringReader in(header(0xffffffff));
    EXPECT_EQ(read_frame(in).error().message, "frame too large: 4294967295 bytes");
  }
}

// Counts the reads that reach the stream underneath.
class CountingReader final : public Reader {
 public:
  // Keeps a reference, so the wrapped reader must outlive this object.
  explicit CountingReader(Reader& in) : in_(in) {}
  std::expected<size_t, IoError> read(std::span<char> buf) override {
    ++reads;
    return in_.read(buf);
  }
  int reads = 0;

 private:
  Reader& in_;
};

TEST(FrameCodec, BufferedReaderKeepsFramesWholeAndInOrder) {
  // Mixes small frames with bodies larger than and equal to the 65536-byte buffer, so frames both
  // share a buffer fill and outgrow it.
  const std::vector<size_t> sizes = {60, 61, 200000, 62, 65536, 63};
  std::string stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string body = body_of_size(sizes[i]);
    // The new kind must also be three characters long, or the body would no longer have the size
    // asked for. This holds while the index is a single digit.
    body.replace(body.find("pad"), 3, "p" + std::to_string(i) + "d");
    stream += frame_of(body);
  }
  // The steps run from one byte per read to no cap, so headers and bodies get split at many
  // different points.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, SIZE_MAX}) {
    StringReader raw(stream, step);
    CountingReader counted(raw);
    BufferedReader in(counted, 65536);
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto r = read_frame(in);
      ASSERT_TRUE(r) << "step " << step << " frame " << i << ": " << r.error().message;
      EXPECT_EQ(r->kind, "p" + std::to_string(i) + "d") << step;
      // 48 bytes of each body are envelope text; the rest is the padded string.
      EXPECT_EQ(r->payload.get_ref<const std::string&>().size(), sizes[i] - 48) << step;
    }
    auto end = read_frame(in);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoError::Kind::kUnexpectedEof) << step;
    if (step == SIZE_MAX) {
      // One read for the first small frame (it brings the next ones along),
      // far fewer than the two per frame an unbuffered reader makes.
      StringReader again(frame_of(body_of_size(60)) + frame_of(body_of_size(61)));
      // Both frames together are 64 + 65 = 129 bytes, and the second must come from what the first
      // read already buffered.
      CountingReader n(again);
      BufferedReader one(n);
      ASSERT_TRUE(read_frame(one));
      ASSERT_TRUE(read_frame(one));
      EXPECT_EQ(n.reads, 1);
    }
  }
}

TEST(FrameCodec, TruncatedStreamsEndWithUnexpectedEof) {
  std::string whole = frame_of(R"({"protocol_version":1,"kind":"x","payload":null})");
  // Cuts 0 to 3 end inside the header, 4 right after it, and the others inside the body. Even an
  // empty stream counts as an unexpected end, so callers can't tell a close between frames from a
  // broken frame by this kind.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{10}, whole.size() - 1}) {
    StringReader in(whole.substr(0, cut), 1);
    auto r = read_frame(in);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind, IoError::Kind::kUnexpectedEof) << cut;
  }
  StringReader in(whole, 1);  // byte by byte is fine
  EXPECT_TRUE(read_frame(in));
}

TEST(FrameCodec, BodyMustBeOneEnvelope) {
  struct Case {
    std::string body;
    bool ok;
    // An empty text leaves the message unchecked, but a refusal must still have the kind
    // kInvalidData.
    std::string error;  // checked when not empty
  } cases[] = {
      {R"({"protocol_version":1,"kind":"x","payload":{}} )" "\n\t\r", true, ""},
      {R"({"protocol_version":1,"kind":"x"} x)", false, ""},
      {R"({"protocol_version":1,"kind":"x"}{})", false, ""},
      {"\xEF\xBB\xBF" R"({"protocol_version":1,"kind":"x"})", false, ""},
      {R"({"protocol_version":1,"payload":1})", false, "missing field `kind`"},
      {R"({"kind":"x"})", false, "missing field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"x","kind":"y"})", false, "duplicate field `kind`"},
      {R"({"protocol_version":1,"kind":"x","extra":[1,{"a":2}]})", true, ""},
      {R"({"protocol_version":-1,"kind":"x"})", false, "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1.5,"kind":"x"})", false, "invalid type: floating point `1.5`, expected u32"},
      {R"({"protocol_version":4294967296,"kind":"x"})", false, "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":"1","kind":"x"})", false, R"(invalid type: string "1", expected u32)"},
      {R"({"protocol_version":0,"kind":"x"})", true, ""},
      {R"({"protocol_version":4294967295,"kind":"x"})", true, ""},
      {R"({"protocol_version":1,"kind":7})", false, "invalid type: integer `7`, expected a string"},
      {R"("hello")", false, R"(invalid type: string "hello", expected struct Envelope)"},
      {R"([1,"x"])", true, ""},
      {R"([1])", false, "invalid length 1, expected struct Envelope with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = decode_body(c.body);
    // The rows allow trailing white space, unknown keys and a missing payload, but no second
    // value, byte order mark or repeated top-level key. An array is read by position: [1,"x"]
    // lacks just the payload and passes, while [1] has no kind.
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidData);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().message, c.error) << c.body;
      }
    }
  }
}

TEST(FrameCodec, MissingPayloadIsNullAndWrittenAsNull) {
  auto e = decode_body(R"({"kind":"x","protocol_version":3})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.is_null());
  EXPECT_EQ(e->protocol_version, 3u);
  // The input has kind first, yet the output starts with protocol_version: encoding uses a fixed
  // key order, not the order received.
  EXPECT_EQ(encode_body(*e).value(), R"({"protocol_version":3,"kind":"x","payload":null})");
}

TEST(FrameCodec, PayloadDepthLimit) {
  auto body = [](int levels) {
    return R"({"protocol_version":1,"kind":"x","payload":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // The envelope object counts as one level, so 126 arrays reach the limit of 127 and one more
  // exceeds it.
  EXPECT_TRUE(decode_body(body(126)));  // 127 levels with the envelope
  auto deep = decode_body(body(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, IoError::Kind::kInvalidData);
}

TEST(FrameCodec, RepeatedKeyInsidePayloadKeepsLastValue) {
  auto e = decode_body(R"({"protocol_version":1,"kind":"kill","payload":{"session_id":1,"x":0,"session_id":2}})");
  ASSERT_TRUE(e);
  // The last value wins but keeps the place of the first occurrence, so session_id still comes
  // before x. Repeated keys of the envelope itself are refused instead.
  EXPECT_EQ(e->payload.dump(), R"({"session_id":2,"x":0})");
}

TEST(FrameCodec, WritesTheClientHelloAsExactly89Bytes) {
  StringWriter out;
  Envelope hello = make_envelope("hello", Json::parse(R"({"protocol_version":1,"role":"brain"})"));
  ASSERT_TRUE(write_frame(out, hello));
  std::string body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(body.size(), 85u);
  // The explicit length 4 is needed because the prefix starts with NUL bytes, which would
  // otherwise end the string at once. 0x55 is 85, and 4 + 85 gives the 89 bytes.
  EXPECT_EQ(out.data(), std::string("\x00\x00\x00\x55", 4) + body);
  EXPECT_EQ(out.flushes(), 1);
  StringReader in(out.data());
  auto back = read_frame(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_body(*back).value(), body);
}

TEST(FrameCodec, WritesUpTo16MiBAndNothingAbove) {
  std::string pad_head = R"({"protocol_version":1,"kind":"pad","payload":")";
  // The 2 stands for the closing quote and brace, so the encoded body comes out at exactly the
  // requested size.
  auto envelope_of_body = [&](size_t size) {
    return make_envelope("pad", Json(std::string(size - pad_head.size() - 2, 'x')));
  };
  StringWriter ok;
  ASSERT_TRUE(write_frame(ok, envelope_of_body(MAX_FRAME_LEN)));
  EXPECT_EQ(ok.data().size(), MAX_FRAME_LEN + 4);
  EXPECT_EQ(ok.data().substr(0, 4), header(MAX_FRAME_LEN));

  StringWriter refused;
  auto r = write_frame(refused, envelope_of_body(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidData);
  EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
  // Not even the header may go out: a peer that received it would wait for a body that does not
  // come.
  EXPECT_TRUE(refused.data().empty());
  EXPECT_EQ(refused.flushes(), 0);
}

TEST(FrameCodec, WriteFailuresArePassedOn) {
  StringWriter broken(6);  // fails after the header and two body bytes
  auto r = write_frame(broken, make_envelope("x", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::kOs);
  // The six bytes already accepted stay in the stream, so after such a failure it ends in a
  // partial frame.
  EXPECT_EQ(broken.data().size(), 6u);

  StringWriter invalid;  // a text that is not UTF-8 cannot be written
  auto bad = write_frame(invalid, make_envelope("x", Json(std::string("\xff"))));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::kInvalidData);
  // Encoding has to fail before the first write, so the stream still stands at a frame boundary.
  EXPECT_TRUE(invalid.data().empty());
}

TEST(FrameCodec, FramesFollowEachOtherDirectly) {
  StringWriter out;
  ASSERT_TRUE(write_frame(out, make_envelope("a", 1)));
  ASSERT_TRUE(write_frame(out, make_envelope("b", Json::parse(R"({"z":1,"a":[true,null]})"))));
  // Reads of at most three bytes don't line up with the four-byte headers, so a reader that lost
  // or over-read bytes would misplace the second frame.
  StringReader in(out.data(), 3);
  EXPECT_EQ(read_frame(in)->kind, "a");
  auto b = read_frame(in);
  ASSERT_TRUE(b);
  // Payload keys keep the order they were written in; z stays before a.
  EXPECT_EQ(b->payload.dump(), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(read_frame(in).error().kind, IoError::Kind::kUnexpectedEof);
}

// The routes to the same bytes must agree: write_frame with encode_frame for whole frames, and
// encode_body with a plain dump of to_json for bodies. Encoding copies also shows that
// copy_envelope keeps the null pid and the key order.
TEST(FrameCodec, EncodeFrameMatchesWriteFrameAndCopiesEncodeAlike) {
  Envelope e = make_envelope("spawned", Json::parse(R"({"session_id":4,"pid":null})"));
  Envelope copy = copy_envelope(e);
  StringWriter out;
  ASSERT_TRUE(write_frame(out, e));
  EXPECT_EQ(encode_frame(copy).value(), out.data());
  EXPECT_EQ(encode_body(e).value(), to_json(copy_envelope(e)).dump());
}

}  // namespace
}  // namespace qev::wire
