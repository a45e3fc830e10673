#include "platform/thread.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace qev::platform {
namespace {

// The hook is read at every start; the flag spares the lock when none is
// set, which is always outside tests.
std::atomic<bool> fault_set{false};

std::mutex& fault_mu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Shared, so a start can call it without holding the lock while another
// thread replaces it.
std::shared_ptr<const ThreadStartFault>& fault_slot() {
  static auto* slot = new std::shared_ptr<const ThreadStartFault>;
  return *slot;
}

}  // namespace

void set_thread_start_fault(ThreadStartFault fails) {
  std::lock_guard lock(fault_mu());
  if (fails) {
    fault_slot() = std::make_shared<const ThreadStartFault>(std::move(fails));
    fault_set.store(true, std::memory_order_release);
  } else {
    fault_slot().reset();
    fault_set.store(false, std::memory_order_release);
  }
}

std::error_code thread_start_fault(std::string_view name) {
  if (!fault_set.load(std::memory_order_acquire)) return {};
  std::shared_ptr<const ThreadStartFault> fails;
  {
    std::lock_guard lock(fault_mu());
    fails = fault_slot();
  }
  if (fails && (*fails)(name)) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return {};
}

}  // namespace qev::platform
