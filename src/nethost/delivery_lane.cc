/*
 * Runs queued client work on one thread per connection writer and decides when that thread may
 * end. hold finds or starts a lane, and run takes the posted jobs one by one. With no job and no
 * hold left, run asks retire for leave to end. Registry and lane own each other until retire or
 * stop takes the lane out of the map; the thread's own reference then keeps both alive until run
 * returns.
 */
#include "nethost/delivery_lane.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <vector>

#include "nethost/offload.h"
#include "platform/guarded_thread.h"
#include "platform/log.h"

namespace qev::nethost {

DeliveryLane::DeliveryLane(std::shared_ptr<DeliveryLanes> owner, wire::ConnWriterPtr writer,
                           std::size_t behind_bound)
    : owner_(std::move(owner)), writer_(std::move(writer)), behind_bound_(behind_bound) {}

void DeliveryLane::post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // dropped: the host is going
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// fetch_add gives the old count, so the new bytes are added again to get the total. With a bound
// of 100, going from 90 to 110 returns true; a further 5 returns false, since over_ is never
// cleared. Exactly 100 is still within the bound.
bool DeliveryLane::add_behind(std::size_t bytes) {
  const std::size_t now = behind_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  return now > behind_bound_ && !over_.exchange(true, std::memory_order_relaxed);
}

void DeliveryLane::sub_behind(std::size_t bytes) { behind_.fetch_sub(bytes, std::memory_order_relaxed); }

void DeliveryLane::cut_off() {
  platform::event_line(fmt::format(
      "network host: cut off a client that fell behind: it was owed {} bytes that the logs no longer keep "
      "(the bound is {})\n",
      behind(), behind_bound_));
  writer_->shutdown();
}

void DeliveryLane::release() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --holds_ == 0;
  }
  if (last) wake_.notify_one();
}

void DeliveryLane::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty() || holds_ == 0; });
      if (stopping_) return;
      if (jobs_.empty()) {
        // retire locks the registry before this lane, so keeping the lane's lock here would invert
        // that order and could deadlock.
        lock.unlock();
        if (owner_->retire(*this)) return;
        continue;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_reporting(job);
    job = nullptr;  // what it holds goes here, with no lock held
  }
}

LaneHold& LaneHold::operator=(LaneHold&& other) noexcept {
  if (this != &other) {
    reset();
    lane_ = std::move(other.lane_);
  }
  return *this;
}

void LaneHold::reset() {
  // The temporary pointer keeps the lane alive until release has notified, even if its thread ends
  // meanwhile.
  if (lane_) std::exchange(lane_, nullptr)->release();
}

DeliveryLanes::DeliveryLanes(std::size_t behind_bound, ThreadStarter start)
    : behind_bound_(behind_bound), start_(std::move(start)) {}

std::expected<LaneHold, std::string> DeliveryLanes::hold(const wire::ConnWriterPtr& writer) {
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(std::string("the network host is going down"));
  if (auto it = lanes_.find(writer.get()); it != lanes_.end()) {
    std::lock_guard lane_lock(it->second->mu_);
    ++it->second->holds_;
    return LaneHold(it->second);
  }
  auto lane = std::make_shared<DeliveryLane>(shared_from_this(), writer, behind_bound_);
  // Counted before the thread starts; at zero, run would try to retire the new lane at once.
  lane->holds_ = 1;
  try {
    auto body = [lane] { lane->run(); };
    if (start_) {
      start_(body);
    } else {
      platform::start_detached("network host delivery lane", body);
    }
  } catch (const std::system_error& e) {
    lane->holds_ = 0;
    return std::unexpected(fmt::format("cannot start a delivery thread for this connection: {}", e.what()));
  }
  lanes_.emplace(writer.get(), lane);
  return LaneHold(std::move(lane));
}

bool DeliveryLanes::retire(DeliveryLane& lane) {
  std::lock_guard lock(mu_);
  std::lock_guard lane_lock(lane.mu_);
  if (lane.stopping_) return true;
  // A hold or job may have arrived after run unlocked the lane, so both are checked again; false
  // sends run back to waiting.
  if (lane.holds_ != 0 || !lane.jobs_.empty()) return false;
  lane.stopping_ = true;
  if (auto it = lanes_.find(lane.writer_.get()); it != lanes_.end() && it->second.get() == &lane) lanes_.erase(it);
  return true;
}

void DeliveryLanes::stop() {
  // Destroying a job that owns a LaneHold locks its lane again, so the queues are moved out here
  // to outlive the locks.
  std::vector<platform::RingQueue<DeliveryLane::Job>> dropped;
  std::vector<std::shared_ptr<DeliveryLane>> lanes;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [writer, lane] : lanes_) {
      {
        std::lock_guard lane_lock(lane->mu_);
        lane->stopping_ = true;
        dropped.emplace_back(std::move(lane->jobs_));
      }
      lane->wake_.notify_one();
      lanes.push_back(std::move(lane));
    }
    lanes_.clear();
  }
  // The dropped jobs, and what they hold, go here with no lock held.
}

std::size_t DeliveryLanes::count() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace qev::nethost
