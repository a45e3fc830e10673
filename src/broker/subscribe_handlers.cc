// "subscribe" and "unsubscribe".
#include <fmt/format.h>

#include <chrono>

#include "broker/connection.h"
#include "broker/handlers.h"
#include "broker/subscription.h"
#include "broker/trace_counters.h"
#include "platform/guarded_thread.h"
#include "platform/log.h"
#include "wire/events.h"
#include "wire/session_records.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;

// Whole microseconds, truncated: a wait of 1999 ns is reported as 1. The unsigned cast relies on
// the steady clock never running backwards, so the differences passed in are not negative.
uint64_t micros(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Control breaks out to the final return, so a value outside the named ones counts as control too.
// Without a default case, compilers can warn when an enumerator is added and not handled here.
Intent intent_of(wire::AttachIntent intent) {
  switch (intent) {
    case wire::AttachIntent::Viewer: return Intent::kViewer;
    case wire::AttachIntent::Take: return Intent::kTake;
    case wire::AttachIntent::Control: break;
  }
  return Intent::kControl;
}

wire::SubscribeOutcome wire_outcome(const Outcome& outcome) {
  switch (outcome.role) {
    case Outcome::Role::kController: return wire::SubscribeOutcome::controller();
    case Outcome::Role::kViewer: return wire::SubscribeOutcome::viewer();
    case Outcome::Role::kTookControl: return wire::SubscribeOutcome::took_control();
    case Outcome::Role::kBusyControlled: break;
  }
  // Only the busy outcome carries text: the holder's name, or the cap message when a viewer was
  // refused.
  return wire::SubscribeOutcome::busy_controlled(outcome.by.value_or(""));
}

}  // namespace

// Works in two locked steps that never overlap: the map lock to find the session, then the
// session's log lock to settle the role. A busy_controlled outcome is still a success here and is
// sent as a normal reply; errors are a bad payload, an unknown session or a pump thread that did
// not start.
HandlerResult<uint64_t> handle_subscribe(BrokerState& broker, const wire::Envelope& request,
                                         const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::SubscribeReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad subscribe payload: {}", req.error()));
  const bool tracing = platform::wedge_trace_enabled();
  const uint64_t sid = req->session_id;
  auto start = Clock::now();
  SessionLogPtr log;
  {
    std::lock_guard lock(broker.sessions->mu);
    if (tracing) {
      platform::trace_line(fmt::format("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}\n", sid,
                             micros(Clock::now() - start)));
    }
    auto it = broker.sessions->by_id.find(sid);
    if (it == broker.sessions->by_id.end()) {
      return std::unexpected(fmt::format("no such session {}", sid));
    }
    // Taking the log pointer out lets the map lock go before this session's log lock is awaited,
    // so one busy session does not hold up lookups of the others.
    log = it->second->output_log;
  }
  std::expected<Outcome, std::error_code> outcome;
  {
    auto wait_start = Clock::now();
    std::lock_guard lock(log->mu);
    // Splits the time waiting for the lock from the time spent under it: with reads at 0, 40 and
    // 55 us the trace shows a wait of 40 and a resolve of 15.
    auto resolve_start = Clock::now();
    outcome = subscribe_session(log->log, conn, req->from_seq, intent_of(req->intent), req->by);
    if (tracing) {
      platform::trace_line(fmt::format(
          "WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} "
          "drain_appends_so_far={}\n",
          sid, micros(resolve_start - wait_start), micros(Clock::now() - resolve_start),
          drain_appends()));
    }
  }
  if (!outcome) {
    return std::unexpected(
        fmt::format("subscribe failed: {}", platform::thread_start_failed("output pump", outcome.error())));
  }
  // The reply is sent after the log lock is released, so the send does not lengthen the time the
  // session's log is held.
  auto send_start = Clock::now();
  send_frame(conn, wire::subscribed_envelope(sid, wire_outcome(*outcome)));
  if (tracing) {
    platform::trace_line(fmt::format("WEDGE_TRACE subscribe sid={} reply_send_us={}\n", sid,
                           micros(Clock::now() - send_start)));
  }
  return sid;
}

// A session that is already gone is not an error: the client wanted no more output from it, and a
// late request gets that with just a trace line.
HandlerResult<> handle_unsubscribe(BrokerState& broker, const wire::Envelope& request,
                                   const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::UnsubscribeReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad unsubscribe payload: {}", req.error()));
  auto session = find_session(broker, req->session_id);
  if (!session) {
    platform::trace_line(fmt::format("DBG unsubscribe: no session {}\n", req->session_id));
    return {};
  }
  // Carried out of the locked block so that stop_pumps runs without the log lock and does not hold
  // up work on the session's log.
  std::vector<PumpEndPtr> withdrawn;
  {
    std::lock_guard lock(session->output_log->mu);
    withdrawn = session->output_log->log.remove_subscriber(conn);
  }
  // Whatever this connection is sent after this request (a reply, a new
  // subscription's frames) follows everything of the withdrawn ones.
  stop_pumps(conn, withdrawn);
  return {};
}

}  // namespace qev::broker
