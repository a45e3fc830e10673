/*
 * Gives tests a way to find or kill a bound broker's sessions and to count the holders of its
 * state.
 */
#include "broker/testing.h"

#include <mutex>

#include "broker/broker_state.h"

namespace qev::broker::testing {

// The returned pointer shares ownership, so the session stays alive for the test even after it
// leaves the map.
std::shared_ptr<HostedSession> session(const Broker& broker, uint64_t session_id) {
  SessionMap& map = *StateAccess::state(broker)->sessions;
  std::lock_guard lock(map.mu);
  auto it = map.by_id.find(session_id);
  return it == map.by_id.end() ? nullptr : it->second;
}

void kill_sessions(const Broker& broker) {
  SessionMap& map = *StateAccess::state(broker)->sessions;
  // The kill takes only the surface's killer lock, a leaf.
  std::lock_guard lock(map.mu);
  for (auto& [id, session] : map.by_id) session->surface->kill();
}

// The state is reached by reference, so the call adds no holder; the count may be outdated as soon
// as other threads copy or drop theirs.
long state_holders(const Broker& broker) { return StateAccess::state(broker).use_count(); }

}  // namespace qev::broker::testing
