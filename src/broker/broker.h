// The broker's whole interface: bind one on a local socket name, serve its
// clients, look at it, and stop it. Its state and the locks inside it are
// described in broker/broker_state.h, which nothing outside the broker
// includes; tests reach into it through broker/testing.h only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "broker/bind_options.h"
#include "broker/effect_journal.h"

namespace qev::broker {

struct BrokerState;
namespace testing {
struct StateAccess;
}  // namespace testing

// Pauses of the accept loop after a failure that may pass (out of
// descriptors or memory for a moment): doubled from the first to the last.
inline constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
inline constexpr std::chrono::milliseconds kLongestAcceptRetry{1000};

// Errors of binding and serving, as text.
using BrokerError = std::string;

// How long stop() waits for the broker's threads once its sessions are gone.
inline constexpr std::chrono::milliseconds kStopThreadsWait{5000};

// What a stop left: sessions whose program outlived its kill, and threads
// still running at the end of the wait. Both 0 after a clean stop.
struct StopReport {
  size_t sessions_left = 0;
  size_t threads_left = 0;
};

// How long end_sessions waits for killed programs to be gone.
inline constexpr std::chrono::milliseconds kKilledSessionsWait{3000};

// A bound broker. Copies share one broker: the owner, the thread that runs
// serve() and anyone else it hands a copy to. A default-made one is bound
// to nothing and may only be assigned or tested.
class Broker {
 public:
  Broker() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // The accept loop: one thread per connection. A failure that may
  // pass (the process out of descriptors for a moment, or out of threads for
  // the connection just accepted, which then waits for one) is retried after
  // a short pause, growing while it lasts, with one "ACCEPT_RETRY: ..." line
  // per run of failures; the loop returns only when the listener itself is
  // gone, with that error.
  BrokerError serve() const;
  // Accepts one connection and returns its thread, the caller's to join
  // (stop() shuts its connection down); an error when either cannot be had
  // (the connection is then closed).
  std::expected<std::thread, BrokerError> accept_one() const;

  size_t session_count() const;
  std::shared_ptr<EffectJournal> effects() const;

  // Ends the program of every session, for a broker that goes away: first
  // asks each session's process group to end as a terminal that hangs up does
  // (SIGHUP), then kills the groups still running after `grace`, and waits
  // until every session has left the map, kKilledSessionsWait after the kill
  // at most. A session spawned meanwhile is ended alike. Returns how many
  // sessions were still in the map at the end (0 unless a program outlived
  // its kill). Does not stop the accept loop or the connections.
  size_t end_sessions(std::chrono::milliseconds grace) const;

  // Stops the broker: closes the listener (serve() returns, nothing is
  // accepted again), shuts every connection down, refuses new sessions,
  // ends the sessions as end_sessions(grace) does, and waits for every
  // thread the broker started to end, kStopThreadsWait at most once the
  // sessions are gone. The process-wide trace and status writers go on.
  // Safe to call more than once.
  StopReport stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) const;

 private:
  friend std::expected<Broker, BrokerError> bind(BindOptions options);
  friend struct testing::StateAccess;
  explicit Broker(std::shared_ptr<BrokerState> state) : state_(std::move(state)) {}

  std::shared_ptr<BrokerState> state_;
};

// Starts the trace and status writers (unless they run), listens, creates
// the empty sessions map, opens the journal; on any failure nothing stays
// bound. Nothing stops it when its last handle goes: stop() does.
std::expected<Broker, BrokerError> bind(BindOptions options);

}  // namespace qev::broker
