#include "broker/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "broker/trace.h"
#include "platform/file_lock.h"
#include "store/home.h"
#include "store/info.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;

// How long one update waits for another holder of the status-file lock
// before it is put back to be tried again.
constexpr std::chrono::milliseconds kLockWait{250};
// Pauses between tries of an update that could not be made.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLongestRetry{2000};

// The fields to write for one endpoint; absent means unchanged.
struct Change {
  std::optional<std::optional<std::string>> driven_by;
  std::optional<std::optional<uint32_t>> viewer_count;
  std::optional<std::optional<bool>> input_backpressure;

  // Fields of `newer` replace ours.
  void merge(Change&& newer) {
    if (newer.driven_by) driven_by = std::move(newer.driven_by);
    if (newer.viewer_count) viewer_count = newer.viewer_count;
    if (newer.input_backpressure) input_backpressure = newer.input_backpressure;
  }
  void apply(store::InfoJson& info) const {
    if (driven_by) info.driven_by = *driven_by;
    if (viewer_count) info.viewer_count = *viewer_count;
    if (input_backpressure) info.input_backpressure = *input_backpressure;
  }
};

struct Pending {
  Change change;
  Clock::time_point not_before;  // a retry waits until then
  std::chrono::milliseconds retry = kFirstRetry;
};

enum class WriteOutcome { kWritten, kNoFile, kRetry };

// The read-change-write of info.json under its lock, the lock waited for a
// bounded time.
WriteOutcome write_change(const std::filesystem::path& folder, const Change& change) {
  const auto deadline = Clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    auto lock = platform::FileLock::try_acquire(folder / ".info.lock");
    if (lock) {
      auto info = store::read_info(folder);
      if (!info) return WriteOutcome::kNoFile;  // info.json is never created here
      change.apply(*info);
      return store::write_info(folder, *info) ? WriteOutcome::kWritten : WriteOutcome::kRetry;
    }
    // A folder without a lock file that cannot be made has no status file.
    if (lock.error() != std::errc::resource_unavailable_try_again) return WriteOutcome::kNoFile;
    if (Clock::now() + pause > deadline) return WriteOutcome::kRetry;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// The recorded changes and the one thread that writes them. Made once and
// never destroyed: the thread may still be writing while the process ends.
class StatusWriter {
 public:
  StatusWriter() {
    std::thread([this] { run(); }).detach();
  }

  template <class F>
  void record(const std::string& endpoint, F&& make_change) {
    if (endpoint.empty()) return;
    // The folder is settled now: the home folder is read from the
    // environment, which may be different by the time the update is made.
    auto folder = store::identity_folder(endpoint);
    if (!folder) return;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = pending_.try_emplace(std::move(*folder));
      it->second.change.merge(make_change());
      if (fresh) it->second.not_before = Clock::now();
    }
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [&] { return pending_.empty() && !writing_; });
  }

 private:
  void run() {
    for (;;) {
      try {
        loop();
      } catch (const std::exception& e) {
        // The next change starts it over; what was taken out is lost.
        trace_line(fmt::format("status writer: {}\n", e.what()));
        std::lock_guard lock(mu_);
        writing_ = false;
        idle_.notify_all();
      }
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The endpoint whose update may be tried first.
      auto next = std::min_element(pending_.begin(), pending_.end(), [](auto& a, auto& b) {
        return a.second.not_before < b.second.not_before;
      });
      if (next == pending_.end()) {
        idle_.notify_all();
        work_.wait(lock);
        continue;
      }
      if (next->second.not_before > Clock::now()) {
        work_.wait_until(lock, next->second.not_before);
        continue;
      }
      std::filesystem::path folder = next->first;
      Pending taken = std::move(next->second);
      pending_.erase(next);
      writing_ = true;
      lock.unlock();
      WriteOutcome outcome = write_change(folder, taken.change);
      lock.lock();
      writing_ = false;
      if (outcome != WriteOutcome::kRetry) continue;
      // Tried again later, with whatever was recorded meanwhile on top.
      auto [it, fresh] = pending_.try_emplace(folder);
      if (!fresh) taken.change.merge(std::move(it->second.change));
      taken.not_before = Clock::now() + taken.retry;
      taken.retry = std::min(taken.retry * 2, kLongestRetry);
      it->second = std::move(taken);
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::map<std::filesystem::path, Pending> pending_;  // by status folder
  bool writing_ = false;
};

StatusWriter& status_writer() {
  static StatusWriter* writer = new StatusWriter();
  return *writer;
}

}  // namespace

void publish_driven_by(const std::string& endpoint, const std::optional<std::string>& by) {
  status_writer().record(endpoint, [&] {
    Change change;
    change.driven_by = by;
    return change;
  });
}

void publish_viewer_count(const std::string& endpoint, uint64_t count) {
  status_writer().record(endpoint, [&] {
    Change change;
    change.viewer_count =
        count > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(count)) : std::nullopt;
    return change;
  });
}

void publish_input_backpressure(const std::string& endpoint, const std::atomic<bool>& flag) {
  status_writer().record(endpoint, [&] {
    Change change;
    change.input_backpressure =
        flag.load(std::memory_order_acquire) ? std::optional<bool>(true) : std::nullopt;
    return change;
  });
}

bool flush_status(std::chrono::milliseconds timeout) { return status_writer().flush(timeout); }

}  // namespace qev::broker
