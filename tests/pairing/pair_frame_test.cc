/*
 * Checks the pairing frames at two levels. Bodies put together byte by byte go through the decoder
 * and are compared with exact error texts or field values, and the encoders are compared with
 * fixed layouts. Further down, length-prefixed frames cross a real QUIC stream between two
 * loopback endpoints, where the prefix and cut-off streams are tested. The small byte helpers at
 * the top build the input of both parts.
 */
#include "pairing/pair_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/endpoint_helpers.h"
#include "net/net_test_util.h"
#include "platform/big_endian.h"
#include "platform/log.h"

namespace qev::pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, so a body reads as its fields from left to right.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be32(std::uint32_t v) {
  auto b = platform::be32(v);
  return Bytes(b.begin(), b.end());
}
Bytes be64(std::uint64_t v) {
  auto b = platform::be64(v);
  return Bytes(b.begin(), b.end());
}
// A text field is a 4-byte big-endian length and then the bytes: "lab" becomes 00 00 00 03 6C 61
// 62. The bytes are not checked, so invalid UTF-8 can be put in.
Bytes text(std::string_view s) { return cat({be32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// A well-formed address record with a 64-digit key, which the decoder must accept and keep.
const std::string kAddress = R"({"id":")" + std::string(64, 'a') + R"(","addrs":[{"Ip":"127.0.0.1:9"}]})";

// Returns the error text, or "decoded" and the kind when the body was accepted, so a case that
// wrongly succeeds fails with a readable message. It also checks that the error counts as a
// protocol error, not a transport one.
std::string decode_error(const Bytes& body) {
  auto f = decode_pair_frame(body);
  if (f) return "decoded " + std::string(kind_name(*f));
  EXPECT_EQ(f.error().kind, CeremonyError::Kind::kProtocol);
  return f.error().text;
}

// Each case breaks one thing and keeps the fields before it valid, so the text shows how far the
// decoder came. A field length over the limit is refused before the missing bytes are noticed:
// 65537 is out of range, while 5 with two bytes left is truncated. The invalid texts include an
// overlong zero (C0 80) and a surrogate (ED A0 80), which UTF-8 forbids.
TEST(PairFrame, MalformedBodiesGiveTheirTexts) {
  // A Seed up to its member count of 1: tag, 20 seed bytes, epoch and count, 33 bytes in all. What
  // a case appends is read as the first member's fields.
  Bytes member_prefix = cat({Bytes{7}, zeros(20), be64(1), be32(1)});
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"tag 8", {0x08}, "unknown frame tag 8"},
      {"tag 255", {0xFF}, "unknown frame tag 255"},
      {"abort without fields", {0x00}, "frame truncated"},
      {"field of 65537 bytes", cat({Bytes{3}, be32(65537)}), "field length out of range"},
      {"field longer than the body", cat({Bytes{3}, be32(5), Bytes{1, 2}}), "frame truncated"},
      {"seed plus one byte", cat({Bytes{7}, zeros(20), be64(1), Bytes{0}}), "frame truncated"},
      {"huge member count", cat({Bytes{7}, zeros(20), be64(1), be32(0xFFFFFFFF)}), "frame truncated"},
      {"hello with label only", cat({Bytes{1}, text("lab"), be64(1), text("box")}), "frame truncated"},
      {"hello subnet", cat({Bytes{1}, text("\xff"), be64(1)}), "subnet name not utf-8"},
      {"hello label", cat({Bytes{1}, text("lab"), be64(1), text("\xc0\x80"), text("id")}), "intro label not utf-8"},
      {"hello machine id", cat({Bytes{1}, text("lab"), be64(1), text("box"), text("\xed\xa0\x80")}),
       "intro machine id not utf-8"},
      {"roster pubkey", cat({member_prefix, text("\xff")}), "roster pubkey not utf-8"},
      {"roster label", cat({member_prefix, text("k"), text("\xff")}), "roster label not utf-8"},
      {"roster machine_id", cat({member_prefix, text("k"), text("l"), text("\xff")}), "roster machine_id not utf-8"},
      {"roster address", cat({member_prefix, text("k"), text("l"), text("m"), text("{nope")}), "roster address not json"},
      {"roster address two texts", cat({member_prefix, text("k"), text("l"), text("m"), text("1 2")}),
       "roster address not json"},
      {"roster last_seen", cat({member_prefix, text("k"), text("l"), text("m"), text(""), text("\xff")}),
       "roster last_seen not utf-8"},
      {"tombstone pubkey", cat({Bytes{7}, zeros(20), be64(1), be32(0), be32(1), text("\xff")}),
       "tombstone pubkey not utf-8"},
      {"tombstone stamp", cat({Bytes{7}, zeros(20), be64(1), be32(0), be32(1), text("k"), text("\xff")}),
       "tombstone stamp not utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.body), c.error) << c.name;
}

TEST(PairFrame, DecodesEveryKindWithOptionalTailsAndIgnoresTrailingBytes) {
  // Hello without and with an intro.
  auto hello = decode_pair_frame(cat({Bytes{1}, text("lab"), be64(9)}));
  ASSERT_TRUE(hello);
  // The body ends after the step, which is valid: the intro is an optional tail, but once begun it
  // needs both of its texts.
  EXPECT_EQ(std::get<HelloFrame>(*hello).subnet, "lab");
  EXPECT_EQ(std::get<HelloFrame>(*hello).step, 9u);
  EXPECT_FALSE(std::get<HelloFrame>(*hello).intro);
  // An empty subnet name and step 0 pass the decoder, which checks the form and not the meaning.
  hello = decode_pair_frame(cat({Bytes{1}, text(""), be64(0), text("box"), text("mid")}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<HelloFrame>(*hello).intro, (Intro{"box", "mid"}));

  // Announce with three extra bytes.
  auto announce = decode_pair_frame(cat({Bytes{2}, be64(77), Bytes{1, 2, 3}}));
  // The extra bytes are skipped, so a sender may append fields without breaking this reader.
  ASSERT_TRUE(announce);
  EXPECT_EQ(std::get<AnnounceFrame>(*announce).value, 77u);

  // Done: any non-zero byte is accepted.
  auto done = decode_pair_frame(Bytes{6, 2});
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::get<DoneFrame>(*done).accepted);
  EXPECT_FALSE(std::get<DoneFrame>(*decode_pair_frame(Bytes{6, 0})).accepted);

  // Seed of exactly 29 bytes: no roster.
  Bytes seed_bytes(20);
  // Bytes 1 to 20, all different, so a shifted or reordered copy would not compare equal.
  for (int i = 0; i < 20; ++i) seed_bytes[i] = static_cast<std::uint8_t>(i + 1);
  auto seed = decode_pair_frame(cat({Bytes{7}, seed_bytes, be64(4)}));
  ASSERT_TRUE(seed);
  auto& s = std::get<SeedFrame>(*seed);
  // The 29 bytes are the tag, 20 seed bytes and the 8-byte epoch; both lists are then left empty.
  EXPECT_TRUE(std::equal(seed_bytes.begin(), seed_bytes.end(), s.seed.data()));
  EXPECT_EQ(s.epoch, 4u);
  EXPECT_TRUE(s.members.empty());
  EXPECT_TRUE(s.tombstones.empty());

  // A roster with a member without an address, one with, and a tombstone.
  auto roster = decode_pair_frame(cat({Bytes{7}, seed_bytes, be64(4), be32(2),
                                       text("aa"), text("box"), text("m1"), text(""), text("100"), be64(5),
                                       text("bb"), text(""), text("m2"), text(kAddress), text("200"),
                                       be64(6), be32(1), text("cc"), text("stamp")}));
  ASSERT_TRUE(roster) << roster.error().text;
  auto& r = std::get<SeedFrame>(*roster);
  ASSERT_EQ(r.members.size(), 2u);
  // An address field of zero length decodes to no address. The subnet is not part of the frame, so
  // it stays empty for the receiver to fill in.
  EXPECT_EQ(r.members[0], (store::RosterEntry{"aa", "", "box", "m1", std::nullopt, "100", 5}));
  EXPECT_EQ(r.members[1].address, store::Json::parse(kAddress));
  EXPECT_EQ(r.members[1].subnet, "");
  ASSERT_EQ(r.tombstones.size(), 1u);
  EXPECT_EQ(r.tombstones[0], (store::Tombstone{"cc", "", "stamp"}));

  // A field of 0 bytes is an empty text.
  auto spake1 = decode_pair_frame(cat({Bytes{3}, be32(0)}));
  ASSERT_TRUE(spake1);
  EXPECT_TRUE(std::get<Spake1Frame>(*spake1).msg.empty());
}

// A member's address is taken in only as an address record of bounded
// size: other JSON costs that member alone (the roster keeps addresses as
// they came, and cannot read back one nested deeper than it reads), and
// keys come in lower case.
TEST(PairFrame, SeedMembersWithoutAnAddressRecordAreLeftOut) {
  // The same key in both cases: the upper one is sent and the lower one expected back.
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  Bytes seed_prefix = cat({Bytes{7}, zeros(20), be64(4)});
  // Builds one member in wire order: key, label, machine id, address, last seen and epoch.
  auto member = [](std::string_view key, std::string_view address) {
    return cat({text(key), text("box"), text("mid"), text(address), text("1"), be64(1)});
  };
  // Two arrays nested 200 and 30000 deep, a record whose id is no key, and one with a transport of
  // another kind. All four are valid JSON, so they pass the parser's syntax and fail only as
  // addresses.
  const std::vector<std::string> refused = {
      std::string(200, '[') + std::string(200, ']'),
      std::string(30000, '[') + std::string(30000, ']'),
      R"({"id":"x","addrs":[]})",
      R"({"id":")" + lower + R"(","addrs":[{"Custom":{"id":1,"data":"00"}}]})",
  };
  for (const auto& address : refused) {
    // The refused member stands between two good ones and is followed by a tombstone, which shows
    // that reading goes on at the right place after it.
    Bytes body = cat({seed_prefix, be32(3), member(upper, ""), member("bb", address), member("cc", kAddress),
                      be32(1), text(upper), text("stamp")});
    // The body must fit in a frame, so that the refusal is about the address and not the size.
    ASSERT_LE(body.size(), kMaxFrameBody);
    ::testing::internal::CaptureStderr();
    auto frame = decode_pair_frame(body);
    // The refusal's trace line, out before the next test looks at
    // standard error.
    EXPECT_TRUE(platform::flush_trace(std::chrono::seconds(20)));
    std::string err = ::testing::internal::GetCapturedStderr();
    // Members are counted from 0, so the one with key "bb" is member 1.
    EXPECT_NE(err.find("PAIR_SEED: roster member 1 refused: "), std::string::npos) << err;
    EXPECT_EQ(err.find("[["), std::string::npos) << "the address is not quoted";
    ASSERT_TRUE(frame) << frame.error().text;
    auto& s = std::get<SeedFrame>(*frame);
    // The two good members remain, in their order, and the frame as a whole is accepted.
    ASSERT_EQ(s.members.size(), 2u) << address.substr(0, 40);
    EXPECT_EQ(s.members[0].pubkey_hex, lower);
    EXPECT_EQ(s.members[1].pubkey_hex, "cc");
    EXPECT_EQ(s.members[1].address, store::Json::parse(kAddress));
    ASSERT_EQ(s.tombstones.size(), 1u);
    EXPECT_EQ(s.tombstones[0].pubkey_hex, lower);
  }
}

TEST(PairFrame, EncodersWriteTheFixedLayouts) {
  // One tag byte, one code byte and an 8-byte value, 10 bytes in all.
  EXPECT_EQ(encode_abort(6, 0), (Bytes{0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 16 bytes: the tag, 4 + 3 for "lab" and 8 for the step. Without an intro nothing follows, not
  // even empty fields.
  EXPECT_EQ(encode_hello("lab", 1, std::nullopt),
            (Bytes{0x01, 0, 0, 0, 3, 0x6C, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(encode_hello("lab", 1, Intro{"b", "m"}),
            cat({Bytes{0x01}, text("lab"), be64(1), text("b"), text("m")}));
  Tag tag;
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(i);
  // The tag has a fixed size and goes without a length, unlike the Spake1 message below.
  EXPECT_EQ(encode_confirm(tag), cat({Bytes{5}, Bytes(tag.begin(), tag.end())}));
  EXPECT_EQ(encode_spake1(Bytes{9, 8}), (Bytes{3, 0, 0, 0, 2, 9, 8}));

  // Every kind survives its own encoding.
  SeedFrame seed;
  seed.epoch = 12;
  // The subnet is left empty because the frame does not carry it.
  seed.members.push_back({"k", "", "l", "m", store::Json::parse(kAddress), "5", 2});
  seed.tombstones.push_back({"t", "", "s"});
  std::vector<PairFrame> frames = {HelloFrame{"lab", 3, Intro{"x", "y"}}, AnnounceFrame{5}, Spake1Frame{{1, 2}},
                                   Spake2Frame{{3}, tag}, ConfirmFrame{tag}, DoneFrame{true}, seed,
                                   AbortFrame{2, 30}};
  for (const auto& f : frames) {
    auto back = decode_pair_frame(encode_pair_frame(f));
    ASSERT_TRUE(back) << kind_name(f);
    EXPECT_EQ(back->index(), f.index());
    // Compares bytes instead of fields: encoding the decoded frame again must give the same body,
    // so a field the decoder dropped or changed would show.
    EXPECT_EQ(encode_pair_frame(*back), encode_pair_frame(f)) << kind_name(f);
  }
}

// The names follow the variant's order, in which Abort is last although its tag byte on the wire
// is 0.
TEST(PairFrame, KindNamesFollowTheTypeOrder) {
  std::vector<PairFrame> frames = {HelloFrame{}, AnnounceFrame{}, Spake1Frame{}, Spake2Frame{},
                                   ConfirmFrame{}, DoneFrame{},   SeedFrame{},   AbortFrame{}};
  std::vector<std::string> names;
  for (const auto& f : frames) names.emplace_back(kind_name(f));
  EXPECT_EQ(names, (std::vector<std::string>{"Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed",
                                             "Abort"}));
}

// Whole frames on a QUIC stream between two endpoints on 127.0.0.1.
class PairStreamTest : public ::testing::Test {
 protected:
  PairStreamTest() {
    net::EndpointConfig accept;
    // The server has to offer the same protocol name that the client passes when it connects, or
    // the handshake fails.
    accept.alpns = {"qev-core/pair/0"};
    server = *net::Endpoint::bind(rt, net::testing::seed(1), net::testing::loopback(), accept);
    client = *net::Endpoint::bind(rt, net::testing::seed(2), net::testing::loopback());
  }

  // Sends `raw` from the client, finishes, and reads one frame on the server.
  std::expected<PairFrame, CeremonyError> deliver(Bytes raw) {
    // The endpoints and bytes come in as parameters, not captures: a coroutine keeps its
    // parameters in its own frame, while captures would live in the lambda object.
    return net::testing::run(rt, [](net::Endpoint& c, net::Endpoint& s,
                                    Bytes raw) -> net::Task<std::expected<PairFrame, CeremonyError>> {
      auto conn = co_await net::connect_alpn(c, net::endpoint_local_addr(s), "qev-core/pair/0");
      // Setup failures throw, so they cannot be mistaken for the frame error a test expects.
      if (!conn) throw std::runtime_error(conn.error().display());
      auto stream = co_await conn->open_bi();
      if (!stream) throw std::runtime_error(stream.error().text);
      // Written without adding a prefix, as each test supplies its own, right or wrong. The server
      // reads only after this returns, so the stream must take up to 65540 bytes unread.
      if (!co_await stream->send.write_all(raw)) throw std::runtime_error("write");
      (void)stream->send.finish();
      auto accepted = co_await s.accept();
      if (!accepted) throw std::runtime_error(accepted.error().text);
      auto in = co_await accepted->accept_bi();
      if (!in) throw std::runtime_error(in.error().text);
      // The stream was finished after the last byte, so a frame cut short ends in a read error
      // instead of waiting for more.
      co_return co_await read_pair_frame(in->recv);
    }(*client, *server, std::move(raw)));
  }

  // Declared first so that it is destroyed last, after both endpoints that use it.
  net::Runtime rt{2};
  std::shared_ptr<net::Endpoint> server;
  std::shared_ptr<net::Endpoint> client;
};

TEST_F(PairStreamTest, LengthPrefixLimitsAndShortStreams) {
  auto zero = deliver(be32(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), CeremonyError::protocol("frame length 0 out of range"));

  // Only 16 bytes follow, yet the error is about the range: the prefix is refused before any of
  // the body is read.
  auto big = deliver(cat({be32(65537), zeros(16)}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), CeremonyError::protocol("frame length 65537 out of range"));

  // 65536 is read whole: an Announce followed by padding.
  Bytes body = cat({Bytes{2}, be64(42)});
  // Nine bytes are the Announce and the other 65527 are padding, which the decoder skips.
  body.resize(65536, 0xAA);
  auto max = deliver(cat({be32(65536), body}));
  ASSERT_TRUE(max) << describe(max.error());
  EXPECT_EQ(std::get<AnnounceFrame>(*max).value, 42u);

  // Two of the four prefix bytes, so the stream ends within the length. This counts as a transport
  // error, since no complete frame came to be judged.
  auto short_len = deliver({0, 0});
  ASSERT_FALSE(short_len);
  EXPECT_EQ(short_len.error().kind, CeremonyError::Kind::kTransport);
  EXPECT_TRUE(short_len.error().text.starts_with("read len: ")) << short_len.error().text;

  // The prefix promises 10 bytes and two come, so the failure moves from the length to the body.
  auto short_body = deliver({0, 0, 0, 10, 0, 6});
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind, CeremonyError::Kind::kTransport);
  EXPECT_TRUE(short_body.error().text.starts_with("read body: ")) << short_body.error().text;

  // What write_pair_frame puts on the stream.
  auto wrote = net::testing::run(rt, [](net::Endpoint& c, net::Endpoint& s) -> net::Task<Bytes> {
    auto conn = co_await net::connect_alpn(c, net::endpoint_local_addr(s), "qev-core/pair/0");
    if (!conn) throw std::runtime_error(conn.error().display());
    auto stream = co_await conn->open_bi();
    if (!stream) throw std::runtime_error(stream.error().text);
    auto body = encode_abort(6, 0);
    if (!co_await write_pair_frame(stream->send, body)) throw std::runtime_error("write");
    (void)stream->send.finish();
    auto accepted = co_await s.accept();
    auto in = co_await accepted->accept_bi();
    // The limit of 64 is well above the 14 bytes expected, so an overlong frame of moderate size
    // would show in the comparison.
    auto all = co_await in->recv.read_to_end(64);
    // A failed read becomes an empty list, which fails the comparison below.
    co_return all ? *all : Bytes{};
  }(*client, *server));
  // The 4-byte prefix counts the body alone: 0x0A for the 10 bytes of the Abort.
  EXPECT_EQ(wrote, (Bytes{0, 0, 0, 0x0A, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qev::pairing
