// Blocking work handed from a runtime task to a pool of writer threads.
//
// The runtime's threads also drive the QUIC socket, so nothing that can wait
// runs on them: not a frame written to a subscriber that stops reading, nor
// a store call (it takes the store's file lock, which another process may
// hold, and writes files). The task hands the work to the pool and is
// resumed on its own executor once the work is done. The task itself waits
// meanwhile, which keeps its frames in order and lets QUIC flow control hold
// the one peer stream back, while every other stream and peer goes on.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "net/runtime.h"
#include "net/waiter.h"
#include "platform/log.h"

namespace qev::nethost {

// Runs `fn`; what it throws becomes one trace line, so a failed job ends
// only itself and the writer thread goes on.
template <class F>
void run_reporting(F& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    platform::event_line(std::string("network host writer: ") + e.what() + "\n");
  } catch (...) {
    platform::event_line("network host writer: unknown error\n");
  }
}

// Runs `fn` on `pool` for a task that may be cancelled (a dial past its
// bound, an admission past its time): the task resumes with what `fn`
// returned, or with nothing as soon as it is cancelled, without waiting for
// a writer thread to come free: the task goes, and leaves `fn`
// behind: dropped unrun while still queued, else run to its end on its own.
// So `fn` must own everything it uses (capture by value), never refer to
// the task's frame. What `fn` throws comes out here. Without a pool `fn`
// runs right here.
//
// `fn` is taken from a named object of the caller (moved from it): GCC 12
// may destroy a temporary of a co_await expression twice, which a job that
// owns what it uses does not survive.
template <class F>
net::Task<std::optional<std::invoke_result_t<F&>>> run_withdrawable(asio::thread_pool* pool, F& fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "give the job a result (bool for none)");
  if (pool == nullptr) co_return fn();
  struct Job {
    std::mutex mu;
    bool withdrawn = false;  // the task went: drop fn if it has not started
    bool done = false;
    std::optional<R> result;
    std::exception_ptr error;
    net::WaitList waiters;
  };
  auto job = std::make_shared<Job>();
  asio::post(*pool, [job, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(job->mu);
      if (job->withdrawn) return;
    }
    std::optional<R> result;
    std::exception_ptr error;
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(job->mu);
    job->result = std::move(result);
    job->error = error;
    job->done = true;
    job->waiters.wake_all();
  });
  // However the task leaves (cancelled, or dropped while it waits), a job
  // not yet started is withdrawn.
  struct Withdraw {
    Job& job;
    ~Withdraw() {
      std::lock_guard lock(job.mu);
      job.withdrawn = true;
    }
  } withdraw{*job};
  for (;;) {
    std::shared_ptr<net::Waiter> waiter;
    {
      std::lock_guard lock(job->mu);
      if (job->done) {
        if (job->error) std::rethrow_exception(job->error);
        co_return std::move(job->result);
      }
      waiter = job->waiters.add();
    }
    if (!co_await waiter->wait()) co_return std::nullopt;
  }
}

}  // namespace qev::nethost
