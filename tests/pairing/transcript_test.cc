/*
 * Checks the bytes that two pairing sides hash and the SPAKE2 exchange whose key feeds the
 * confirmation tags. One fixed transcript feeds the layout, tag and exchange tests, giving the
 * identity strings for SPAKE2 and the input of each tag. The exchange tests play the responder by
 * hand: it answers the joiner's message, derives its key and tags both messages, and the joiner
 * then finishes against that message and tag. A wrong code and a malformed message both fail
 * there, but only the malformed one carries a detail. The last test fixes the scalars so that
 * messages and key can be compared with stored values.
 */
#include "pairing/transcript.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pairing/spake2.h"
#include "platform/hex.h"
#include "store/identity.h"

namespace qev::pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The secret is the byte n repeated 32 times, so the same n gives the same public key on each run.
// The stored tag values rely on that.
store::PublicIdentity key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(n);
  return store::public_identity(store::identity_from_secret(secret));
}

// The eight bytes of the announce value all differ, so a swapped byte order shows up in the layout
// checks. Changing a value here also changes the stored tags below.
PairingTranscript transcript() { return {"lab", 0x1122334455667788ULL, 56666667, key_of(1), key_of(2)}; }

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The responder's half, as a subnet member runs it.
struct Responder {
  // Side B also passes the initiator's identity first and its own second. Both ends must use this
  // one order, or their keys would differ even with the same code.
  Responder(const PairingTranscript& t, std::string_view code)
      : spake(Spake2::start(SpakeSide::kB, bytes(code), pairing_identity(t, PairingRole::kInitiator),
                            pairing_identity(t, PairingRole::kResponder))) {}
  Spake2 spake;
};

TEST(Transcript, IdentityAndTagInputLayouts) {
  auto t = transcript();
  auto id = pairing_identity(t, PairingRole::kInitiator);
  // Each field after the label has a 4-byte big-endian length: 4 + 9 for "initiator", 4 + 3 for
  // "lab", 4 + 8 for each number, 4 + 32 for each key. The responder key's length therefore starts
  // at 138 - 36 = 102.
  ASSERT_EQ(id.size(), 138u);  // 22 + 13 + 7 + 12 + 12 + 36 + 36
  EXPECT_EQ(std::string(id.begin(), id.begin() + 22), kIdentityLabel);
  EXPECT_EQ(Bytes(id.begin() + 22, id.begin() + 35),
            (Bytes{0, 0, 0, 9, 'i', 'n', 'i', 't', 'i', 'a', 't', 'o', 'r'}));
  EXPECT_EQ(Bytes(id.begin() + 35, id.begin() + 42), (Bytes{0, 0, 0, 3, 'l', 'a', 'b'}));
  EXPECT_EQ(Bytes(id.begin() + 42, id.begin() + 54), (Bytes{0, 0, 0, 8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(Bytes(id.begin() + 102, id.begin() + 106), (Bytes{0, 0, 0, 32}));
  EXPECT_TRUE(std::equal(id.begin() + 106, id.end(), t.responder_key.bytes().begin()));
  auto other = pairing_identity(t, PairingRole::kResponder);
  // "responder" has nine letters too, so the size stays the same and only the role's bytes differ.
  EXPECT_EQ(other.size(), 138u);
  EXPECT_NE(other, id);

  Bytes msg_a(33, 0xA1), msg_b(33, 0xB2);
  auto input = confirm_tag_input(t, PairingRole::kResponder, msg_a, msg_b);
  // Unlike in the identity, only the messages and the subnet carry a length here; the role, the
  // numbers and the keys do not. The second message starts at 36 + 37 + 4 = 77, and the responder
  // key at 197 - 32 = 165.
  ASSERT_EQ(input.size(), 197u);  // 27 + 9 + 37 + 37 + 7 + 8 + 8 + 32 + 32
  EXPECT_EQ(std::string(input.begin(), input.begin() + 27), kConfirmLabel);
  EXPECT_EQ(std::string(input.begin() + 27, input.begin() + 36), "responder");
  EXPECT_EQ(Bytes(input.begin() + 36, input.begin() + 40), (Bytes{0, 0, 0, 33}));
  EXPECT_EQ(input[40], 0xA1);  // the initiator's message first
  EXPECT_EQ(input[77], 0xB2);
  EXPECT_EQ(Bytes(input.begin() + 110, input.begin() + 117), (Bytes{0, 0, 0, 3, 'l', 'a', 'b'}));
  EXPECT_EQ(Bytes(input.begin() + 117, input.begin() + 125), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_TRUE(std::equal(input.begin() + 165, input.end(), t.responder_key.bytes().begin()));
}

// Both sides of a pairing compute these tags: their values never change.
TEST(Transcript, ConfirmTagsKeepTheirKnownValues) {
  const Bytes key(32, 0x5a), msg_a(33, 0xA1), msg_b(33, 0xB2);
  const auto t = transcript();
  EXPECT_EQ(platform::hex_lower(confirm_tag(t, key, PairingRole::kInitiator, msg_a, msg_b)),
            "63d686c16a08c82b735cad62819fe8eaa007454efd6dbb51c811e3424a8209ed");
  EXPECT_EQ(platform::hex_lower(confirm_tag(t, key, PairingRole::kResponder, msg_a, msg_b)),
            "9c74a1bee2f970b032fa19e8ae7e285bfe283b364169145f905ea9853afa7265");
}

TEST(Transcript, TagsBindRoleEveryTranscriptFieldAndBothMessages) {
  Bytes key(32, 7), msg_a(33, 1), msg_b(33, 2);
  auto base = transcript();
  auto tags = [&](const PairingTranscript& t, const Bytes& a, const Bytes& b) {
    return std::pair{confirm_tag(t, key, PairingRole::kInitiator, a, b), confirm_tag(t, key, PairingRole::kResponder, a, b)};
  };
  auto [init, resp] = tags(base, msg_a, msg_b);
  // Key and messages are the same for both tags, so the role alone separates them. Without it, one
  // side's tag could be sent back as the other's.
  EXPECT_NE(init, resp);

  struct Change {
    const char* name;
    // Takes references so that a row can alter one input. The loop hands it fresh copies, so
    // changes never add up across rows.
    std::function<void(PairingTranscript&, Bytes&, Bytes&)> apply;
  } changes[] = {
      {"subnet", [](auto& t, auto&, auto&) { t.subnet = "lac"; }},
      {"announce", [](auto& t, auto&, auto&) { t.announce ^= 1; }},
      {"step", [](auto& t, auto&, auto&) { t.step += 1; }},
      {"initiator key", [](auto& t, auto&, auto&) { t.initiator_key = key_of(3); }},
      {"responder key", [](auto& t, auto&, auto&) { t.responder_key = key_of(3); }},
      {"initiator message", [](auto&, auto& a, auto&) { a[5] ^= 1; }},
      {"responder message", [](auto&, auto&, auto& b) { b[32] ^= 1; }},
  };
  for (const auto& c : changes) {
    auto t = base;
    auto a = msg_a, b = msg_b;
    c.apply(t, a, b);
    auto [i2, r2] = tags(t, a, b);
    EXPECT_NE(i2, init) << c.name;
    EXPECT_NE(r2, resp) << c.name;
    EXPECT_FALSE(verify_confirm_tag(t, key, PairingRole::kResponder, a, b, resp)) << c.name;
  }
  EXPECT_TRUE(verify_confirm_tag(base, key, PairingRole::kResponder, msg_a, msg_b, resp));
  // The first and the last byte of the 32-byte tag: a comparison that stopped early would miss the
  // second.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}}) {
    Tag flipped = resp;
    flipped[at] ^= 0x80;
    EXPECT_FALSE(verify_confirm_tag(base, key, PairingRole::kResponder, msg_a, msg_b, flipped)) << at;
  }
}

// Runs the joining side against a responder holding `responder_code`.
std::expected<SpakeOutcome, SpakeFailure> exchange(std::string_view code, std::string_view responder_code,
                                                   SharedKey* responder_key = nullptr) {
  auto t = transcript();
  auto [state, msg_a] = spake_start(t, bytes(code));
  EXPECT_EQ(msg_a[0], kSpakeSideA);
  Responder b(t, responder_code);
  auto msg_b = b.spake.message();
  auto key = b.spake.finish(msg_a);
  // Holds for differing codes as well: SPAKE2 still gives the responder a key, just not the
  // joiner's. The mismatch shows only when the tag is checked.
  EXPECT_TRUE(key) << (key ? "" : key.error());
  Tag tag = confirm_tag(t, key->span(), PairingRole::kResponder, msg_a, msg_b);
  if (responder_key) *responder_key = *key;
  return spake_finish(std::move(state), msg_b, tag);
}

TEST(Spake, SameCodeAgreesOnTheKeyAndTheTags) {
  SharedKey theirs;
  auto outcome = exchange("7311-0042", "7311-0042", &theirs);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->key == theirs);
  // The outcome names the responder by the key in the joiner's own transcript.
  EXPECT_EQ(outcome->responder, transcript().responder_key);
  // An empty code is a password like any other.
  EXPECT_TRUE(exchange("", ""));
  EXPECT_FALSE(exchange("", "x"));
}

TEST(Spake, DifferentCodesFailTheTagWithoutADetail) {
  // The code is used byte for byte: letter case and a leading or trailing space count, and nothing
  // is trimmed.
  for (auto [mine, theirs] : {std::pair{"abc-123", "ABC-123"}, std::pair{"abc-123", " abc-123"},
                              std::pair{"abc-123", "abc-123 "}, std::pair{"abc-123", "abc-124"}}) {
    auto outcome = exchange(mine, theirs);
    ASSERT_FALSE(outcome) << mine << " / " << theirs;
    EXPECT_FALSE(outcome.error().detail);
  }
}

TEST(Spake, RefusedMessagesCarryADetail) {
  auto t = transcript();
  Responder b(t, "code");
  SpakeMessage good = b.spake.message();
  SpakeMessage wrong_side = good;
  wrong_side[0] = kSpakeSideA;
  SpakeMessage not_a_point{};  // y = p, a non-canonical encoding
  not_a_point[0] = kSpakeSideB;
  // Little-endian 2^255 - 19 in bytes 1 to 32: 0xED, thirty times 0xFF, then 0x7F. Byte 0 is the
  // side marker.
  not_a_point[1] = 0xED;
  std::fill(not_a_point.begin() + 2, not_a_point.end() - 1, 0xFF);
  not_a_point[32] = 0x7F;
  // A validly encoded point that must still be refused: multiplied by any scalar it stays the
  // identity, so it would add nothing secret to the key.
  SpakeMessage small_order{};  // the identity point: 01 00 .. 00
  small_order[0] = kSpakeSideB;
  small_order[1] = 1;
  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"short", Bytes(good.begin(), good.end() - 1)},
      {"long", [&] { Bytes m(good.begin(), good.end()); m.push_back(0); return m; }()},
      {"side A", Bytes(wrong_side.begin(), wrong_side.end())},
      {"not a point", Bytes(not_a_point.begin(), not_a_point.end())},
      {"small order", Bytes(small_order.begin(), small_order.end())},
  };
  for (const auto& c : cases) {
    // Finishing consumes the state, so each case starts a new one.
    auto [state, msg_a] = spake_start(t, bytes("code"));
    auto outcome = spake_finish(std::move(state), c.msg, Tag{});
    ASSERT_FALSE(outcome) << c.name;
    // The detail shows that the message itself was refused; a mere tag mismatch would leave it
    // empty.
    ASSERT_TRUE(outcome.error().detail) << c.name;
    EXPECT_FALSE(outcome.error().detail->empty()) << c.name;
  }
}

// However finish ends, the state keeps no secret scalar behind it.
TEST(Spake, FinishWipesTheScalarsWhateverItAnswers) {
  auto t = transcript();
  Responder b(t, "code");
  SpakeMessage good = b.spake.message();
  SpakeMessage wrong_side = good;
  wrong_side[0] = kSpakeSideA;
  SpakeMessage small_order{};  // the identity point
  small_order[0] = kSpakeSideB;
  small_order[1] = 1;
  struct Case {
    const char* name;
    Bytes msg;
    // Whether finish yields a key for this message.
    bool keyed;
  } cases[] = {
      {"accepted", Bytes(good.begin(), good.end()), true},
      {"short", Bytes(good.begin(), good.end() - 1), false},
      {"side A", Bytes(wrong_side.begin(), wrong_side.end()), false},
      {"small order", Bytes(small_order.begin(), small_order.end()), false},
  };
  for (const auto& c : cases) {
    // Uses Spake2 directly, because the object must still be at hand after finish to ask whether
    // it holds a secret.
    auto a = Spake2::start(SpakeSide::kA, bytes("code"), pairing_identity(t, PairingRole::kInitiator),
                           pairing_identity(t, PairingRole::kResponder));
    EXPECT_TRUE(a.holds_secret()) << c.name;
    EXPECT_EQ(a.finish(c.msg).has_value(), c.keyed) << c.name;
    EXPECT_FALSE(a.holds_secret()) << c.name;
  }
}

// Pins the documented construction (constants, password map, key
// derivation), which the responder must reproduce exactly.
TEST(Spake, KnownAnswer) {
  // Fixed scalars make both messages, and so the key, repeatable.
  std::array<std::uint8_t, 32> x{}, y{};
  x[0] = 3;
  y[0] = 5;
  Bytes id_a{'A'}, id_b{'B'};
  auto a = Spake2::start_with_scalar(SpakeSide::kA, bytes("password"), id_a, id_b, x);
  auto b = Spake2::start_with_scalar(SpakeSide::kB, bytes("password"), id_a, id_b, y);
  auto hex = [](std::span<const std::uint8_t> v) { return platform::hex_lower(v); };
  auto msg_a = a.message();
  auto msg_b = b.message();
  auto ka = a.finish(msg_b);
  auto kb = b.finish(msg_a);
  ASSERT_TRUE(ka && kb);
  // Agreement is checked apart from the stored values: if only those fail, both sides still match
  // each other but the construction has changed.
  EXPECT_TRUE(*ka == *kb);
  // 33 bytes: the side marker, 0x41 here and 0x42 for side B, then the 32-byte point.
  EXPECT_EQ(hex(msg_a), "41099620c7e842e5d4f1f8dea6ad7a176338d382510ec15c3d7781f306060603d6");
  EXPECT_EQ(hex(msg_b), "4253ce854a3833f808ea3ef2674e987b2abaf01f90c5a2bfeb7915a544de7ceabd");
  EXPECT_EQ(hex(ka->span()), "49e2d1f5d9e0b3bdc182142913e9a4f7120e762aaa8572e395ee783d18011cc4");
}

}  // namespace
}  // namespace qev::pairing
