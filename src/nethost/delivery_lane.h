// Delivery lanes: one thread per subscribing client connection, which
// writes to that client whatever the host's logs owe it.
//
// Writing to a client may wait: a client that stops reading makes a write
// wait up to the broker's write time-out. Were the writes of all clients
// done by one shared pool, a client stuck on as many streams as the pool
// has threads would stall every other client's delivery. With a lane per
// client, a stuck client holds up only its own lane: the streams and the
// presence events it follows. (The broker runs one pump per subscriber for
// the same reason.)
//
// A lane starts when its client first subscribes (hold) and ends once no
// subscription holds it and it has no work left. Starting its thread may
// fail (out of threads): hold then gives the error and nothing changes.
//
// A lane also keeps count of what its client costs beyond the logs: bytes
// owed to it that no log keeps any more (the logs let go of them while
// they were still queued for the client). Past `behind_bound` the client is
// cut off as the broker cuts off a client that stops reading: its writer is
// shut down, so its connection ends and every write to it fails at once.
//
// Locks: the registry's lock before a lane's; a lane's lock is a leaf and
// is never held while a job runs. Jobs run one at a time, in the order
// posted, on the lane's thread; a job that has more to do posts itself
// again, so the streams of one client take turns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ring_queue.h"
#include "wire/conn_writer.h"

namespace qev::nethost {

class DeliveryLanes;

class DeliveryLane {
 public:
  using Job = std::function<void()>;

  DeliveryLane(std::shared_ptr<DeliveryLanes> owner, wire::ConnWriterPtr writer, std::size_t behind_bound);
  DeliveryLane(const DeliveryLane&) = delete;
  DeliveryLane& operator=(const DeliveryLane&) = delete;

  const wire::ConnWriterPtr& writer() const { return writer_; }

  // Queues `job` for the lane's thread; never waits.
  void post(Job job);

  // Bytes owed to the client that the logs no longer keep. add_behind is
  // true for the one call that took the count past the bound: its caller
  // must call cut_off once it holds no log's lock.
  bool add_behind(std::size_t bytes);
  void sub_behind(std::size_t bytes);
  std::size_t behind() const { return behind_.load(std::memory_order_relaxed); }

  // Shuts the client's writer down, with one trace line.
  void cut_off();

 private:
  friend class DeliveryLanes;
  friend class LaneHold;
  void run();
  void release();

  std::shared_ptr<DeliveryLanes> owner_;
  wire::ConnWriterPtr writer_;
  const std::size_t behind_bound_;
  std::atomic<std::size_t> behind_{0};
  std::atomic<bool> over_{false};

  std::mutex mu_;
  std::condition_variable wake_;
  platform::RingQueue<Job> jobs_;
  std::size_t holds_ = 0;
  bool stopping_ = false;
};

// Keeps a lane running while a subscription needs it.
class LaneHold {
 public:
  LaneHold() = default;
  explicit LaneHold(std::shared_ptr<DeliveryLane> lane) : lane_(std::move(lane)) {}
  LaneHold(const LaneHold&) = delete;
  LaneHold& operator=(const LaneHold&) = delete;
  LaneHold(LaneHold&& other) noexcept = default;
  LaneHold& operator=(LaneHold&& other) noexcept;
  ~LaneHold() { reset(); }

  void reset();
  DeliveryLane* operator->() const { return lane_.get(); }
  DeliveryLane& operator*() const { return *lane_; }
  explicit operator bool() const { return lane_ != nullptr; }

 private:
  std::shared_ptr<DeliveryLane> lane_;
};

// The lanes of one host, one per client writer.
class DeliveryLanes : public std::enable_shared_from_this<DeliveryLanes> {
 public:
  // Starts `body` on a thread of its own, or throws std::system_error.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // `start` defaults to a detached thread.
  explicit DeliveryLanes(std::size_t behind_bound, ThreadStarter start = nullptr);
  DeliveryLanes(const DeliveryLanes&) = delete;
  DeliveryLanes& operator=(const DeliveryLanes&) = delete;

  // `writer`'s lane, started if it has none, held for the caller. Error:
  // its thread could not be started.
  std::expected<LaneHold, std::string> hold(const wire::ConnWriterPtr& writer);

  // The host is going: every lane drops the work it was given and ends
  // after the job it is running, if any. Does not wait for them.
  void stop();

  // Lanes running now.
  std::size_t count() const;

 private:
  friend class DeliveryLane;
  // With mu_ held: whether `lane` may end (no hold, no job); if so it
  // leaves the registry.
  bool retire(DeliveryLane& lane);

  const std::size_t behind_bound_;
  const ThreadStarter start_;
  mutable std::mutex mu_;
  std::unordered_map<const wire::ConnWriter*, std::shared_ptr<DeliveryLane>> lanes_;
  bool stopped_ = false;
};

}  // namespace qev::nethost
