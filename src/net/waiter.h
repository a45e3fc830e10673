// Parking spots for coroutines waiting on state guarded by someone else's
// mutex. A coroutine checks its condition under that mutex, adds a Waiter to
// a WaitList, releases the mutex and awaits the Waiter; whoever changes the
// state wakes the list. A wake that comes before the await is not lost, and
// a cancellation (a time-out around the operation) resumes the waiter with
// asio::error::operation_aborted.
#pragma once

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qev::net {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  ~Waiter();
  // Drops, without resuming them, the coroutines parked on any Waiter whose
  // executor belongs to `ctx`. A runtime going away calls this so that
  // coroutines waiting on state they themselves own (a cycle no wake will
  // ever break) are destroyed instead of leaked. Call it only once no thread
  // runs `ctx`'s handlers: a coroutine that parks after the drop is not
  // dropped, and its Waiter stays registered under an address the next
  // context may reuse.
  static void drop_parked(const asio::execution_context& ctx);

  // Resumes the waiter (now or when it parks) with success.
  // False when it had been cancelled already.
  bool wake() { return complete(std::error_code()); }
  // True once woken or cancelled; such a waiter can be dropped from lists.
  bool done() const;

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this()](auto handler) { self->park(std::move(handler)); },
        token);
  }

  // Awaits the wake; false when cancelled.
  asio::awaitable<bool> wait() {
    std::error_code ec;
    co_await async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  struct Parked {
    virtual ~Parked() = default;
    virtual void resume(std::error_code ec) = 0;
  };
  template <class Handler>
  struct ParkedHandler : Parked {
    explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
    void resume(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  template <class Handler>
  void park(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    if (state_ != State::kWaiting) {
      std::error_code ec = state_ == State::kWoken
                               ? std::error_code()
                               : std::error_code(asio::error::operation_aborted);
      lock.unlock();
      ParkedHandler<Handler>(std::move(handler)).resume(ec);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->complete(asio::error::operation_aborted);
      });
    }
    const asio::execution_context* ctx =
        &asio::query(asio::get_associated_executor(handler), asio::execution::context);
    parked_ = std::make_unique<ParkedHandler<Handler>>(std::move(handler));
    track(ctx);
  }

  void track(const asio::execution_context* ctx);  // with mu_ held
  void untrack();                                   // with mu_ held

  bool complete(std::error_code ec);

  enum class State { kWaiting, kWoken, kCancelled };
  mutable std::mutex mu_;
  State state_ = State::kWaiting;
  std::unique_ptr<Parked> parked_;
};

// Waiters for one condition. Not thread-safe by itself: guarded by the mutex
// of the state it describes.
class WaitList {
 public:
  std::shared_ptr<Waiter> add();
  void wake_all();
  // Wakes the oldest waiter still waiting; false when there is none.
  bool wake_one();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qev::net
