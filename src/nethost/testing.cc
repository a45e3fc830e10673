/*
 * Works on the host's shared state through HostAccess.
 */
#include "nethost/testing.h"

#include <asio/post.hpp>

namespace qev::nethost::testing {

std::shared_ptr<StreamEntry> stream_entry(const Host& host, std::uint64_t stream_id) {
  HostShared& shared = *HostAccess::shared(host);
  std::lock_guard lock(shared.streams_mu);
  return shared.streams.at(stream_id);
}

void post_to_writers(const Host& host, std::function<void()> task) {
  // asio::post queues the task and returns without running it here, even when called from a pool
  // thread.
  asio::post(*HostAccess::shared(host)->writers, std::move(task));
}

}  // namespace qev::nethost::testing
