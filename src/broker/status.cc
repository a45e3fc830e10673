#include "broker/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "store/home.h"
#include "store/info.h"
#include "store/read_file.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;

// How long one update waits for another holder of the status-file lock
// before it is put back to be tried again.
constexpr std::chrono::milliseconds kLockWait{250};
// Reads of info.json in a row before it counts as unreadable, as every
// reader of it does.
constexpr int kReadAttempts = 5;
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
  bool reported = false;  // this run of failures has had its line
};

enum class WriteOutcome { kWritten, kNoFile, kRetry };

struct Attempt {
  WriteOutcome outcome;
  std::string failure;  // kRetry: what stood in the way
};

bool names_nothing(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// info.json decoded, trying 5 times in a row as every reader does. The
// error tells a missing file (no_such_file_or_directory) apart from one that
// could not be read or decoded.
std::expected<store::InfoJson, std::pair<std::error_code, std::string>> read_status(
    const std::filesystem::path& folder) {
  const auto path = folder / "info.json";
  std::pair<std::error_code, std::string> last;
  for (int i = 0; i < kReadAttempts; ++i) {
    auto text = store::read_file(path);
    if (!text) {
      last = {text.error(), fmt::format("{}: {}", path.string(), text.error().message())};
      continue;
    }
    auto info = store::parse_info(*text);
    if (info) return std::move(*info);
    last = {std::make_error_code(std::errc::invalid_argument),
            fmt::format("{}: {}", path.string(), info.error())};
  }
  return std::unexpected(std::move(last));
}

// The read-change-write of info.json under its lock, the lock waited for a
// bounded time. Only a status file that is not there is given up: any
// other failure (out of descriptors, a read-only or full disk, a file that
// cannot be read or decoded now) may pass, and the change is tried again.
Attempt write_change(const std::filesystem::path& folder, const Change& change) {
  const auto deadline = Clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(500);
  const auto lock_path = folder / ".info.lock";
  for (;;) {
    auto lock = platform::FileLock::try_acquire(lock_path);
    if (lock) {
      auto info = read_status(folder);
      if (!info) {
        // info.json is never created here.
        if (names_nothing(info.error().first)) return {WriteOutcome::kNoFile, {}};
        return {WriteOutcome::kRetry, std::move(info.error().second)};
      }
      change.apply(*info);
      auto wrote = store::write_info(folder, *info);
      if (wrote) return {WriteOutcome::kWritten, {}};
      return {WriteOutcome::kRetry,
              fmt::format("{}: {}", (folder / "info.json").string(), wrote.error().message())};
    }
    // No status folder: no status file to keep.
    if (names_nothing(lock.error())) return {WriteOutcome::kNoFile, {}};
    if (lock.error() == std::errc::resource_unavailable_try_again) {
      if (Clock::now() + pause > deadline) {
        return {WriteOutcome::kRetry, fmt::format("{}: held by another updater", lock_path.string())};
      }
    } else {
      return {WriteOutcome::kRetry, fmt::format("{}: {}", lock_path.string(), lock.error().message())};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// The recorded changes and the one thread that writes them. Made once and
// never destroyed: the thread may still be writing while the process ends.
class StatusWriter {
 public:
  std::expected<void, std::error_code> start() {
    std::lock_guard lock(mu_);
    return start_locked();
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
      // A writer that could not be started yet finds the change once it
      // runs.
      if (!running_) {
        (void)start_locked();
        return;
      }
    }
    work_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!running_) (void)start_locked();
    return idle_.wait_for(lock, timeout, [&] { return pending_.empty() && !writing_; });
  }

 private:
  std::expected<void, std::error_code> start_locked() {
    if (running_) return {};
    // The new thread waits for mu_, held here, before it looks at the work.
    auto thread = platform::start_thread("status_writer", [this] { run(); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    running_ = true;
    return {};
  }

  void run() noexcept {
    for (;;) {
      try {
        loop();
      } catch (const std::exception& e) {
        // Out of memory, most likely. What was taken out is lost; the next
        // change of that status file writes it whole again.
        report_failure(e.what());
      } catch (...) {
        report_failure("unknown error");
      }
      {
        std::lock_guard lock(mu_);
        writing_ = false;
      }
      idle_.notify_all();
      std::this_thread::sleep_for(kPauseAfterFailure);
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
      Attempt attempt = write_change(folder, taken.change);
      if (attempt.outcome == WriteOutcome::kRetry && !taken.reported) {
        platform::event_line(fmt::format("STATUS_RETRY: {} — retrying\n", attempt.failure));
        taken.reported = true;
      }
      lock.lock();
      writing_ = false;
      if (attempt.outcome != WriteOutcome::kRetry) continue;
      // Tried again later, with whatever was recorded meanwhile on top.
      auto [it, fresh] = pending_.try_emplace(folder);
      if (!fresh) taken.change.merge(std::move(it->second.change));
      taken.not_before = Clock::now() + taken.retry;
      taken.retry = std::min(taken.retry * 2, kLongestRetry);
      it->second = std::move(taken);
    }
  }

  static void report_failure(const char* what) noexcept {
    try {
      platform::event_line(std::string("status writer: ") + what + "\n");
    } catch (...) {
    }
  }

  static constexpr std::chrono::milliseconds kPauseAfterFailure{10};

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::map<std::filesystem::path, Pending> pending_;  // by status folder
  bool writing_ = false;
  bool running_ = false;  // the writer thread was started
};

StatusWriter& status_writer() {
  static StatusWriter* writer = new StatusWriter();
  return *writer;
}

}  // namespace

std::expected<void, std::error_code> start_status_writer() {
  try {
    return status_writer().start();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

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
