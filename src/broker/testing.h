// Hooks for tests into a bound broker, in place of reaching into its state:
// nothing outside tests calls these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "broker/broker.h"
#include "broker/session.h"

namespace qev::broker::testing {

// Reaches the state behind a Broker handle; only the hooks below use it.
struct StateAccess {
  static const std::shared_ptr<BrokerState>& state(const Broker& broker) { return broker.state_; }
};

// The session `session_id`, or null once it has left the map (or before it
// entered it).
std::shared_ptr<HostedSession> session(const Broker& broker, uint64_t session_id);

// Kills the program of every session in the map at the moment of the call.
void kill_sessions(const Broker& broker);

// How many holders the broker's state has: the owner's handles, the
// accept loop and every connection thread still running.
long state_holders(const Broker& broker);

}  // namespace qev::broker::testing
