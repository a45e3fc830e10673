// The seed-proof messages and the roster-sync and seed-push bodies.
#include <gtest/gtest.h>

#include <chrono>

#include "nethost/proof_frame.h"
#include "nethost/roster_exchange.h"
#include "platform/log.h"

namespace qev::nethost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the high byte first, so u32(5) gives 0, 0, 0, 5. The casts keep the low eight bits of each
// shifted value.
Bytes u32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
// Has the length and alphabet of a 32-byte key in lower-case hex. It is also what 64 letters 'A'
// must become once lowered, which the address test relies on.
const std::string kKey(64, 'a');

// Joins parts in order and adds no lengths or separators, so a test can spell out a body that the
// encoder would not produce.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SeedProofMsg, RoundTripsAndFixedSizes) {
  std::vector<SeedProofMsg> msgs = {
      OfferMsg{Nonce{3}, {}},
      OfferMsg{Nonce{4}, {"a", "bb", "\xc3\xa9t\xc3\xa9"}},
      ProofsMsg{{}},
      ProofsMsg{{{7, Proof{1}}}},
      ProofsMsg{{{7, Proof{1}}, {6, Proof{2}}}},
      RawMsg{0, {9}},
      RawMsg{1, {8}},
  };
  // Comparing the whole variant also checks that each message comes back as the same kind, not
  // just with the same contents.
  for (const auto& m : msgs) {
    auto body = encode_seedproof_msg(m);
    auto back = decode_seedproof_msg(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  // An offer without names is 1 kind byte, a 32-byte nonce and a 4-byte name count: 37.
  EXPECT_EQ(encode_seedproof_msg(OfferMsg{}).size(), 37u);
  // Each proof entry takes 40 bytes, an 8-byte epoch and a 32-byte proof, so two entries give 1 +
  // 4 + 2 * 40 = 85.
  EXPECT_EQ(encode_seedproof_msg(ProofsMsg{{{1, Proof{}}, {2, Proof{}}}}).size(), 85u);
}

TEST(SeedProofMsg, MalformedBodiesDecodeToNothing) {
  const Bytes nonce(32, 1);
  struct Case {
    const char* what;
    Bytes body;
  };
  // Where a count or length is at fault, the other bytes are made to fit. Count 3 comes with its
  // full 120 bytes, so only the limit of two proofs can refuse it, and the 35-byte rest is one
  // short of nonce plus count. Length 0xffffffff would wrap a 32-bit sum of offset and length, so
  // a bounds check must not rely on one.
  const std::vector<Case> bad = {
      {"empty", {}},
      {"offer rest of 35 bytes", cat({{2}, Bytes(35, 0)})},
      {"offer name past the end", cat({{2}, nonce, u32(1), u32(5), {'a', 'b'}})},
      {"offer count past the end", cat({{2}, nonce, u32(2), u32(1), {'a'}})},
      {"offer trailing byte", cat({{2}, nonce, u32(1), u32(1), {'a'}, {0}})},
      {"offer name not UTF-8", cat({{2}, nonce, u32(1), u32(1), {0xff}})},
      {"offer huge length", cat({{2}, nonce, u32(1), u32(0xffffffff), {'a'}})},
      {"proofs count 3", cat({{3}, u32(3), Bytes(120, 0)})},
      {"proofs short entry", cat({{3}, u32(1), Bytes(39, 0)})},
      {"proofs trailing", cat({{3}, u32(1), Bytes(41, 0)})},
      {"proofs no count", {3, 0, 0}},
      {"kind 0 with 31", cat({{0}, Bytes(31, 0)})},
      {"kind 1 with 33", cat({{1}, Bytes(33, 0)})},
      {"kind 4", cat({{4}, Bytes(32, 0)})},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_seedproof_msg(c.body)) << c.what;
  // The accepted counterpart of the bad proof bodies: 0, 1 or 2 entries with exactly 40 bytes
  // each. With n = 2 both entries carry epoch 0, so the decoder does not refuse a repeated epoch.
  for (std::uint32_t n : {0u, 1u, 2u}) {
    EXPECT_TRUE(decode_seedproof_msg(cat({{3}, u32(n), Bytes(40 * n, 0)}))) << n;
  }
}

TEST(RosterSync, RoundTripsEntriesWithAndWithoutAddress) {
  RosterData data;
  data.entries.push_back({"aa", "lab", "box", "m1", std::nullopt, "100", 5});
  data.entries.push_back(
      {"bb", "lab", "", "", wire::Json::parse(R"({"id":")" + kKey + R"(","addrs":[{"Ip":"1.2.3.4:5"}]})"), "7", 0});
  data.tombstones.push_back({"cc", "lab", "99"});
  auto body = encode_roster_sync(data);
  auto back = decode_roster_sync(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // The body decoded a moment ago, so the added byte alone must cause the refusal.
  body.push_back(0);
  EXPECT_FALSE(decode_roster_sync(body)) << "a trailing byte refuses the body";
  // An address that is not JSON refuses the whole body.
  RosterData bad;
  bad.entries.push_back({"aa", "lab", "", "", std::nullopt, "", 0});
  auto raw = encode_roster_sync(bad);
  // The same entry written by hand, with an address of length 1 holding just an opening brace. The
  // raw body must still decode, which shows that the rest of the entry is acceptable.
  Bytes patched = cat({u32(1), u32(2), {'a', 'a'}, u32(3), {'l', 'a', 'b'}, u32(0), u32(0), u32(1), {'{'}, u32(0),
                       Bytes(8, 0), u32(0)});
  EXPECT_FALSE(decode_roster_sync(patched));
  EXPECT_TRUE(decode_roster_sync(raw));
}

// A text travels as its 4-byte length and then its bytes: "lab" becomes 0, 0, 0, 3, 'l', 'a', 'b',
// and an empty text is four zero bytes.
Bytes field(std::string_view text) {
  return cat({u32(static_cast<std::uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

// One roster-sync entry as it travels, its address text as given.
Bytes entry_bytes(std::string_view pubkey, std::string_view address) {
  return cat({field(pubkey), field("lab"), field(""), field(""), field(address), field("1"), Bytes(8, 0)});
}

// A received address is taken in only as what it is, an address record of
// bounded size: any other JSON costs its entry (the store would keep it
// as it came, and fail to read back one nested deeper than it reads), and
// keys come in lower case.
TEST(RosterSync, AddressesThatAreNoAddressRecordCostTheirEntry) {
  // deep(2) is "[[]]": well-formed JSON at any depth, so these cases are not refused for broken
  // syntax.
  auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string upper(64, 'A');
  const std::vector<std::string> refused = {
      deep(200),
      deep(30000),  // 60 KB: the frame still fits
      R"({"id":"x","addrs":[]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Relay":"https://r"}]})",
      R"({"id":")" + kKey + R"(","addrs":[{"Ip":")" + std::string(5000, '1') + R"("}]})",
  };
  for (const auto& address : refused) {
    // The bad entry sits between two good ones and before a tombstone. What follows it can only be
    // read correctly if the decoder still steps over the whole refused entry.
    Bytes body = cat({u32(3), entry_bytes(upper, ""), entry_bytes("bb", address), entry_bytes("cc", ""), u32(1),
                      field(upper), field("lab"), field("9")});
    ASSERT_LE(body.size(), 65536u);
    ::testing::internal::CaptureStderr();
    auto got = decode_roster_sync(body);
    // The refusal's trace line, out before the next test looks at
    // standard error.
    EXPECT_TRUE(platform::flush_trace(std::chrono::seconds(20)));
    std::string err = ::testing::internal::GetCapturedStderr();
    // Entries are counted from zero, so the middle one is entry 1.
    EXPECT_NE(err.find("ROSTER_SYNC: entry 1 refused: "), std::string::npos) << err;
    // Only the two nested addresses contain this text, so they are the ones that give this check
    // its force.
    EXPECT_EQ(err.find("[["), std::string::npos) << "the address is not quoted";
    ASSERT_TRUE(got) << address.substr(0, 40);
    // Only the middle entry is dropped; the body as a whole is still accepted, unlike one whose
    // address is not JSON at all.
    ASSERT_EQ(got->entries.size(), 2u) << address.substr(0, 40);
    EXPECT_EQ(got->entries[0].pubkey_hex, kKey);
    EXPECT_EQ(got->entries[1].pubkey_hex, "cc");
    ASSERT_EQ(got->tombstones.size(), 1u);
    EXPECT_EQ(got->tombstones[0].pubkey_hex, kKey);
  }
  // A record's id comes in lower case too.
  auto back = decode_roster_sync(cat(
      {u32(1), entry_bytes("aa", R"({"id":")" + upper + R"(","addrs":[{"Ip":"1.2.3.4:5"}]})"), u32(0)}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries.size(), 1u);
  // The id was sent as 64 letters 'A', so the lowering reaches inside the address record and not
  // just the entry's own key field.
  EXPECT_EQ((*back->entries[0].address)["id"], kKey);
}

TEST(SeedPush, RoundTripsAndChecksWhatMayBeTakenIn) {
  std::vector<SeedPush> pushes = {{"lab", Bytes(20, 3), 9}, {"home", Bytes(20, 4), 2}};
  auto body = encode_seed_push(pushes);
  EXPECT_EQ(*decode_seed_push(body), pushes);
  // No pushes still make a body: the four zero bytes of the count.
  EXPECT_EQ(encode_seed_push({}), u32(0));
  body.push_back(1);
  EXPECT_FALSE(decode_seed_push(body));

  // Both subnets are held at epoch 5 but only "lab" is proven, so "home" at epoch 6 can be turned
  // down for the missing proof alone.
  MaterialMap held;
  held["lab"] = SubnetMaterial{"lab", Bytes(20, 1), 5, std::nullopt};
  held["home"] = SubnetMaterial{"home", Bytes(20, 1), 5, std::nullopt};
  const SubnetNames proven = {"lab"};
  struct Case {
    const char* what;
    SeedPush push;
    bool taken;
  };
  // The first row is the accepted one: proven, held, a 20-byte seed, and epoch 6 above the held 5.
  // Equal epochs are refused too, so a push cannot replace a seed within its epoch.
  const std::vector<Case> cases = {
      {"newer epoch of a proven subnet", {"lab", Bytes(20, 2), 6}, true},
      {"same epoch", {"lab", Bytes(20, 2), 5}, false},
      {"older epoch", {"lab", Bytes(20, 2), 4}, false},
      {"subnet not proven in this exchange", {"home", Bytes(20, 2), 6}, false},
      {"subnet not held", {"other", Bytes(20, 2), 6}, false},
      {"short seed", {"lab", Bytes(19, 2), 6}, false},
      {"long seed", {"lab", Bytes(32, 2), 6}, false},
  };
  // Each push goes in alone, so one case cannot affect the result of another.
  for (const auto& c : cases) {
    EXPECT_EQ(acceptable_pushes({c.push}, proven, held).size(), c.taken ? 1u : 0u) << c.what;
  }
}

TEST(RosterSync, OnlyProvenSubnetsAreTakenIn) {
  RosterData data;
  data.entries.push_back({"aa", "lab", "", "", std::nullopt, "", 1});
  data.entries.push_back({"bb", "home", "", "", std::nullopt, "", 1});
  data.tombstones.push_back({"cc", "home", "1"});
  data.tombstones.push_back({"dd", "lab", "1"});
  // Entries and tombstones are filtered separately. The "lab" row comes first in one list and last
  // in the other, so keeping by position would fail.
  auto kept = only_subnets(data, {"lab"});
  ASSERT_EQ(kept.entries.size(), 1u);
  EXPECT_EQ(kept.entries[0].pubkey_hex, "aa");
  ASSERT_EQ(kept.tombstones.size(), 1u);
  EXPECT_EQ(kept.tombstones[0].pubkey_hex, "dd");
}

}  // namespace
}  // namespace qev::nethost
