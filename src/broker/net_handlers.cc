// The network requests. Payloads are decoded before the host is looked at,
// so a malformed request is reported as such by a broker without one.
#include <fmt/format.h>

#include <chrono>

#include "broker/connection.h"
#include "broker/handlers.h"
#include "broker/pair_join.h"
#include "broker/trace_counters.h"
#include "platform/log.h"
#include "wire/base64.h"
#include "wire/events.h"
#include "wire/net_records.h"

namespace qev::broker {
namespace {

constexpr std::string_view kNoHostLong = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNoHost = "net disabled";

// Returns the bare error rather than a HandlerResult, so that handlers with different value types
// can share it.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

// Unlike the other handlers here, this one treats a missing host as an ordinary answer: the reply
// goes out with a null address.
HandlerResult<> handle_net_status(BrokerState& broker, const wire::ConnWriterPtr& conn) {
  wire::NetStatusReply reply;
  if (broker.net) {
    reply.enabled = true;
    reply.node_id_hex = broker.net->node_id();
    reply.addr = broker.net->local_addr();
    reply.conn_count = broker.net->conn_count();
  } else {
    reply.addr = nullptr;
  }
  send_record(conn, "net-status-reply", std::move(reply), "NetStatusReply");
  return {};
}

// Dials an address and replies with the connection's id and the remote's identity. With an op_id
// the dial runs through the effect journal, and the reply is built from what the host recorded for
// that op, so a repeated request reports the first connection instead of opening another. Without
// one, each request dials anew.
HandlerResult<> handle_net_dial(BrokerState& broker, const wire::Envelope& request,
                                const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::NetDialReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad net-dial payload: {}", req.error()));
  NetHost* net = broker.net.get();
  if (!net) return fail(kNoHostLong);
  // Checked ahead of the journal, so a bad address is refused before the op_id is used.
  if (auto checked = net->check_addr(req->addr); !checked) {
    return std::unexpected(fmt::format("bad net-dial addr: {}", checked.error()));
  }
  const EndpointAddrJson& addr = req->addr;
  if (req->op_id) {
    const uint64_t op_id = *req->op_id;
    // The first argument is where "input" passes its session id; network operations belong to no
    // session and pass 0.
    auto outcome = broker.effects->apply_once(
        0, op_id, EffectKind::kNetDial, [&]() -> std::expected<void, std::string> {
          auto dialed = net->dial(addr);
          if (!dialed) return std::unexpected(dialed.error());
          // Recorded within the effect, so that a later request with the same op_id can find the
          // connection without dialing.
          net->record_dial_op(op_id, dialed->conn_id);
          return {};
        });
    if (!outcome) return std::unexpected(fmt::format("net-dial failed: {}", outcome.error()));
    // Asked of the host even after a fresh dial, since a repeat has no dial result to read. The
    // journal can still know an op whose connection the host no longer holds, hence the separate
    // error.
    auto conn_id = net->conn_for_dial_op(op_id);
    if (!conn_id) {
      return fail(
          "net-dial op already applied but its connection is no longer held (broker "
          "restarted); retry with a fresh op_id");
    }
    // A recorded id does not prove that the connection is still in the table, so this lookup can
    // fail on its own.
    auto remote = net->remote_id_of_conn(*conn_id);
    if (!remote) return fail("dialed connection missing from the conn table");
    send_frame(conn, wire::net_dialed_envelope(*conn_id, *remote, op_id,
                                               *outcome == ApplyOutcome::kAppliedNow,
                                               net->remote_addr_of_conn(*conn_id)));
    return {};
  }
  auto dialed = net->dial(addr);
  if (!dialed) return std::unexpected(dialed.error());
  // Nothing was checked for repetition, so the reply carries no op_id and always says that the
  // dial was made now.
  send_frame(conn, wire::net_dialed_envelope(dialed->conn_id, dialed->remote_id_hex,
                                             std::nullopt, true,
                                             net->remote_addr_of_conn(dialed->conn_id)));
  return {};
}

// Takes no payload, and the dial yields a connection without an error case. The reply has a null
// remote address.
HandlerResult<> handle_net_dial_loopback(BrokerState& broker, const wire::ConnWriterPtr& conn) {
  if (!broker.net) return fail(kNoHostLong);
  Dialed loop = broker.net->dial_loopback();
  send_frame(conn, wire::net_dialed_envelope(loop.conn_id, loop.remote_id_hex, std::nullopt,
                                             true, nullptr));
  return {};
}

// Separates two kinds of failure. A malformed payload, a missing host or a bad responder address
// is returned as a handler error; whatever goes wrong in the pairing itself is sent as a
// "pair-joined" reply with `ok` false, an error class and a retry time.
HandlerResult<> handle_pair_join(BrokerState& broker, const wire::Envelope& request,
                                 const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::PairJoinReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad pair-join payload: {}", req.error()));
  NetHost* net = broker.net.get();
  if (!net) return fail(kNoHostLong);
  std::optional<EndpointAddrJson> responder;
  // An absent address and an explicit JSON null mean the same: `responder` stays empty and nothing
  // is checked.
  if (req->responder_addr && !req->responder_addr->is_null()) {
    if (auto checked = net->check_addr(*req->responder_addr); !checked) {
      return std::unexpected(fmt::format("bad pair-join responder_addr: {}", checked.error()));
    }
    responder = *req->responder_addr;
  }
  // `pair_join` may be unset even though the broker has a host. That case is turned into a pairing
  // error, so it takes the same reply path as a pairing that was tried and failed.
  std::expected<std::string, PairingError> joined =
      broker.pair_join
          ? broker.pair_join(*net, req->subnet, req->code, responder)
          : std::unexpected(PairingError(OtherPairingError{
                "pairing is not available: this broker was bound without it"}));
  wire::PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = std::move(*joined);
  } else {
    reply.ok = false;
    reply.class_ = std::string(pairing_error_class(joined.error()));
    reply.retry_after_secs = pairing_retry_after_secs(joined.error());
    reply.detail = pairing_error_text(joined.error());
  }
  // A failed pairing is an ordinary reply, not an error.
  send_record(conn, "pair-joined", std::move(reply), "PairJoinReply");
  return {};
}

// Works like the dial: with an op_id the stream is opened through the journal and then looked up
// by that op, so a repeat gets the first stream's id with the applied-now flag false. Without one,
// each request opens another stream.
HandlerResult<> handle_net_stream_open(BrokerState& broker, const wire::Envelope& request,
                                       const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::NetStreamOpenReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad net-stream-open payload: {}", req.error()));
  NetHost* net = broker.net.get();
  if (!net) return fail(kNoHost);
  if (req->op_id) {
    const uint64_t op_id = *req->op_id;
    auto outcome = broker.effects->apply_once(
        0, op_id, EffectKind::kNetSend, [&]() -> std::expected<void, std::string> {
          auto stream = net->open_stream(req->conn_id);
          if (!stream) return std::unexpected(stream.error());
          // Must happen in the effect: the lookup below relies on this record, for this request as
          // well as for later repeats.
          net->record_stream_open_op(op_id, *stream);
          return {};
        });
    if (!outcome) {
      return std::unexpected(fmt::format("net-stream-open failed: {}", outcome.error()));
    }
    auto stream = net->stream_for_open_op(op_id);
    // The op is known to the journal but the stream is gone. Repeating the same op_id would end
    // here again, which is why the text asks for a fresh one.
    if (!stream) {
      return fail(
          "stream-open op already applied but its stream is no longer held (broker "
          "restarted); retry with a fresh op_id");
    }
    send_record(conn, "net-stream-opened",
                wire::NetStreamOpened{*stream, req->conn_id, op_id,
                                      *outcome == ApplyOutcome::kAppliedNow},
                "NetStreamOpened");
    return {};
  }
  auto stream = net->open_stream(req->conn_id);
  if (!stream) return std::unexpected(stream.error());
  send_record(conn, "net-stream-opened",
              wire::NetStreamOpened{*stream, req->conn_id, std::nullopt, true},
              "NetStreamOpened");
  return {};
}

// Sends data on a stream and, when `finish` is set, passes that on with it. With an op_id the
// sender gets a "net-sent" reply that tells a first send from a repeat; without one, success is
// silent and only a failure is reported.
HandlerResult<> handle_net_send(BrokerState& broker, wire::Envelope& request,
                                const wire::ConnWriterPtr& conn) {
  // The payload is decoded by moving its texts into the record, so the data
  // text (a frame's worth at most) is not copied, whether the payload is an
  // object or an array. The request is not read again after this.
  auto req = wire::from_json<wire::NetStreamSendReq>(std::move(request.payload));
  if (!req) return std::unexpected(fmt::format("bad net-stream-send payload: {}", req.error()));
  auto bytes = wire::base64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error()));
  NetHost* net = broker.net.get();
  if (!net) return fail(kNoHost);
  if (req->op_id) {
    auto outcome = broker.effects->apply_once(
        0, *req->op_id, EffectKind::kNetSend, [&]() -> std::expected<void, std::string> {
          // The host's result is handed on as it is, so a refused send comes back as a failed
          // outcome and no "net-sent" goes out.
          return net->send_on_stream(req->stream_id, *bytes, req->finish);
        });
    if (!outcome) {
      return std::unexpected(fmt::format("net-stream-send failed: {}", outcome.error()));
    }
    send_record(conn, "net-sent",
                wire::NetSent{req->stream_id, *req->op_id,
                              *outcome == ApplyOutcome::kAppliedNow},
                "NetSent");
    return {};
  }
  auto sent = net->send_on_stream(req->stream_id, *bytes, req->finish);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

HandlerResult<> handle_net_streams(BrokerState& broker, const wire::ConnWriterPtr& conn) {
  if (!broker.net) return fail(kNoHost);
  send_record(conn, "net-streams-reply", wire::NetStreamsReply{broker.net->list_streams()},
              "NetStreamsReply");
  return {};
}

// Registers the connection with the host as a reader of the stream from `from_seq` on. It sends no
// reply itself; on success the caller gets the stream id back.
HandlerResult<uint64_t> handle_net_stream_subscribe(BrokerState& broker,
                                                    const wire::Envelope& request,
                                                    const wire::ConnWriterPtr& conn) {
  using Clock = std::chrono::steady_clock;
  auto req = wire::from_json<wire::NetStreamSubscribeReq>(request.payload);
  if (!req) {
    return std::unexpected(fmt::format("bad net-stream-subscribe payload: {}", req.error()));
  }
  if (!broker.net) return fail(kNoHost);
  // Read before and after the call, so the trace shows how far the counter moved during the
  // subscription: 120 on entry and 150 on exit mean 30 appends.
  const uint64_t enter = drain_appends();
  const auto start = Clock::now();
  auto result = broker.net->subscribe_stream(req->stream_id, conn, req->from_seq);
  // Traced before the result is checked, so a failed subscription leaves a line too, with
  // ok=false.
  if (platform::wedge_trace_enabled()) {
    platform::trace_line(fmt::format(
        "WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} "
        "subscribe_stream_us={} ok={}\n",
        req->stream_id, enter, drain_appends(),
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(),
        result ? "true" : "false"));
  }
  if (!result) return std::unexpected(result.error());
  return req->stream_id;
}

// The presence counterpart of the stream subscription: the host gets the connection and the
// starting sequence number, but there is no stream id to hand back, so success returns nothing.
HandlerResult<> handle_net_presence_subscribe(BrokerState& broker, const wire::Envelope& request,
                                              const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::NetPresenceSubscribeReq>(request.payload);
  if (!req) {
    return std::unexpected(fmt::format("bad net-presence-subscribe payload: {}", req.error()));
  }
  if (!broker.net) return fail(kNoHost);
  if (auto r = broker.net->subscribe_presence(conn, req->from_seq); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace qev::broker
