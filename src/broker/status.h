// Updates of a hosted identity's status file (info.json). Sessions without
// an endpoint have none.
//
// Callers only record the change: one status writer thread applies the
// latest recorded state of each endpoint, so the output path, which records
// changes under a session lock, never waits for the file, its lock or the
// disk. Changes recorded while an update is pending are merged into it (the
// latest value of each field wins). An update that cannot be made (the
// file's lock stays taken, the lock file cannot be opened, info.json cannot
// be read, decoded or replaced: out of descriptors, a read-only or full
// disk) is tried again later with the latest state, with a growing pause,
// until it lands; the first failure of such a run writes one
// "STATUS_RETRY: ..." line. Only a status file that is not there ends it: a
// missing info.json (or status folder) is never created here, and an
// update for it is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace qev::broker {

// Starts the writer thread unless it runs (the broker's bind does, before
// anything can fail). Until it runs, changes are recorded and each new one
// tries to start it again.
std::expected<void, std::error_code> start_status_writer();

void publish_driven_by(const std::string& endpoint, const std::optional<std::string>& by);
void publish_viewer_count(const std::string& endpoint, uint64_t count);
// Records the value `flag` holds when the change is recorded, so that of two
// opposite changes on two threads the file ends with the flag's last value.
void publish_input_backpressure(const std::string& endpoint, const std::atomic<bool>& flag);

// Waits until no update is pending or being written, at most `timeout`.
// False when the time ran out (an update keeps failing, for instance).
bool flush_status(std::chrono::milliseconds timeout);

}  // namespace qev::broker
