#include "broker/broker.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "broker/broker_state.h"
#include "broker/connection.h"
#include "broker/status.h"
#include "platform/guarded_thread.h"
#include "platform/log.h"
#include "platform/thread_group.h"
#include "store/home.h"
#include "wire/transport.h"

namespace qev::broker {

std::expected<Broker, BrokerError> bind(BindOptions options) {
  if (options.journal.empty()) {
    auto journal = store::default_journal_path();
    if (!journal) return std::unexpected(journal.error().message());
    options.journal = std::move(*journal);
  }
  // The threads every failure report and status change goes through, made
  // while nothing runs yet: later, a process out of threads still reports.
  if (auto started = platform::start_trace_writer(); !started) {
    return std::unexpected(platform::thread_start_failed("trace writer", started.error()));
  }
  if (auto started = start_status_writer(); !started) {
    return std::unexpected(platform::thread_start_failed("status writer", started.error()));
  }
  auto listener = wire::listen(options.name);
  if (!listener) return std::unexpected(listener.error().message);
  auto sessions = std::make_shared<SessionMap>();
  auto effects = EffectJournal::open(options.journal);
  if (!effects) return std::unexpected(effects.error());  // the listener closes here
  auto state = std::make_shared<BrokerState>();
  state->listener = std::move(*listener);
  state->sessions = std::move(sessions);
  state->effects = std::move(*effects);
  state->ring_capacity = options.limits.ring_capacity;
  state->write_timeout = options.limits.write_timeout;
  state->net = std::move(options.net);
  state->brain_restart = std::move(options.brain_restart);
  state->input_room_wait = options.limits.input_room_wait;
  state->hello_timeout = options.limits.hello_timeout;
  state->pair_join = std::move(options.pair_join);
  state->faults = options.faults;
  return Broker(std::move(state));
}

BrokerError Broker::serve() const {
  const BrokerStatePtr& broker = state_;
  // Counted until it returns, so that stop() waits for it too.
  auto serving = broker->threads->stay();
  auto pause = kFirstAcceptRetry;
  bool failing = false;
  // A failure that may pass: one line per run of them, then a pause that
  // grows while they last. Clients wait in the backlog meanwhile.
  auto retry_after = [&](std::string_view failure) {
    if (!failing) platform::event_line(fmt::format("ACCEPT_RETRY: {} — retrying\n", failure));
    failing = true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestAcceptRetry);
  };
  for (;;) {
    auto stream = broker->listener.accept();
    if (!stream) {
      if (!platform::accept_failure_is_transient(stream.error())) return stream.error().message;
      retry_after(stream.error().message);
      continue;
    }
    // Held here, not by the thread's body: a start that fails destroys the
    // body, and the client is served once a thread can be made.
    auto accepted = std::make_shared<platform::LocalStream>(std::move(*stream));
    for (;;) {
      auto started = platform::start_detached_in(broker->threads.get(), "connection", [broker, accepted] {
        (void)handle_connection(broker, std::move(*accepted));
      });
      if (started) break;
      retry_after(platform::thread_start_failed("connection", started.error()));
    }
    failing = false;
    pause = kFirstAcceptRetry;
  }
}

std::expected<std::thread, BrokerError> Broker::accept_one() const {
  const BrokerStatePtr& broker = state_;
  auto stream = broker->listener.accept();
  if (!stream) return std::unexpected(stream.error().message);
  auto accepted = std::make_shared<platform::LocalStream>(std::move(*stream));
  auto thread = platform::start_guarded("connection", [broker, accepted] {
    (void)handle_connection(broker, std::move(*accepted));
  });
  if (!thread) return std::unexpected(platform::thread_start_failed("connection", thread.error()));
  return std::move(*thread);
}

size_t Broker::session_count() const {
  std::lock_guard lock(state_->sessions->mu);
  return state_->sessions->by_id.size();
}

size_t Broker::end_sessions(std::chrono::milliseconds grace) const {
  using Clock = std::chrono::steady_clock;
  const auto kill_at = Clock::now() + grace;
  const auto give_up_at = kill_at + kKilledSessionsWait;
  SessionMap& map = *state_->sessions;
  std::unordered_set<uint64_t> hung_up;
  // Signals go out under the sessions lock: each takes only the surface's
  // killer lock, a leaf (as "kill" does).
  std::unique_lock lock(map.mu);
  while (!map.by_id.empty()) {
    const auto now = Clock::now();
    if (now >= give_up_at) break;
    const bool killing = now >= kill_at;
    for (auto& [id, session] : map.by_id) {
      if (killing) {
        session->surface->kill();
      } else if (hung_up.insert(id).second) {
        session->surface->hang_up();
      }
    }
    map.changed.wait_until(lock, killing ? give_up_at : kill_at);
  }
  return map.by_id.size();
}

std::shared_ptr<EffectJournal> Broker::effects() const { return state_->effects; }

StopReport Broker::stop(std::chrono::milliseconds grace) const {
  BrokerState& broker = *state_;
  broker.listener.shutdown();
  {
    std::lock_guard lock(broker.sessions->mu);
    broker.sessions->closed = true;
  }
  // A connection's thread ends once its reads fail; its pumps' writes fail
  // at once instead of waiting out the write time-out.
  for (const wire::ConnWriterPtr& conn : broker.connections.close()) conn->shutdown();
  StopReport report;
  report.sessions_left = end_sessions(grace);
  report.threads_left =
      broker.threads->wait_until_idle(std::chrono::steady_clock::now() + kStopThreadsWait);
  return report;
}

bool OpenConnections::add(const wire::ConnWriterPtr& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  open_.insert(conn);
  return true;
}

void OpenConnections::remove(const wire::ConnWriterPtr& conn) {
  std::lock_guard lock(mu_);
  open_.erase(conn);
}

std::vector<wire::ConnWriterPtr> OpenConnections::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::vector<wire::ConnWriterPtr> open(open_.begin(), open_.end());
  open_.clear();
  return open;
}

}  // namespace qev::broker
