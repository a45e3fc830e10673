// What a broker is bound with: its socket name, journal, network host,
// pair-join, limits and the faults tests break it with. Apart from
// broker.h so that the broker's own parts can use them without it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "broker/input_writer.h"
#include "broker/network_port.h"
#include "broker/output_log.h"
#include "broker/pair_join.h"
#include "wire/conn_writer.h"

namespace qev::broker {

// A client must send its hello within this time, or it is closed silently.
inline constexpr std::chrono::milliseconds kDefaultHelloTimeout{10000};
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

}  // namespace qev::broker
