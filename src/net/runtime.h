// The asynchronous runtime: an asio io_context driven by threads of its own.
// Work enters it either detached (spawn) or from an ordinary thread that
// blocks until the work is done (block_on). Every task runs on a strand of its
// own, so that the branches of a time-out (`||` in asio's awaitable
// operators) never race on their cancellation slots.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "net/waiter.h"

namespace qev::net {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();  // stop(), then the context goes with what it still holds.

  // Stops the context and joins its threads, then drops the coroutines
  // still parked on a Waiter (Waiter::drop_parked); what is still queued
  // stays until the runtime is destroyed, so handlers posted to it meanwhile
  // (by threads of others, a wake among them) are not run but are not lost
  // either. Idempotent. Not from one of the runtime's own threads.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  // A fresh strand for one task (or one object's handlers).
  asio::strand<asio::io_context::executor_type> make_strand() {
    return asio::make_strand(io_);
  }

  // True on one of this runtime's own threads.
  bool on_runtime_thread() const;

  // Runs `task` on the runtime and blocks the calling thread until it ends;
  // its exception, if any, is rethrown here. Refused (std::logic_error) from
  // the runtime's own threads, where it would deadlock.
  template <class T>
  T block_on(Task<T> task) {
    if (on_runtime_thread()) {
      throw std::logic_error("block_on called from a runtime thread");
    }
    return asio::co_spawn(make_strand(), std::move(task), asio::use_future).get();
  }

  // Runs `task` detached. An exception that escapes it ends the task with one
  // line on standard error; the runtime goes on.
  void spawn(Task<void> task, std::string name = "task");

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits `d` on the calling task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

struct TimedOut {};

// Runs `op` with a deadline `d` from now. When the deadline comes first, `op`
// is cancelled (its pending operation resumes with operation_aborted and its
// frame unwinds) and the result is TimedOut. A deadline too far to represent
// means no deadline.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration d,
                                              Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto now = std::chrono::steady_clock::now();
  auto deadline = d > std::chrono::steady_clock::time_point::max() - now
                      ? std::chrono::steady_clock::time_point::max()
                      : now + d;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(std::get<0>(result));
  }
}

// A set of tasks awaited in completion order. Tasks run on the owner's
// executor (pass the awaiting coroutine's executor); whatever is still running
// when the set is destroyed or aborted is cancelled. A task that throws yields
// its exception instead of a value.
template <class T>
class TaskSet {
  static_assert(!std::is_void_v<T>, "a TaskSet's tasks yield a value (use bool for none)");

 public:
  using Result = std::variant<T, std::exception_ptr>;

  explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<T> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    asio::co_spawn(ex_, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [state = state_, signal](std::exception_ptr e, auto... value) {
                         std::lock_guard lock(state->mu);
                         --state->running;
                         if (e) {
                           state->done.emplace_back(std::in_place_index<1>, e);
                         } else if constexpr (sizeof...(value) == 1) {
                           state->done.emplace_back(std::in_place_index<0>, std::move(value)...);
                         }
                         state->waiters.wake_all();
                       }));
  }

  // The next result in completion order; nullopt when no task is left.
  Task<std::optional<Result>> next() {
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(state_->mu);
        if (!state_->done.empty()) {
          Result r = std::move(state_->done.front());
          state_->done.pop_front();
          co_return r;
        }
        if (state_->running == 0) co_return std::nullopt;
        waiter = state_->waiters.add();
      }
      if (!co_await waiter->wait()) co_return std::nullopt;
    }
  }

  // Cancels every task still running. Call from the owner's executor.
  void abort_all() {
    for (auto& s : signals_) s->emit(asio::cancellation_type::all);
    signals_.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::size_t running = 0;
    std::deque<Result> done;
    WaitList waiters;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

// A mutex for tasks: lock() waits without blocking a thread; the guard
// unlocks when dropped.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // The guard, or nullopt when cancelled while waiting.
  Task<std::optional<Guard>> lock();
  std::optional<Guard> try_lock();

 private:
  void release();
  std::mutex mu_;
  bool locked_ = false;
  WaitList waiters_;
};

// A notification for tasks: notified() completes after the next
// notify_waiters(), or at once if notify_one() left a permit.
class Notify {
 public:
  void notify_one();
  void notify_waiters();
  // False when cancelled.
  Task<bool> notified();

 private:
  std::mutex mu_;
  bool permit_ = false;
  WaitList waiters_;
};

}  // namespace qev::net
