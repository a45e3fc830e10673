#include "broker/broker.h"

#include <fmt/format.h>

#include <algorithm>

#include "broker/connection.h"
#include "broker/thread_body.h"
#include "broker/trace.h"
#include "store/home.h"
#include "wire/transport.h"

namespace qev::broker {

std::expected<Broker, BrokerError> bind(std::string_view name) {
  auto journal = store::default_journal_path();
  if (!journal) return std::unexpected(journal.error().message());
  return bind_with_journal(name, *journal);
}

std::expected<Broker, BrokerError> bind_with_journal(std::string_view name,
                                                     const std::filesystem::path& journal) {
  return bind_with(name, journal, nullptr);
}

std::expected<Broker, BrokerError> bind_with(std::string_view name,
                                             const std::filesystem::path& journal,
                                             std::shared_ptr<NetHost> net) {
  return bind_inner(name, journal, std::move(net), BrokerOptions{});
}

std::expected<Broker, BrokerError> bind_inner(std::string_view name,
                                              const std::filesystem::path& journal,
                                              std::shared_ptr<NetHost> net,
                                              const BrokerOptions& options) {
  auto listener = wire::listen(name);
  if (!listener) return std::unexpected(listener.error().message);
  auto sessions = std::make_shared<SessionMap>();
  auto effects = EffectJournal::open(journal);
  if (!effects) return std::unexpected(effects.error());  // the listener closes here
  auto state = std::make_shared<BrokerState>();
  state->listener = std::move(*listener);
  state->sessions = std::move(sessions);
  state->effects = std::move(*effects);
  state->ring_capacity = options.ring_capacity;
  state->write_timeout = options.write_timeout;
  state->net = std::move(net);
  state->brain_restart = options.brain_restart;
  state->input_room_wait = options.input_room_wait;
  state->hello_timeout = options.hello_timeout;
  state->pair_join = options.pair_join;
  state->faults = options.faults;
  return state;
}

BrokerError serve(const Broker& broker) {
  auto pause = kFirstAcceptRetry;
  bool failing = false;
  for (;;) {
    auto stream = broker->listener.accept();
    if (!stream) {
      if (!platform::accept_failure_is_transient(stream.error())) return stream.error().message;
      // One line per run of failures; clients wait in the backlog meanwhile.
      if (!failing) {
        trace_line(fmt::format("ACCEPT_RETRY: {} — retrying\n", stream.error().message));
      }
      failing = true;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestAcceptRetry);
      continue;
    }
    failing = false;
    pause = kFirstAcceptRetry;
    start_detached("connection", [broker, stream = std::move(*stream)]() mutable {
      (void)handle_connection(broker, std::move(stream));
    });
  }
}

std::expected<std::thread, BrokerError> accept_one(const Broker& broker) {
  auto stream = broker->listener.accept();
  if (!stream) return std::unexpected(stream.error().message);
  return start_guarded("connection", [broker, stream = std::move(*stream)]() mutable {
    (void)handle_connection(broker, std::move(stream));
  });
}

size_t session_count(const BrokerState& broker) {
  std::lock_guard lock(broker.sessions->mu);
  return broker.sessions->by_id.size();
}

std::shared_ptr<EffectJournal> effects(const BrokerState& broker) { return broker.effects; }

}  // namespace qev::broker
