#include "nethost/log_budget.h"

#include <algorithm>

namespace qev::nethost {

void LogBudget::track(LockedStreamLog* log) {
  std::lock_guard lock(mu_);
  live_.insert(log);
}

void LogBudget::finished(LockedStreamLog* log) {
  std::lock_guard lock(mu_);
  if (live_.erase(log) == 0) return;
  finished_.push_back(log);
}

std::size_t LogBudget::kept() const {
  std::lock_guard lock(mu_);
  return total_;
}

void LogBudget::changed(LockedStreamLog& log, std::size_t added, std::size_t dropped) {
  std::unique_lock lock(mu_);
  total_ = total_ + added - std::min(dropped, total_ + added);
  // Each round lets go of at least one chunk, or ends.
  while (total_ > cap_) {
    LockedStreamLog* victim = nullptr;
    std::size_t keep = 0;
    if (!finished_.empty()) {
      victim = finished_.front();
      finished_.pop_front();
    } else {
      const std::size_t share = cap_ / std::max<std::size_t>(live_.size(), 1);
      if (live_.contains(&log) && log.kept_bytes.load(std::memory_order_relaxed) > share) {
        victim = &log;
      } else {
        std::size_t most = 0;
        for (auto* l : live_) {
          const std::size_t k = l->kept_bytes.load(std::memory_order_relaxed);
          if (k > most) {
            most = k;
            victim = l;
          }
        }
        if (victim == nullptr) return;
      }
      // Down to the share, or as far as the excess needs if that is less.
      const std::size_t k = victim->kept_bytes.load(std::memory_order_relaxed);
      const std::size_t excess = total_ - cap_;
      keep = std::max(share, k > excess ? k - excess : 0);
      if (keep >= k) keep = k - std::min(k, excess);  // every log is within its share
    }
    lock.unlock();
    const std::size_t gone = drop_oldest_chunks(*victim, keep);
    lock.lock();
    if (gone == 0 && keep != 0) return;  // nothing to let go of after all
    total_ -= std::min(gone, total_);
  }
}

}  // namespace qev::nethost
