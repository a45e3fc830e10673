#include "net/address_lookup.h"

#include <gtest/gtest.h>

#include "net/endpoint_helpers.h"
#include "net_test_util.h"
#include "platform/hex.h"

namespace qev::net {
namespace {

using testing::loopback;
using testing::run;
using testing::seed;

TEST(AddressLookup, CompletesOnlyRecordsWithoutADirectAddress) {
  PublicKey known{}, unknown{};
  known.fill(1);
  unknown.fill(2);
  auto direct = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433);
  auto elsewhere = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 5544);
  auto lookup = table_lookup({{known, {IpAddr{direct}}}});

  // A record with a direct address is dialed as it is.
  auto with_ip = EndpointAddr::direct(known, elsewhere);
  EXPECT_EQ(complete_addr(lookup, with_ip), with_ip);
  // Id only, or a relay only: the known addresses are added.
  auto id_only = complete_addr(lookup, EndpointAddr{known, {}});
  ASSERT_TRUE(id_only);
  EXPECT_EQ(*id_only, EndpointAddr::direct(known, direct));
  auto relay = complete_addr(lookup, EndpointAddr{known, {RelayAddr{"https://relay.example"}}});
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->addrs.size(), 2u);
  // Nothing known: a connect failure that names the endpoint.
  auto none = complete_addr(lookup, EndpointAddr{unknown, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "connect failed: no address known for endpoint " + platform::hex_lower(unknown));
  // Without a lookup, the record is left to the dial.
  EXPECT_EQ(complete_addr(AddressLookup(), EndpointAddr{unknown, {}}), (EndpointAddr{unknown, {}}));
}

TEST(AddressLookup, DialsAnEndpointKnownOnlyByItsId) {
  Runtime rt{2};
  EndpointConfig accepting;
  accepting.alpns = {"qev-core/test/0"};
  auto s1 = seed(1), s2 = seed(2);
  auto server = *Endpoint::bind(rt, s1, loopback(), accepting);
  auto client = *Endpoint::bind(rt, s2, loopback());
  auto lookup = table_lookup({{server->id(), {IpAddr{server->local_addr()}}}});
  auto conn = run(rt, connect_alpn_with(*client, EndpointAddr{server->id(), {}}, "qev-core/test/0", lookup));
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(conn->remote_id(), server->id());
}

}  // namespace
}  // namespace qev::net
