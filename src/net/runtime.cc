#include "net/runtime.h"

#include <fmt/format.h>

#include "platform/log.h"

namespace qev::net {
namespace {
thread_local const Runtime* current_runtime = nullptr;
}  // namespace

Runtime::Runtime(int threads) : work_(asio::make_work_guard(io_)) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      current_runtime = this;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          platform::event_line(fmt::format("qev runtime thread: handler failed: {}\n", e.what()));
        } catch (...) {
          platform::event_line("qev runtime thread: handler failed\n");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  // Once more, for whatever parked since a stop() long ago (a handler run by
  // hand on the context): the registry must hold nothing of this context
  // when its address is freed for the next one.
  Waiter::drop_parked(io_);
}

void Runtime::stop() {
  if (threads_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Only now, with none of the context's threads left, can no coroutine of
  // it park any more: the handlers its threads were still running a moment
  // ago may have parked. A coroutine left parked past this point would be
  // found by the drop of a later runtime that happens to live at the same
  // address, and its handler, destroyed then, would reach a strand of a
  // context long gone.
  Waiter::drop_parked(io_);
}

bool Runtime::on_runtime_thread() const { return current_runtime == this; }

void Runtime::spawn(Task<void> task, std::string name) {
  asio::co_spawn(make_strand(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      platform::event_line(fmt::format("qev {} ended with an error: {}\n", name, ex.what()));
    } catch (...) {
      platform::event_line(fmt::format("qev {} ended with an unknown error\n", name));
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiter = waiters_.add();
    }
    if (!co_await waiter->wait()) co_return std::nullopt;
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  std::lock_guard lock(mu_);
  locked_ = false;
  waiters_.wake_all();
}

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (!waiters_.wake_one()) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mu_);
  waiters_.wake_all();
}

Task<bool> Notify::notified() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    waiter = waiters_.add();
  }
  co_return co_await waiter->wait();
}

}  // namespace qev::net
