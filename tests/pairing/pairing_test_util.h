// Shared pieces of the pairing tests: a temporary home folder, the ceremony
// clock's environment, a joiner endpoint and the doubles' own runtime (the
// responder side runs as if on another machine).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/endpoint_helpers.h"
#include "net/net_test_util.h"
#include "net/runtime.h"
#include "pairing/ceremony_clock.h"
#include "platform/env.h"
#include "store/temp_home.h"

namespace qev::pairing::testing {

using namespace std::chrono_literals;

// A fixed system time: step 56666667 (1700000010 / 30), 10 s into it.
inline constexpr std::uint64_t kFixedNow = 1700000010;
inline constexpr std::uint64_t kFixedStep = kFixedNow / 30;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = platform::env_var(name_);
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value) {
    if (value) {
      platform::set_env_var(name_, *value);
    } else {
      platform::unset_env_var(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The UDP double on 127.0.0.1 that stands in for the public time servers
// for the whole run; the run fails if it receives anything.
std::string default_server_tripwire();

inline ClockOptions fixed_clock_options(std::uint64_t now = kFixedNow) {
  ClockOptions o;
  o.system_now = [now] { return now; };
  o.default_servers = {default_server_tripwire()};
  return o;
}

class PairingTest : public store::testing::TempHomeTest {
 protected:
  PairingTest() {
    auto ep = net::Endpoint::bind(rt, net::testing::seed(0x51), net::testing::loopback());
    if (!ep) throw std::runtime_error(ep.error());
    joiner = *ep;
  }

  template <class T>
  T run(net::Task<T> task) {
    return net::testing::run(rt, std::move(task));
  }

  ScopedEnv ntp{std::string(kNtpServerVar), "off"};
  ScopedEnv computer{"COMPUTERNAME", "test-box"};
  net::Runtime peers{2};  // the doubles' side
  net::Runtime rt{2};     // the joining side
  std::shared_ptr<net::Endpoint> joiner;
  CeremonyClock clock{fixed_clock_options()};
};

}  // namespace qev::pairing::testing
