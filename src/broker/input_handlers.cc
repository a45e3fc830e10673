// "input" and "endpoint-input".
#include <fmt/format.h>

#include <chrono>

#include "broker/connection.h"
#include "broker/handlers.h"
#include "broker/trace_counters.h"
#include "platform/log.h"
#include "wire/base64.h"
#include "wire/events.h"
#include "wire/session_records.h"

namespace qev::broker {

// True when the bytes were held back in the session's inject floor.
bool dispatch_input(const InjectStatePtr& inject, std::string_view bytes) {
  // A session without an InjectState has no floor, so its input is never held back.
  bool held = inject && inject->buffer_if_open(bytes);
  platform::wedge_trace(fmt::format(
      "dispatch_input: {} bytes → buffered_in_floor={} (false = passes straight to write_input)",
      bytes.size(), held ? "true" : "false"));
  return held;
}

// Copies the session's two shared pointers under the sessions lock and does the rest without it,
// so the lock is not held during an offer, and both objects stay alive if the session is removed
// meanwhile. The bytes then go to the floor or to the queue. With an op_id the same step runs
// through the effect journal, so that a repeated request is not typed twice.
HandlerResult<> handle_input(BrokerState& broker, const wire::Envelope& request,
                             const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::InputReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad input payload: {}", req.error()));
  auto bytes = wire::base64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error()));
  InputWriterPtr input;
  InjectStatePtr inject;
  {
    std::lock_guard lock(broker.sessions->mu);
    auto it = broker.sessions->by_id.find(req->session_id);
    if (it == broker.sessions->by_id.end()) {
      return std::unexpected(fmt::format("no such session {}", req->session_id));
    }
    input = it->second->input;
    inject = it->second->inject;
  }
  // Done once per request and before the bytes are dispatched, so a request that repeats an op_id
  // owes a notice too.
  if (inject && !inject->faulted()) inject->notify_input();

  if (!req->op_id) {
    if (dispatch_input(inject, *bytes)) return {};
    // Nothing answers input that went in, so input that did not is told:
    // a client must not take silence for delivery.
    EnqueueResult r = input->offer(std::move(*bytes));
    if (r != EnqueueResult::kAccepted) return std::unexpected(enqueue_error_text(r));
    return {};
  }
  auto effect = [&]() -> std::expected<void, std::string> {
    // Held-back bytes count as applied here, although they reach the queue only when the floor is
    // flushed.
    if (dispatch_input(inject, *bytes)) return {};
    // Copied, not moved: the `reapply_op_ids` switch below can run this lambda a second time, and
    // it then needs the bytes again.
    EnqueueResult r = input->offer(*bytes);
    if (r == EnqueueResult::kAccepted) return {};
    return std::unexpected(enqueue_error_text(r));
  };
  auto outcome =
      broker.effects->apply_once(req->session_id, *req->op_id, EffectKind::kPty, effect);
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error()));
  // With this switch on, a repeated op_id is typed again. The result is ignored, and an ack still
  // reports the request as already applied.
  if (broker.faults.reapply_op_ids && *outcome == ApplyOutcome::kAlreadyApplied) (void)effect();
  // Without `ack`, success is as silent as it is for input without an op_id.
  if (req->ack) {
    send_frame(conn, wire::applied_envelope(req->session_id, *req->op_id,
                                            *outcome == ApplyOutcome::kAppliedNow));
  }
  return {};
}

// Finds the session by its endpoint name and answers each well-formed request with a frame that
// says whether the input was taken. An unknown endpoint is answered with false and is not a
// handler error. A working translation binary gets the bytes as a job; otherwise they go to the
// input queue.
HandlerResult<> handle_endpoint_input(BrokerState& broker, const wire::Envelope& request,
                                      const wire::ConnWriterPtr& conn) {
  using Clock = std::chrono::steady_clock;
  auto req = wire::from_json<wire::EndpointInputReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad endpoint-input payload: {}", req.error()));
  auto bytes = wire::base64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error()));
  const bool tracing = platform::wedge_trace_enabled();
  if (tracing) {
    platform::trace_line(fmt::format("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}\n",
                           req->endpoint, drain_appends()));
  }
  InputWriterPtr input;
  InjectStatePtr inject;
  bool found = false;
  {
    // Taken before the lock, so that the traced time covers the wait for it.
    auto start = Clock::now();
    std::lock_guard lock(broker.sessions->mu);
    // An empty endpoint names no session: sessions without one host none.
    std::shared_ptr<HostedSession> match;
    if (!req->endpoint.empty()) {
      // Sessions are keyed by id, so the endpoint needs a scan; the first match is used.
      for (const auto& [id, session] : broker.sessions->by_id) {
        if (session->endpoint == req->endpoint) {
          match = session;
          break;
        }
      }
    }
    if (tracing) {
      platform::trace_line(fmt::format(
          "WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} "
          "endpoint_present={}\n",
          req->endpoint,
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(),
          broker.sessions->by_id.size(), match ? "true" : "false"));
    }
    if (match) {
      found = true;
      input = match->input;
      inject = match->inject;
    }
  }
  if (!found) {
    if (tracing) {
      platform::trace_line(fmt::format(
          "WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT "
          "resolved → registration/visibility race or reaped)\n",
          req->endpoint));
    }
    send_frame(conn, wire::endpoint_injected_envelope(req->endpoint, false));
    return {};
  }
  // With this switch on, the reply claims delivery although the bytes are dropped.
  if (broker.faults.lose_endpoint_input) {
    send_frame(conn, wire::endpoint_injected_envelope(req->endpoint, true));
    return {};
  }
  if (inject && !inject->faulted()) {
    // The text goes to the translation binary through the inject worker.
    if (inject->submit_job(*bytes)) {
      platform::trace_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary)\n",
                             req->endpoint, bytes->size()));
      send_frame(conn, wire::endpoint_injected_envelope(req->endpoint, true));
      return {};
    }
  }
  // Reached when the session has no binary, when the binary has faulted, or when the worker
  // refused the job.
  platform::trace_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)\n",
                         req->endpoint, bytes->size()));
  // The reply waits for the queue's answer: a full queue is waited for a
  // while, and input that still finds no room (or a writer that has ended)
  // is answered as not delivered, besides its "INPUT_DROPPED" line.
  const bool queued = enqueue_promised_input(*input, std::move(*bytes), "endpoint input");
  send_frame(conn, wire::endpoint_injected_envelope(req->endpoint, queued));
  return {};
}

}  // namespace qev::broker
