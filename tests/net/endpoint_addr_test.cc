/*
 * Checks that an endpoint address survives the trip to JSON and back, and that malformed records
 * are refused with a telling message. Real Ed25519 keys are derived from small seeds, written by
 * to_json and read by endpoint_addr_from_json, which gives either an address or an error string.
 * The exact JSON text is checked as well as the round trip, since a change made to both writer and
 * reader would still round-trip. The last test covers the wording of endpoint errors.
 */
#include "net/endpoint_addr.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "net/endpoint_error.h"
#include "platform/hex.h"

namespace qev::net {
namespace {

// Fills all 32 seed bytes with `n`, so the same number gives the same key on every run. A made-up
// byte pattern would not do, because the reader refuses an id that is not a valid public key.
PublicKey key_from_seed(std::uint8_t n) {
  std::uint8_t seed[32];
  std::fill(std::begin(seed), std::end(seed), n);
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  PublicKey pk;
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so calling
  // it for each key is fine.
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_seed_keypair(pk.data(), sk, seed);
  return pk;
}

TEST(EndpointAddrJson, WritesIdThenAddrsAndRoundTrips) {
  EndpointAddr a;
  a.id = key_from_seed(7);
  a.addrs.insert(IpAddr{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433)});
  a.addrs.insert(IpAddr{asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9)});
  a.addrs.insert(RelayAddr{"https://relay.example/"});
  a.addrs.insert(CustomAddr{3, "00ff"});
  auto j = to_json(a);
  std::string text = j.dump();
  // Position 0 pins "id" before "addrs". A default nlohmann::json object would sort its keys and
  // put "addrs" first, so to_json has to keep insertion order.
  EXPECT_EQ(text.find("{\"id\":\"" + platform::hex_lower(a.id) + "\",\"addrs\":["), 0u) << text;
  EXPECT_NE(text.find("{\"Ip\":\"127.0.0.1:4433\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"Ip\":\"[::1]:9\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"Relay\":\"https://relay.example/\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"Custom\":{\"id\":3,\"data\":\"00ff\"}}"), std::string::npos) << text;
  // The prefix check above builds its expected id with hex_lower too, so it could not notice
  // uppercase digits by itself.
  for (char ch : platform::hex_lower(a.id)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));

  auto back = endpoint_addr_from_json(nlohmann::json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
  // A repeated address collapses: addrs is a set.
  auto dup = nlohmann::json::parse(R"({"id":")" + platform::hex_lower(a.id) +
                                   R"(","addrs":[{"Ip":"127.0.0.1:1"},{"Ip":"127.0.0.1:1"}]})");
  auto d = endpoint_addr_from_json(dup);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->addrs.size(), 1u);
}

TEST(EndpointAddrJson, EmptyAddrsIsAnEmptyArray) {
  EndpointAddr a;
  a.id = key_from_seed(1);
  // The empty array must be written out, because the reader refuses a record without "addrs".
  EXPECT_EQ(to_json(a).dump(), "{\"id\":\"" + platform::hex_lower(a.id) + "\",\"addrs\":[]}");
}

TEST(EndpointAddrJson, RefusesBadInput) {
  std::string id = platform::hex_lower(key_from_seed(2));
  struct Case {
    std::string json;
    std::string error_part;
  };
  // Each text is well-formed JSON, so the refusal comes from the address reader and not from the
  // JSON parser. Most break one thing only: 64 times 'z' has the right length and fails as hex,
  // and port 70000 exceeds 65535.
  const Case cases[] = {
      {R"([])", "must be an object"},
      {R"({"addrs":[]})", "\"id\""},
      {R"({"id":"abc","addrs":[]})", "64 hex"},
      {R"({"id":")" + std::string(64, 'z') + R"(","addrs":[]})", "not hex"},
      // Hex of the right length that is not a curve point.
      {R"({"id":")" + std::string(62, 'f') + R"(7f","addrs":[]})", "not a valid Ed25519"},
      {R"({"id":")" + id + R"("})", "\"addrs\""},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1"}]})", "invalid socket address"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:70000"}]})", "invalid socket address"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"::1:5"}]})", "invalid socket address"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"x"}]})", "exactly one key"},
      {R"({"id":")" + id + R"(","addrs":[{"Tcp":"1.2.3.4:5"}]})", "unknown transport address kind"},
      {R"({"id":")" + id + R"(","addrs":[{"Relay":5}]})", "Relay address must be a string"},
      {R"({"id":")" + id + R"(","addrs":[{"Custom":{"id":1}}]})", "Custom address"},
  };
  for (const auto& c : cases) {
    auto r = endpoint_addr_from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " -> " << r.error();
  }
}

TEST(EndpointAddrJson, AcceptsUppercaseHexAndWritesLowercase) {
  auto id = platform::hex_lower(key_from_seed(3));
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = endpoint_addr_from_json(nlohmann::json::parse(R"({"id":")" + upper + R"(","addrs":[]})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(to_json(*r)["id"], id);
}

// An empty cause still leaves the prefix with its colon and blank.
TEST(EndpointErrorText, PrefixesTheCauseAndAddsNothingAfter) {
  EXPECT_EQ(EndpointError::bind("address in use").display(), "endpoint bind failed: address in use");
  EXPECT_EQ(EndpointError::connect("timed out").display(), "connect failed: timed out");
  EXPECT_EQ(EndpointError::connect("").display(), "connect failed: ");
}

}  // namespace
}  // namespace qev::net
