// Threads started without exceptions. Running out of threads (a task limit
// such as RLIMIT_NPROC or a service's TasksMax, no address space for one
// more stack, no memory for the thread's start state) is a condition the
// caller answers, not an error that unwinds through it: std::thread reports
// it by throwing, which from a noexcept function or a destructor would end
// the process.
#pragma once

#include <expected>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace qev::platform {

// For tests: while set, a start of a thread for which `fails(name)` holds
// fails with std::errc::resource_unavailable_try_again, as a start does when
// a task limit is reached. Empty (the default) lets every start through.
// Safe to call while other threads start threads.
using ThreadStartFault = std::function<bool(std::string_view name)>;
void set_thread_start_fault(ThreadStartFault fails);

// Whether a test made the start of `name` fail: the error to report, or an
// empty code.
std::error_code thread_start_fault(std::string_view name);

// Starts `body` on a new thread; `name` says what the thread is for (the
// fault hook matches on it). On failure `body` is destroyed without having
// run, so what it captured by value is released: a caller that must keep
// something for a second try holds it by a shared handle.
template <class F>
std::expected<std::thread, std::error_code> start_thread(std::string_view name, F&& body) {
  if (std::error_code ec = thread_start_fault(name)) return std::unexpected(ec);
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace qev::platform
