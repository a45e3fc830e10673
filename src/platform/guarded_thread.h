// Starts threads whose bodies never let an exception escape: an escaping
// error ends the thread with one line on standard error. A thread that
// cannot be started (out of threads or memory) is an error value for the
// caller to answer; nothing here throws it.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/thread.h"

namespace qev::platform {

// Nothing in here may throw: trace_thread_end does not.
template <typename F>
void run_guarded(const char* name, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    trace_thread_end(name, e.what());
  } catch (...) {
    trace_thread_end(name, "unknown error");
  }
}

template <typename F>
std::expected<std::thread, std::error_code> start_guarded(const char* name, F&& body) {
  return start_thread(name, [name, body = std::forward<F>(body)]() mutable {
    run_guarded(name, body);
  });
}

template <typename F>
std::expected<void, std::error_code> start_detached(const char* name, F&& body) {
  auto thread = start_guarded(name, std::forward<F>(body));
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

// "cannot start the <what> thread: <why>", the cause of a request that
// failed for want of a thread.
std::string thread_start_failed(std::string_view what, std::error_code ec);

}  // namespace qev::platform
