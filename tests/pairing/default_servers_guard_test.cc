// No test may reach a public time server: the process clock's default
// servers are replaced by a UDP double on 127.0.0.1 for the whole run, and
// the run fails if that double received anything.
#include <gtest/gtest.h>

#include <memory>

#include "net/runtime.h"
#include "pairing/ceremony_clock.h"
#include "pairing/doubles/udp_double.h"
#include "pairing/pairing_test_util.h"

namespace qev::pairing::testing {
namespace {

std::string g_tripwire_server;

class DefaultServerTripwire : public ::testing::Environment {
 public:
  void SetUp() override {
    rt_ = std::make_unique<net::Runtime>(1);
    UdpScript silent;
    silent.answer = false;
    tripwire_ = std::make_unique<UdpDouble>(*rt_, silent);
    g_tripwire_server = tripwire_->server();
    process_clock().set_default_servers({g_tripwire_server});
  }
  void TearDown() override {
    EXPECT_EQ(tripwire_->received(), 0u) << "a test queried the default time servers";
    tripwire_.reset();
    rt_.reset();
  }

 private:
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<UdpDouble> tripwire_;
};

[[maybe_unused]] auto* const kTripwire = ::testing::AddGlobalTestEnvironment(new DefaultServerTripwire);

}  // namespace

std::string default_server_tripwire() { return g_tripwire_server; }
}  // namespace qev::pairing::testing
