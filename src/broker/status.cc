#include "broker/status.h"

#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "store/home.h"
#include "store/info.h"

namespace qev::broker {
namespace {

// How long an update waits for another holder of the status-file lock before
// it is skipped. Updates run on the output path under the session lock.
constexpr std::chrono::milliseconds kLockWait{250};

// The store's read-change-write of info.json, with a bounded lock wait.
void update_status(const std::string& endpoint,
                   const std::function<void(store::InfoJson&)>& change) {
  if (endpoint.empty()) return;
  auto folder = store::identity_folder(endpoint);
  if (!folder) return;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    auto lock = platform::FileLock::try_acquire(*folder / ".info.lock");
    if (lock) {
      auto info = store::read_info(*folder);
      if (!info) return;  // info.json is never created here
      change(*info);
      (void)store::write_info(*folder, *info);
      return;
    }
    if (lock.error() != std::errc::resource_unavailable_try_again) return;
    if (std::chrono::steady_clock::now() + pause > deadline) return;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace

void publish_driven_by(const std::string& endpoint, const std::optional<std::string>& by) {
  update_status(endpoint, [&](store::InfoJson& info) { info.driven_by = by; });
}

void publish_viewer_count(const std::string& endpoint, uint64_t count) {
  update_status(endpoint, [&](store::InfoJson& info) {
    info.viewer_count =
        count > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(count)) : std::nullopt;
  });
}

void publish_input_backpressure(const std::string& endpoint, bool on) {
  update_status(endpoint, [&](store::InfoJson& info) {
    info.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}

}  // namespace qev::broker
