// Threads counted together, so that their owner can wait until every one
// has ended without keeping a handle to each: most end on their own long
// before the owner goes (a connection's, a session's), and handles kept for
// them would pile up for the owner's whole life.
//
// A thread counts from its start until its body and everything the body
// captured are gone; what is left after that is the thread's own exit.
// The count outlives the group: a thread still running when its group goes
// (a wait that gave up) ends uncounted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/guarded_thread.h"

namespace qev::platform {

class ThreadGroup {
  struct Count;

 public:
  ThreadGroup() : count_(std::make_shared<Count>()) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // One count in the group, held while the value lives: by a thread's body
  // (counted_in below), or by a loop that runs on a thread its caller made
  // (an accept loop), so that a wait also waits for it to return.
  class Stay {
   public:
    Stay(Stay&& other) noexcept : count_(std::move(other.count_)) {}
    Stay& operator=(Stay&&) = delete;
    ~Stay() {
      if (count_) count_->leave();
    }

   private:
    friend class ThreadGroup;
    explicit Stay(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    std::shared_ptr<Count> count_;
  };
  Stay stay() {
    count_->enter();
    return Stay(count_);
  }

  // Waits until no thread of the group runs, or until `deadline`; how many
  // still run then.
  size_t wait_until_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(count_->mu);
    count_->idle.wait_until(lock, deadline, [&] { return count_->running == 0; });
    return count_->running;
  }

  size_t running() const {
    std::lock_guard lock(count_->mu);
    return count_->running;
  }

 private:
  struct Count {
    std::mutex mu;
    std::condition_variable idle;
    size_t running = 0;
    void enter() {
      std::lock_guard lock(mu);
      ++running;
    }
    void leave() {
      std::lock_guard lock(mu);
      if (--running == 0) idle.notify_all();
    }
  };
  std::shared_ptr<Count> count_;
};

// `body` wrapped so that it counts in `group`, when there is one, from now
// until it has run and what it captured is gone. Hand it to a thread start:
// a start that fails destroys it, which ends its count as well.
template <typename F>
auto counted_in(ThreadGroup* group, F&& body) {
  std::optional<ThreadGroup::Stay> stay;
  if (group) stay.emplace(group->stay());
  return [stay = std::move(stay), body = std::forward<F>(body)]() mutable {
    // Moved out so that what it captured is gone before `stay` lets go.
    auto run = std::move(body);
    run();
  };
}

// Starts `body` as start_detached does, counted in `group` when there is one.
template <typename F>
std::expected<void, std::error_code> start_detached_in(ThreadGroup* group, const char* name, F&& body) {
  return start_detached(name, counted_in(group, std::forward<F>(body)));
}

}  // namespace qev::platform
