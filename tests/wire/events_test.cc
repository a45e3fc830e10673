/*
 * Pins the exact JSON of the event builders and the frames encoded directly from a chunk of bytes.
 * Encoded bodies are compared as text, so key order and the spelling of each kind count as much as
 * the values. For output and network stream data, the direct encoder's frame must equal the one
 * made by way of an envelope, and reading it back must return the ids and bytes. A chunk that
 * cannot fit in a frame has to give an error.
 */
#include "wire/events.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/base64.h"
#include "wire/frame_codec.h"

namespace qev::wire {
namespace {

// An envelope that cannot be encoded makes value() throw, which fails the test instead of yielding
// a text to compare.
std::string body(const Envelope& e) { return encode_body(e).value(); }

TEST(Events, BuildersWriteKindAndPayload) {
  struct Case {
    // Absent values take two forms: an op_id of nullopt drops its key, while a null remote_addr is
    // written as null. The by key appears for busy_controlled but not for the other two roles.
    Envelope envelope;
    std::string body;
  } cases[] = {
      {size_envelope(1, 24, 80),
       R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"rows":24,"cols":80}})"},
      {output_envelope(2, 7, "hi"),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":2,"seq":7,"data_b64":"aGk="}})"},
      {output_envelope(2, 8, ""),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":2,"seq":8,"data_b64":""}})"},
      {applied_envelope(3, 9, true),
       R"({"protocol_version":1,"kind":"applied","payload":{"session_id":3,"op_id":9,"applied_now":true}})"},
      {viewer_evicted_envelope(4),
       R"({"protocol_version":1,"kind":"viewer_evicted","payload":{"session_id":4}})"},
      {displaced_envelope(5, "ops"),
       R"({"protocol_version":1,"kind":"displaced","payload":{"session_id":5,"by":"ops"}})"},
      {subscribed_envelope(6, SubscribeOutcome::busy_controlled("ops")),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":6,"role":"busy_controlled","by":"ops"}})"},
      {subscribed_envelope(6, SubscribeOutcome::controller()),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":6,"role":"controller"}})"},
      {subscribed_envelope(6, SubscribeOutcome::took_control()),
       R"({"protocol_version":1,"kind":"subscribed","payload":{"session_id":6,"role":"took_control"}})"},
      {endpoint_injected_envelope("wall-b", false),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"wall-b","delivered":false}})"},
      {net_dialed_envelope(1, "ab", std::nullopt, true, nullptr),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null}})"},
      {net_dialed_envelope(1, "ab", 4, false, Json::parse(R"({"id":"ab","addrs":[{"Relay":"https://r/"}]})")),
       R"({"protocol_version":1,"kind":"net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","op_id":4,"applied_now":false,"remote_addr":{"id":"ab","addrs":[{"Relay":"https://r/"}]}}})"},
      {net_stream_data_envelope(3, 0, std::string("\x00\xff", 2)),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":0,"data_b64":"AP8="}})"},
      {net_stream_eof_envelope(3, 1),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":3,"next_seq":1}})"},
      {net_presence_envelope(NetPresenceEvent{2, "disconnected", 1, "ab"}),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":2,"kind":"disconnected","conn_id":1,"remote_id_hex":"ab"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.envelope.protocol_version, PROTOCOL_VERSION);
    // Worked example for the bytes 00 ff: their 16 bits, filled up with zeros, split into 0, 15
    // and 60, giving A, P and 8, and one = completes the group.
    EXPECT_EQ(body(c.envelope), c.body);
  }
}

TEST(Events, DirectChunkFramesMatchTheGeneralEncoder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string big;
  while (big.size() < 8192) big += all;
  // 8192 bytes are 32 copies of the 256 values.
  big.resize(8192);
  struct Case {
    std::uint64_t session, seq;
    // The lengths 0, 1, 2, 256 and 8192 leave remainders 0, 1, 2, 1 and 2 when divided by three,
    // so base64 endings with no, two and one padding sign all occur.
    std::string bytes;
  } cases[] = {
      {1, 0, ""},
      {0, 0, "a"},
      {18446744073709551615u, 18446744073709551615u, "ab"},
      {42, 12345, all},
      {7, 99, big},
  };
  for (const auto& c : cases) {
    auto direct = encode_output_frame(c.session, c.seq, c.bytes);
    ASSERT_TRUE(direct);
    // The length prefix is part of this comparison, so a miscounted body size fails here even if
    // the JSON is right.
    EXPECT_EQ(*direct, encode_frame(output_envelope(c.session, c.seq, c.bytes)).value());
    StringReader in(*direct);
    auto back = read_frame(in);
    ASSERT_TRUE(back);
    // The payload is moved out, so back->payload must not be relied on after this.
    auto ev = from_json<OutputEvent>(std::move(back->payload)).value();
    EXPECT_EQ(ev.session_id, c.session);
    EXPECT_EQ(ev.seq, c.seq);
    EXPECT_EQ(base64_decode(ev.data_b64).value(), c.bytes);

    // The session number doubles as the stream id, which takes this encoder through the largest
    // 64-bit value too.
    auto stream = encode_net_stream_data_frame(c.session, c.seq, c.bytes);
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, encode_frame(net_stream_data_envelope(c.session, c.seq, c.bytes)).value());
    StringReader stream_in(*stream);
    auto data = from_json<NetStreamData>(std::move(read_frame(stream_in).value().payload)).value();
    EXPECT_EQ(data.stream_id, c.session);
    EXPECT_EQ(data.seq, c.seq);
    EXPECT_EQ(base64_decode(data.data_b64).value(), c.bytes);
  }
}

TEST(Events, DirectChunkFramesRefuseAChunkTooLargeForAFrame) {
  // 12582912 bytes become 16777216 base64 characters. That alone fills the limit, so the JSON
  // around them pushes the body over it.
  const std::string too_big(MAX_FRAME_LEN / 4 * 3, 'x');
  for (auto r : {encode_output_frame(1, 1, too_big), encode_net_stream_data_frame(1, 1, too_big)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidData);
    // The size is left out because the two bodies differ in length through their kinds and key
    // names.
    EXPECT_TRUE(r.error().message.starts_with("frame too large: "));
  }
}

}  // namespace
}  // namespace qev::wire
