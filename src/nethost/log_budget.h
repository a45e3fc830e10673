// The bytes that all stream logs of a host keep together, held within a cap.
//
// A peer decides how much it sends, and logs stay for the host's life, so
// without a host-wide bound a few peers opening streams and leaving would
// grow the heap for good. When the logs together keep more than the cap:
//   1. the logs of finished streams (nothing more can pass either way: their
//      connection closed, or both sides ended them) let go of all their
//      chunks, the longest finished first; their table entries, numbering
//      and end stay, so a later subscription gets the end and no data;
//   2. with none left, the live logs share the cap evenly: a log keeping
//      more than the cap divided by the number of live logs lets go of its
//      oldest chunks, as it does beyond its chunk capacity. Data is never
//      refused and no reader waits: a subscriber that follows a stream gets
//      every chunk live; only what a later subscription can replay shrinks.
// So the total comes back within the cap after every append (frames still
// queued for a subscriber keep their bytes until written).
//
// The budget's lock is a leaf: it is never held while a log's lock is
// taken, nor taken under one. Logs are registered for the host's life (the
// stream table holds them), so the budget refers to them by address.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "nethost/logs.h"
#include "platform/ring_queue.h"

namespace qev::nethost {

class LogBudget {
 public:
  explicit LogBudget(std::size_t cap) : cap_(cap) {}
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // A new log, live.
  void track(LockedStreamLog* log);
  // The log's stream has finished: its chunks are the first to go.
  void finished(LockedStreamLog* log);
  // `log` kept `added` more bytes and let go of `dropped` of its own; lets
  // go of others' (or its own) until the total is within the cap.
  void changed(LockedStreamLog& log, std::size_t added, std::size_t dropped);

  std::size_t kept() const;
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_set<LockedStreamLog*> live_;
  platform::RingQueue<LockedStreamLog*> finished_;  // the longest finished first
};

}  // namespace qev::nethost
