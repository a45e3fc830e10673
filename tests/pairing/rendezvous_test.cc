#include "pairing/rendezvous.h"

#include <gtest/gtest.h>

#include <set>

#include "pairing/ceremony.h"
#include "pairing/doubles/meet_responder.h"
#include "pairing/doubles/responder.h"
#include "pairing/pairing_test_util.h"
#include "platform/hex.h"

namespace qev::pairing::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Rendezvous, ValuesWindowAndKeys) {
  auto input = rendezvous_value_input("lab", 1);
  Bytes want(kRendezvousValueLabel.begin(), kRendezvousValueLabel.end());
  ASSERT_EQ(want.size(), 30u);
  for (auto b : {0x00, 0x00, 0x00, 0x03, 0x6C, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 0x01}) want.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(input, want);

  auto w0 = rendezvous_window("lab", 0);
  EXPECT_EQ(w0[0], w0[1]);
  EXPECT_EQ(w0[1], rendezvous_value("lab", 0));
  EXPECT_EQ(w0[2], rendezvous_value("lab", 1));
  auto w = rendezvous_window("lab", 7);
  EXPECT_EQ(w[0], rendezvous_value("lab", 6));
  EXPECT_EQ(w[2], rendezvous_value("lab", 8));
  EXPECT_NE(rendezvous_value("lab", 7), rendezvous_value("lac", 7));
  // The same value always names the same endpoint; different ones differ.
  EXPECT_EQ(rendezvous_endpoint_id(w[1]), rendezvous_endpoint_id(rendezvous_value("lab", 7)));
  EXPECT_NE(rendezvous_endpoint_id(w[0]), rendezvous_endpoint_id(w[1]));
}

class RendezvousTest : public PairingTest {
 protected:
  static constexpr std::uint64_t kStep = 1000;

  // Where the doubles listen; the other candidates have no known address.
  net::AddressLookup lookup_of(std::initializer_list<const MeetResponder*> doubles) {
    std::map<net::PublicKey, std::set<net::TransportAddr>> table;
    for (auto* d : doubles) table[d->id()] = {net::IpAddr{d->local()}};
    return net::table_lookup(std::move(table));
  }
  std::expected<net::Connection, MeetError> meet(net::AddressLookup lookup, std::chrono::milliseconds limit = 7000ms) {
    return run(rendezvous_meet(joiner, "lab", kStep, MeetOptions{limit, std::move(lookup)}));
  }
  RendezvousValue value(int offset) { return rendezvous_value("lab", kStep + offset); }
};

TEST_F(RendezvousTest, AResponderOnStepPlusOneIsFoundAfterTheOthersFailed) {
  ScriptedResponder pair(peers, 0x70);
  MeetScript script;
  script.answer = pair.addr();
  // The two other candidates have no known address: they fail first.
  MeetResponder next(peers, value(+1), script);
  auto conn = meet(lookup_of({&next}));
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), pair.id());
  EXPECT_EQ(conn->alpn(), kPairAlpn);
  EXPECT_EQ(next.probes(), 1u);
}

TEST_F(RendezvousTest, ProbeFailuresSayWhy) {
  struct Case {
    const char* name;
    MeetScript script;
    std::string error;  // the whole text, or its start when it ends with ": "
    // Room for a busy machine where the responder answers; short where it
    // never does.
    std::chrono::milliseconds limit = 7000ms;
  };
  MeetScript too_large;
  too_large.raw = Bytes{0x00, 0x00, 0x10, 0x01};
  MeetScript empty;
  empty.raw = Bytes{0, 0, 0, 0};
  MeetScript stall;
  stall.stall = true;
  MeetScript not_an_addr;
  std::string junk = R"({"id":"nope","addrs":[]})";
  not_an_addr.raw = Bytes{0, 0, 0, static_cast<std::uint8_t>(junk.size())};
  not_an_addr.raw->insert(not_an_addr.raw->end(), junk.begin(), junk.end());
  MeetScript short_reply;
  short_reply.raw = Bytes{0, 0, 0, 9, '{'};
  Case cases[] = {
      {"4097 bytes", too_large, "rendezvous meet protocol error: meet reply too large: 4097"},
      {"0 bytes", empty, "rendezvous meet protocol error: decode addr: "},
      {"not an address", not_an_addr, "rendezvous meet protocol error: decode addr: endpoint id must be 64 hex characters, got 4"},
      {"short", short_reply, "rendezvous meet protocol error: read addr: "},
      {"never answers", stall, "rendezvous meet protocol error: meet probe timed out", 500ms},
  };
  for (auto& c : cases) {
    // All three candidates answer alike, so whichever finishes last gives
    // the same text.
    MeetResponder before(peers, value(-1), c.script), at(peers, value(0), c.script), after(peers, value(+1), c.script);
    auto conn = meet(lookup_of({&before, &at, &after}), c.limit);
    ASSERT_FALSE(conn) << c.name;
    auto text = conn.error().display();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
  // No responder at all: the three fail at once, in no set order.
  auto none = meet(lookup_of({}));
  ASSERT_FALSE(none);
  std::set<std::string> texts;
  for (int offset : {-1, 0, 1}) {
    texts.insert("rendezvous meet: connect failed: no address known for endpoint " +
                 platform::hex_lower(rendezvous_endpoint_id(value(offset))));
  }
  EXPECT_TRUE(texts.count(none.error().display())) << none.error().display();
}

TEST_F(RendezvousTest, TheProbeThatFinishesLastGivesTheError) {
  // The step - 1 candidate comes first in the window but finishes last: it
  // never answers and runs out of time, while the other two have no known
  // address and fail before any packet is sent.
  MeetScript stall;
  stall.stall = true;
  MeetResponder first_in_window(peers, value(-1), stall);
  auto conn = meet(lookup_of({&first_in_window}), 1500ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().display(), "rendezvous meet protocol error: meet probe timed out");
  EXPECT_EQ(first_in_window.probes(), 1u);
}

TEST_F(RendezvousTest, AnAnswerThatCannotBeDialedEndsTheMeet) {
  ScriptedResponder pair(peers, 0x71);
  auto stranger = pair.addr();
  stranger.id = rendezvous_endpoint_id(value(5));  // the right place, the wrong key
  MeetScript script;
  script.answer = stranger;
  MeetResponder d(peers, value(-1), script);
  auto conn = meet(lookup_of({&d}));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().display().starts_with("rendezvous meet: connect failed: ")) << conn.error().display();
}

}  // namespace
}  // namespace qev::pairing::testing
