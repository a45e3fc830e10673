// The sending half of one client connection, shared by every thread that
// writes to that client: its handler, its pumps, exit watchers and the
// network host. Each frame is written whole under the writer lock, so frames
// of different threads never interleave.
//
// A frame may also be offered without waiting (try_write); when only part of
// it fits, the writer keeps the rest and puts it out first at the next write,
// so frames still never interleave.
//
// A client that stops reading cannot hold its writers for good: a frame that
// cannot be written within the write time-out breaks the writer, shuts the
// socket down (which ends the connection's reader too) and fails every later
// write at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/local_socket.h"

namespace qev::wire {

// One encoded frame (length prefix and body), shared by all its receivers.
using Frame = std::shared_ptr<const std::string>;

inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{30000};

enum class TryWriteResult {
  kWritten,     // the whole frame is in the socket
  kHeld,        // part of it is; the writer keeps the rest for the next write
  kWouldBlock,  // nothing was written: another thread is writing, a rest is
                // still kept, or the socket is full
  kBroken,      // the writer is broken; nothing was written
};

class ConnWriter {
 public:
  // `stream` is a handle of its own on the connection; the connection's
  // reader holds another.
  explicit ConnWriter(platform::LocalStream stream,
                      std::chrono::milliseconds write_timeout = kDefaultWriteTimeout);
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Writes one encoded frame. False when the writer is broken or the write
  // failed or timed out.
  bool write(std::string_view frame_bytes);
  bool write(const Frame& frame) { return frame ? write(std::string_view(*frame)) : false; }

  // Writes encoded frames in order, as write would one after another, but
  // in as few system calls as they fit. Each frame has the write time-out
  // from the moment the one before it went out. No frames: puts out what
  // try_write left held, if anything.
  bool write_all(std::span<const std::string_view> frames);

  // Writes as much of one encoded frame as fits now, never waiting (not even
  // for the writer lock). After kHeld some later write must follow (an empty
  // one will do) to put the rest out.
  TryWriteResult try_write(std::string_view frame_bytes);

  // Whether an earlier write failed.
  bool broken() const;

  // Shuts the socket down both ways; later writes fail.
  void shutdown();

 private:
  bool write_locked(std::string_view bytes);
  bool send_all_until(std::span<const std::string_view> frames);
  bool send_until(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  void break_locked();

  mutable std::mutex mu_;
  platform::LocalStream stream_;
  std::chrono::milliseconds write_timeout_;
  bool broken_ = false;
  std::string held_;  // the unwritten rest of a frame given to try_write
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

}  // namespace qev::wire
