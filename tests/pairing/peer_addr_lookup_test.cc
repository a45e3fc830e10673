// The peer-address lookup answers from the file as it was when the lookup
// was made: it is called on the network runtime's thread, which must not
// read files.
#include "pairing/peer_addr_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "net/endpoint_addr.h"
#include "net/net_test_util.h"
#include "pairing/rendezvous.h"
#include "platform/hex.h"
#include "store/home.h"
#include "store/peer_addrs.h"
#include "store/temp_home.h"

namespace qev::pairing::testing {
namespace {

class PeerAddrLookupTest : public store::testing::TempHomeTest {
 protected:
  // Any valid endpoint key will do.
  net::PublicKey id(std::uint8_t n) { return rendezvous_endpoint_id(rendezvous_value("keys", n)); }
  net::EndpointAddr at(const net::PublicKey& k, std::uint16_t port) {
    return net::EndpointAddr::direct(k, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void record(const std::filesystem::path& path, const std::string& key_hex, const store::Json& value) {
    ASSERT_TRUE(store::record_peer_addr(path, key_hex, value));
  }
};

TEST_F(PeerAddrLookupTest, AnswersFromTheFileAsItWasWhenMade) {
  auto path = *store::peer_addrs_path();
  const auto known = id(1), unknown = id(2), misfiled = id(3), bare = id(4);
  record(path, platform::hex_lower(known), net::to_json(at(known, 4001)));
  // An address filed under another key, and one without transport
  // addresses, give nothing.
  record(path, platform::hex_lower(misfiled), net::to_json(at(known, 4003)));
  record(path, platform::hex_lower(bare), net::to_json(net::EndpointAddr{bare, {}}));

  const net::AddressLookup lookups[] = {peer_addr_lookup(), peer_addr_lookup_at(path)};
  // Changed and then removed after the lookups were made: they still answer
  // what they read.
  record(path, platform::hex_lower(known), net::to_json(at(known, 4002)));
  record(path, platform::hex_lower(unknown), net::to_json(at(unknown, 4005)));
  std::filesystem::remove(path);

  for (const auto& lookup : lookups) {
    auto found = lookup(known);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, at(known, 4001).addrs);
    for (const auto& k : {unknown, misfiled, bare}) {
      auto none = lookup(k);
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error(), net::no_address_known_text(k));
    }
  }
}

TEST_F(PeerAddrLookupTest, AMissingFileKnowsNothing) {
  auto lookup = peer_addr_lookup();
  auto none = lookup(id(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), net::no_address_known_text(id(1)));
}

}  // namespace
}  // namespace qev::pairing::testing
