// A bound broker: its listener, its sessions, its effect journal and its
// optional network host, shared by the accept loop, every connection thread
// and the owner.
//
// Locks. The sessions lock (SessionMap::mu) and a session lock
// (SessionLog::mu) are never held together: whoever needs sessions from the
// map (a handler, "sessions", a connection's clean-up, the exit watcher)
// copies their handles under the sessions lock, lets go of it, and only then
// takes a session lock. Held under either of them are only leaves that never
// wait for anything else: channel offers, the surface's killer lock, the
// queues of the trace writer and of the status writer, and a connection's
// writer lock taken without waiting (ConnWriter::try_write). Nothing does
// blocking I/O (sockets, files, standard error) while holding a sessions or
// session lock; trace lines and status-file updates are handed to threads
// of their own. A connection's writer lock is otherwise taken only by a
// thread that holds no other broker lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "broker/effect_journal.h"
#include "broker/net_host.h"
#include "broker/pair_join.h"
#include "broker/session.h"
#include "platform/local_socket.h"
#include "wire/conn_writer.h"

namespace qev::broker {

// The sessions map and its lock, shared with every exit watcher.
struct SessionMap {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<HostedSession>> by_id;
  // Signalled (with `mu`) whenever a session enters or leaves the map.
  std::condition_variable changed;
};

using SessionMapPtr = std::shared_ptr<SessionMap>;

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

struct BrokerOptions {
  size_t ring_capacity = kRingCapacity;
  // A frame that cannot be written to a client within this time breaks that
  // connection (it is shut down); nothing else waits on a stuck client.
  std::chrono::milliseconds write_timeout = wire::kDefaultWriteTimeout;
  // The flag that "brain-restart" sets; without one it is answered
  // `honored` false.
  std::shared_ptr<std::atomic<bool>> brain_restart;
  // How long input the broker has promised to deliver (held-back operator
  // input, translated keys) waits for room in a full input queue.
  std::chrono::milliseconds input_room_wait = kDefaultInputRoomWait;
  std::chrono::milliseconds hello_timeout = kDefaultHelloTimeout;
  // The joining side of pairing; "pair-join" on a broker with a network
  // host but without it fails as pairing "other".
  PairJoin pair_join;
  BrokerFaults faults;
};

struct BrokerState {
  platform::LocalListener listener;
  SessionMapPtr sessions;
  std::atomic<uint64_t> next_session_id{1};
  std::shared_ptr<EffectJournal> effects;
  size_t ring_capacity = kRingCapacity;
  std::chrono::milliseconds write_timeout = wire::kDefaultWriteTimeout;
  // Filled at bind, never changed afterwards.
  std::shared_ptr<NetHost> net;
  PairJoin pair_join;
  std::shared_ptr<std::atomic<bool>> brain_restart;
  std::chrono::milliseconds input_room_wait = kDefaultInputRoomWait;
  std::chrono::milliseconds hello_timeout = kDefaultHelloTimeout;
  BrokerFaults faults;
};

using Broker = std::shared_ptr<BrokerState>;

// Errors of binding and serving, as text.
using BrokerError = std::string;

// Binds on `name` with the journal "daemon-effects.log" in the home folder.
std::expected<Broker, BrokerError> bind(std::string_view name);
std::expected<Broker, BrokerError> bind_with_journal(std::string_view name,
                                                     const std::filesystem::path& journal);
std::expected<Broker, BrokerError> bind_with(std::string_view name,
                                             const std::filesystem::path& journal,
                                             std::shared_ptr<NetHost> net);
// Starts the trace and status writers (unless they run), listens, creates
// the empty sessions map, opens the journal; on any failure nothing stays
// bound.
std::expected<Broker, BrokerError> bind_inner(std::string_view name,
                                              const std::filesystem::path& journal,
                                              std::shared_ptr<NetHost> net,
                                              const BrokerOptions& options);

// The accept loop: one detached thread per connection. A failure that may
// pass (the process out of descriptors for a moment, or out of threads for
// the connection just accepted, which then waits for one) is retried after
// a short pause, growing while it lasts, with one "ACCEPT_RETRY: ..." line
// per run of failures; the loop returns only when the listener itself is
// gone, with that error.
BrokerError serve(const Broker& broker);
// Accepts one connection and returns its thread; an error when either
// cannot be had (the connection is then closed).
std::expected<std::thread, BrokerError> accept_one(const Broker& broker);

size_t session_count(const BrokerState& broker);

// How long end_sessions waits for killed programs to be gone.
inline constexpr std::chrono::milliseconds kKilledSessionsWait{3000};

// Ends the program of every session, for a broker that goes away: first
// asks each session's process group to end as a terminal that hangs up does
// (SIGHUP), then kills the groups still running after `grace`, and waits
// until every session has left the map, kKilledSessionsWait after the kill
// at most. A session spawned meanwhile is ended alike. Returns how many
// sessions were still in the map at the end (0 unless a program outlived
// its kill). Does not stop the accept loop or the connections.
size_t end_sessions(const BrokerState& broker, std::chrono::milliseconds grace);
std::shared_ptr<EffectJournal> effects(const BrokerState& broker);

}  // namespace qev::broker
