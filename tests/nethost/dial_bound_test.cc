// A dial to a peer that never answers ends at the host's operation bound,
// with the bound's text, however short the QUIC layer's handshake limit is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "nethost/host_fixture.h"
#include "nethost/op_bound.h"
#include "platform/duration_text.h"

namespace qev::nethost {
namespace {

using namespace testing;

TEST(DialBound, SilentPeerFailsAtTheBoundWithItsText) {
  struct Case {
    std::uint64_t bound_ms;
    std::chrono::milliseconds handshake_limit;
  };
  const Case cases[] = {
      {300, net::EndpointConfig{}.handshake_timeout},
      // The handshake limit is the shorter: the bound still decides.
      {1000, 200ms},
  };
  // A UDP port that never answers.
  asio::io_context io;
  asio::ip::udp::socket silent(io, loopback_any());
  net::EndpointAddr peer =
      net::EndpointAddr::direct(net::PublicKey(key(9).public_identity().bytes()), silent.local_endpoint());
  for (const auto& tc : cases) {
    SCOPED_TRACE("bound " + platform::duration_text_ms(tc.bound_ms));
    auto config = test_config(tc.bound_ms);
    config.endpoint.handshake_timeout = tc.handshake_limit;
    auto a = start_host(1, config);
    ASSERT_TRUE(a);
    const auto start = std::chrono::steady_clock::now();
    auto dialed = a->dial(net::to_json(peer));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), bound_error_text(tc.bound_ms));
    EXPECT_GE(took, std::chrono::milliseconds(tc.bound_ms));
    EXPECT_EQ(a->conn_count(), 0u);
  }
  EXPECT_EQ(bound_error_text(1000),
            "broker QUIC op exceeded the 1s bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary "
            "per-peer error");
}

}  // namespace
}  // namespace qev::nethost
