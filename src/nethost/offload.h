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
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "broker/trace.h"
#include "net/runtime.h"

namespace qev::nethost {

// Runs `fn`; what it throws becomes one trace line, so a failed job ends
// only itself and the writer thread goes on.
template <class F>
void run_reporting(F& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    broker::trace_line(std::string("network host writer: ") + e.what() + "\n");
  } catch (...) {
    broker::trace_line("network host writer: unknown error\n");
  }
}

// Runs `fn` on `pool` and resumes on the task's own executor once it is
// done; what it throws comes out here, as from a direct call. Without a
// pool it is called right here.
template <class F>
net::Task<void> run_blocking(asio::thread_pool* pool, F fn) {
  if (pool == nullptr) {
    fn();
    co_return;
  }
  co_await asio::co_spawn(
      pool->get_executor(),
      [fn = std::move(fn)]() mutable -> net::Task<void> {
        fn();
        co_return;
      },
      asio::use_awaitable);
}

// run_blocking on `pool`, with what `fn` throws reported as a trace line.
template <class F>
net::Task<void> offload(asio::thread_pool& pool, F fn) {
  co_await run_blocking(&pool, [fn = std::move(fn)]() mutable { run_reporting(fn); });
}

}  // namespace qev::nethost
