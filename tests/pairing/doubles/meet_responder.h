// A rendezvous responder on 127.0.0.1: listens on the candidate endpoint id
// of one rendezvous value with "qev-core/pair-meet/0" and answers each
// probe with an address (normally a pairing responder's), or with bytes of
// the test's choosing, or not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/endpoint_addr.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "pairing/rendezvous.h"

namespace qev::pairing::testing {

struct MeetScript {
  // The reply: the JSON of `answer`, or these bytes as they are.
  net::EndpointAddr answer;
  std::optional<std::vector<std::uint8_t>> raw;
  // Never answers (reads the probe, then holds the stream).
  bool stall = false;
};

class MeetResponder {
 public:
  MeetResponder(net::Runtime& rt, const RendezvousValue& value, MeetScript script);
  ~MeetResponder();
  MeetResponder(const MeetResponder&) = delete;
  MeetResponder& operator=(const MeetResponder&) = delete;

  const net::PublicKey& id() const;
  asio::ip::udp::endpoint local() const;
  // Probes whose byte 0x01 and end arrived.
  std::size_t probes() const;

  struct State;

 private:
  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace qev::pairing::testing
