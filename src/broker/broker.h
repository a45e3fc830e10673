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

#include "broker/effect_journal.h"
#include "broker/input_writer.h"
#include "broker/network_port.h"
#include "broker/output_log.h"
#include "broker/pair_join.h"
#include "wire/conn_writer.h"

namespace qev::broker {

struct BrokerState;
namespace testing {
struct StateAccess;
}  // namespace testing

// A client must send its hello within this time, or it is closed silently.
inline constexpr std::chrono::milliseconds kDefaultHelloTimeout{10000};
// Pauses of the accept loop after a failure that may pass (out of
// descriptors or memory for a moment): doubled from the first to the last.
inline constexpr std::chrono::milliseconds kFirstAcceptRetry{10};
inline constexpr std::chrono::milliseconds kLongestAcceptRetry{1000};
// Ways to break a broker on purpose, each a fault the end-to-end scenarios
// exist to catch; tests set them to show that the matching scenario fails.
// One more slows a sound broker down, to show that no scenario relies on
// timing. Every flag is off unless a test sets it.
struct BrokerFaults {
  bool skip_sequence_numbers = false;  // output chunks are numbered 0, 2, 4, ...
  bool lose_exit = false;              // "exit" is never sent
  bool reapply_op_ids = false;         // input with an op id already applied is written again
  bool lose_endpoint_input = false;    // "endpoint-input" is answered delivered, never typed
  bool drop_spawn_env = false;         // the spawn's environment never reaches the program
  // Not a fault: a spawn puts its session into the map only kLateSessionInsert
  // after the program's output began to flow, as a loaded machine may. A
  // client that addresses the session before "spawned" then misses it.
  bool late_session_insert = false;
};
inline constexpr std::chrono::milliseconds kLateSessionInsert{300};

// How far a broker may go; the defaults are the production values.
struct BrokerLimits {
  size_t ring_capacity = kRingCapacity;
  // A frame that cannot be written to a client within this time breaks that
  // connection (it is shut down); nothing else waits on a stuck client.
  std::chrono::milliseconds write_timeout = wire::kDefaultWriteTimeout;
  // How long input the broker has promised to deliver (held-back operator
  // input, translated keys) waits for room in a full input queue.
  std::chrono::milliseconds input_room_wait = kDefaultInputRoomWait;
  std::chrono::milliseconds hello_timeout = kDefaultHelloTimeout;
};

struct BindOptions {
  // The local socket name to listen on.
  std::string name;
  // The effect journal; empty means "daemon-effects.log" in the home folder.
  std::filesystem::path journal;
  // Without one the network requests are answered as disabled.
  std::shared_ptr<NetHost> net;
  // The joining side of pairing; "pair-join" on a broker with a network
  // host but without it fails as pairing "other".
  PairJoin pair_join;
  // The flag that "brain-restart" sets; without one it is answered
  // `honored` false.
  std::shared_ptr<std::atomic<bool>> brain_restart;
  BrokerLimits limits;
  BrokerFaults faults;
};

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
