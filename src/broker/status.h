// Updates of a hosted identity's status file. Sessions without an endpoint
// have none; every failure is ignored, and a status-file lock that stays
// taken for long makes the update be skipped rather than stall the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qev::broker {

void publish_driven_by(const std::string& endpoint, const std::optional<std::string>& by);
void publish_viewer_count(const std::string& endpoint, uint64_t count);
void publish_input_backpressure(const std::string& endpoint, bool on);

}  // namespace qev::broker
