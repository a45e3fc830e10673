// Hooks for tests into a running host, in place of reaching into its
// tables: nothing outside tests calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "nethost/host.h"
#include "nethost/host_state.h"

namespace qev::nethost::testing {

struct HostAccess {
  static const std::shared_ptr<HostShared>& shared(const Host& host) { return host.shared_; }
};

// The entry of stream `stream_id` in the host's table, taken under its
// lock; std::out_of_range when there is none.
std::shared_ptr<StreamEntry> stream_entry(const Host& host, std::uint64_t stream_id);

// Runs `task` on the pool that the subnet and roster stores' calls use.
void post_to_writers(const Host& host, std::function<void()> task);

}  // namespace qev::nethost::testing
