// Inside a bound broker: its listener, its sessions, its effect journal and
// its optional network host, shared by the accept loop, every connection
// thread and the owner's Broker handles. Only the broker's own files include
// this; tests reach it through broker/testing.h.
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
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker/bind_options.h"
#include "broker/effect_journal.h"
#include "broker/network_port.h"
#include "broker/pair_join.h"
#include "broker/session.h"
#include "platform/local_socket.h"
#include "platform/thread_group.h"
#include "wire/conn_writer.h"

namespace qev::broker {

// The sessions map and its lock, shared with every exit watcher.
struct SessionMap {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<HostedSession>> by_id;
  // Signalled (with `mu`) whenever a session enters or leaves the map.
  std::condition_variable changed;
  // Set (under `mu`) by a broker that stops: no session enters any more.
  bool closed = false;
};

using SessionMapPtr = std::shared_ptr<SessionMap>;

// The writers of the open connections, so that a broker that stops can shut
// them down. Its lock is a leaf; nothing is shut down while it is held.
class OpenConnections {
 public:
  // False once the broker stops: the caller shuts `conn` down itself.
  bool add(const wire::ConnWriterPtr& conn);
  void remove(const wire::ConnWriterPtr& conn);
  // Refuses every later add and hands over the connections open now.
  std::vector<wire::ConnWriterPtr> close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<wire::ConnWriterPtr> open_;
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
  OpenConnections connections;
  // Every thread the broker starts (connections, sessions' threads) and the
  // accept loop while it runs: stop() waits for them.
  std::shared_ptr<platform::ThreadGroup> threads = std::make_shared<platform::ThreadGroup>();
};

using BrokerStatePtr = std::shared_ptr<BrokerState>;

}  // namespace qev::broker
