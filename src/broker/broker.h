// A bound broker: its listener, its sessions, its effect journal and its
// optional network host, shared by the accept loop, every connection thread
// and the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "broker/conn_writer.h"
#include "broker/effect_journal.h"
#include "broker/net_host.h"
#include "broker/pair_join.h"
#include "broker/session.h"
#include "platform/local_socket.h"

namespace qev::broker {

// The sessions map and its lock, shared with every exit watcher.
struct SessionMap {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<HostedSession>> by_id;
};

using SessionMapPtr = std::shared_ptr<SessionMap>;

struct BrokerOptions {
  size_t ring_capacity = kRingCapacity;
  // A frame that cannot be written to a client within this time breaks that
  // connection (it is shut down); nothing else waits on a stuck client.
  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;
  // The flag that "brain-restart" sets; without one it is answered
  // `honored` false.
  std::shared_ptr<std::atomic<bool>> brain_restart;
  // How long input the broker has promised to deliver (held-back operator
  // input, translated keys) waits for room in a full input queue.
  std::chrono::milliseconds input_room_wait = kDefaultInputRoomWait;
  // The joining side of pairing; "pair-join" on a broker with a network
  // host but without it fails as pairing "other".
  PairJoin pair_join;
};

struct BrokerState {
  platform::LocalListener listener;
  SessionMapPtr sessions;
  std::atomic<uint64_t> next_session_id{1};
  std::shared_ptr<EffectJournal> effects;
  size_t ring_capacity = kRingCapacity;
  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;
  // Filled at bind, never changed afterwards.
  std::shared_ptr<NetHost> net;
  PairJoin pair_join;
  std::shared_ptr<std::atomic<bool>> brain_restart;
  std::chrono::milliseconds input_room_wait = kDefaultInputRoomWait;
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
// Listens, creates the empty sessions map, opens the journal; on any
// failure nothing stays bound.
std::expected<Broker, BrokerError> bind_inner(std::string_view name,
                                              const std::filesystem::path& journal,
                                              std::shared_ptr<NetHost> net,
                                              const BrokerOptions& options);

// The accept loop: one detached thread per connection. Returns only when
// accepting fails, with that error.
BrokerError serve(const Broker& broker);
// Accepts one connection and returns its thread.
std::expected<std::thread, BrokerError> accept_one(const Broker& broker);

size_t session_count(const BrokerState& broker);
std::shared_ptr<EffectJournal> effects(const BrokerState& broker);

}  // namespace qev::broker
