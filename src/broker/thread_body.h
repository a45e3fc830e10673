// Starts detached threads whose bodies never let an exception escape: an
// escaping error ends the thread with one line on standard error.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "broker/trace.h"

namespace qev::broker {

template <typename F>
void run_guarded(const char* name, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    trace_line(std::string(name) + ": thread ended: " + e.what() + "\n");
  } catch (...) {
    trace_line(std::string(name) + ": thread ended: unknown error\n");
  }
}

template <typename F>
std::thread start_guarded(const char* name, F&& body) {
  return std::thread([name, body = std::forward<F>(body)]() mutable {
    run_guarded(name, body);
  });
}

template <typename F>
void start_detached(const char* name, F&& body) {
  start_guarded(name, std::forward<F>(body)).detach();
}

}  // namespace qev::broker
