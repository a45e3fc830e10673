// The operation bound: how long a broker thread may wait on the network for
// one operation (a dial, a stream open on a peer connection, a send).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "net/runtime.h"
#include "net/waiter.h"

namespace qev::nethost {

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
// ordinary per-peer error"
std::string bound_error_text(std::uint64_t ms);
// The bound as a timer duration; values too large for the clock become the
// largest one (which the timer treats as no deadline).
std::chrono::steady_clock::duration bound_duration(std::uint64_t ms);

template <class T>
using OpResult = std::expected<T, std::string>;

// Runs `op` under a bound of `ms` milliseconds. The operation wins a tie:
// when the deadline passes, the operation is cancelled and waited for, and
// if it completes with a value all the same, that value is the result (so a
// dial that admitted its peer is never reported as failed). Otherwise the
// result is the bound's error. A zero bound lets only an operation that
// completes without waiting succeed.
template <class T>
net::Task<OpResult<T>> bounded_op(std::uint64_t ms, net::Task<OpResult<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  struct State {
    std::mutex mu;
    std::optional<OpResult<T>> result;
    bool ended = false;
    net::WaitList waiters;
  };
  auto state = std::make_shared<State>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(op),
                 asio::bind_cancellation_slot(signal->slot(), [state](std::exception_ptr e, auto... value) {
                   std::lock_guard lock(state->mu);
                   if (!e) {
                     if constexpr (sizeof...(value) == 1) state->result.emplace(std::move(value)...);
                   } else {
                     state->result.emplace(std::unexpected(std::string("operation failed")));
                   }
                   state->ended = true;
                   state->waiters.wake_all();
                 }));
  auto now = std::chrono::steady_clock::now();
  auto d = bound_duration(ms);
  auto deadline = d > std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                         : now + d;
  asio::steady_timer timer(ex, deadline);
  bool cancelled = false;
  for (;;) {
    std::shared_ptr<net::Waiter> waiter;
    {
      std::lock_guard lock(state->mu);
      if (state->ended) break;
      waiter = state->waiters.add();
    }
    if (cancelled) {
      co_await waiter->wait();
      continue;
    }
    auto which = co_await (waiter->wait() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      std::lock_guard lock(state->mu);
      if (state->ended) break;  // completed at the same moment: it wins
      cancelled = true;
      signal->emit(asio::cancellation_type::all);
    }
  }
  std::lock_guard lock(state->mu);
  if (cancelled && !state->result->has_value()) co_return std::unexpected(bound_error_text(ms));
  co_return std::move(*state->result);
}

}  // namespace qev::nethost
