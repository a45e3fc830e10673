// A UDP server on 127.0.0.1 for the ceremony clock's tests: an SNTP server
// whose time is the test's to choose, or (silent) a black hole that only
// records what it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/runtime.h"

namespace qev::pairing::testing {

struct UdpScript {
  // Answer requests (else stay silent).
  bool answer = true;
  // The server's time in unix seconds (the system clock when empty).
  std::function<std::uint64_t()> unix_time;
  // The transmit seconds as sent, in place of unix_time + 2208988800.
  std::optional<std::uint32_t> raw_seconds;
  std::size_t reply_len = 48;
  // Answer from a second socket, so the reply comes from another port.
  bool from_other_port = false;
};

class UdpDouble {
 public:
  UdpDouble(net::Runtime& rt, UdpScript script);
  ~UdpDouble();
  UdpDouble(const UdpDouble&) = delete;
  UdpDouble& operator=(const UdpDouble&) = delete;

  // "127.0.0.1:<port>"
  std::string server() const;
  std::uint16_t port() const;
  std::size_t received() const;
  std::vector<std::vector<std::uint8_t>> datagrams() const;
  // Waits until `n` datagrams have arrived; false at the deadline.
  bool wait_received(std::size_t n, std::chrono::milliseconds deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qev::pairing::testing
