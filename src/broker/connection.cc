#include "broker/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "broker/handlers.h"
#include "broker/trace_counters.h"
#include "platform/log.h"
#include "wire/frame_codec.h"
#include "wire/session_records.h"
#include "wire/transport.h"

namespace qev::broker {
namespace {

// What a connection joined, withdrawn when it ends.
struct Bookkeeping {
  std::vector<uint64_t> sessions;  // duplicates allowed
  std::vector<uint64_t> streams;
  bool presence = false;
};

// Reads of a connection's hello, none of them waiting past the deadline: a
// client that connects and never says hello must not hold its thread.
class HelloReader final : public wire::Reader {
 public:
  HelloReader(const platform::LocalStream& stream, std::chrono::steady_clock::time_point deadline)
      : stream_(stream), socket_(stream), deadline_(deadline) {}

  std::expected<size_t, wire::IoError> read(std::span<char> buf) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    auto ready = stream_.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!ready) return std::unexpected(wire::IoError::from(ready.error()));
    if (!*ready) return std::unexpected(wire::IoError::invalid_data("no hello in time"));
    return socket_.read(buf);
  }

 private:
  const platform::LocalStream& stream_;
  wire::SocketStream socket_;
  std::chrono::steady_clock::time_point deadline_;
};

// Reads of a connection's requests. Each read first waits until the
// connection is readable: a thread blocked in the read itself would be woken
// each time the client reads a frame (room to write frees up on the same
// socket), thousands of times a second under bulk output, to read nothing.
// A wait for readability is woken by input only.
class RequestReader final : public wire::Reader {
 public:
  explicit RequestReader(const platform::LocalStream& stream) : stream_(stream), socket_(stream) {}

  std::expected<size_t, wire::IoError> read(std::span<char> buf) override {
    for (;;) {
      auto ready = stream_.wait_readable(std::chrono::hours(1));
      if (!ready) return std::unexpected(wire::IoError::from(ready.error()));
      if (*ready) return socket_.read(buf);
    }
  }

 private:
  const platform::LocalStream& stream_;
  wire::SocketStream socket_;
};

void trace_conn(std::string_view event) {
  if (!platform::wedge_trace_enabled()) return;
  platform::trace_line(fmt::format("WEDGE_TRACE {} drain_appends={}\n", event, drain_appends()));
}

template <class T>
void report(const wire::ConnWriterPtr& conn, const HandlerResult<T>& result) {
  if (!result) send_error(conn, result.error());
}

// The request is the handler's to take apart (see handle_net_send).
void dispatch(BrokerState& broker, wire::Envelope& request, const wire::ConnWriterPtr& conn,
              Bookkeeping& book) {
  const std::string& kind = request.kind;
  if (kind == "spawn") {
    auto r = handle_spawn(broker, request, conn);
    if (r) book.sessions.push_back(*r);
    report(conn, r);
  } else if (kind == "subscribe") {
    auto r = handle_subscribe(broker, request, conn);
    if (r) book.sessions.push_back(*r);
    report(conn, r);
  } else if (kind == "unsubscribe") {
    report(conn, handle_unsubscribe(broker, request, conn));
  } else if (kind == "input") {
    report(conn, handle_input(broker, request, conn));
  } else if (kind == "resize") {
    report(conn, handle_resize(broker, request, conn));
  } else if (kind == "kill") {
    report(conn, handle_kill(broker, request));
  } else if (kind == "net-status") {
    report(conn, handle_net_status(broker, conn));
  } else if (kind == "net-dial") {
    report(conn, handle_net_dial(broker, request, conn));
  } else if (kind == "net-dial-loopback") {
    report(conn, handle_net_dial_loopback(broker, conn));
  } else if (kind == "pair-join") {
    report(conn, handle_pair_join(broker, request, conn));
  } else if (kind == "net-stream-open") {
    report(conn, handle_net_stream_open(broker, request, conn));
  } else if (kind == "net-stream-send") {
    report(conn, handle_net_send(broker, request, conn));
  } else if (kind == "net-streams") {
    report(conn, handle_net_streams(broker, conn));
  } else if (kind == "sessions") {
    list_sessions(broker, conn);
  } else if (kind == "endpoint-input") {
    report(conn, handle_endpoint_input(broker, request, conn));
  } else if (kind == "net-stream-subscribe") {
    auto r = handle_net_stream_subscribe(broker, request, conn);
    if (r) book.streams.push_back(*r);
    report(conn, r);
  } else if (kind == "net-presence-subscribe") {
    auto r = handle_net_presence_subscribe(broker, request, conn);
    if (r) book.presence = true;
    report(conn, r);
  } else if (kind == "brain-restart") {
    handle_brain_restart(broker, conn);
  } else {
    send_error(conn, fmt::format("unknown command kind {}", kind));
  }
}

void clean_up(BrokerState& broker, const wire::ConnWriterPtr& conn, const Bookkeeping& book) {
  // The logs are collected under the sessions lock and changed after it is
  // released: nobody waits for one session while holding the map.
  std::vector<SessionLogPtr> logs;
  {
    std::lock_guard map_lock(broker.sessions->mu);
    for (uint64_t id : book.sessions) {
      auto it = broker.sessions->by_id.find(id);
      if (it != broker.sessions->by_id.end()) logs.push_back(it->second->output_log);
    }
  }
  for (const SessionLogPtr& session : logs) {
    std::lock_guard session_lock(session->mu);
    session->log.remove_subscriber(conn);
  }
  if (broker.net) {
    for (uint64_t stream : book.streams) broker.net->drop_stream_subscriber(stream, conn);
    if (book.presence) broker.net->unsubscribe_presence(conn);
  }
}

}  // namespace

void send_frame(const wire::ConnWriterPtr& conn, const wire::Envelope& envelope) {
  auto bytes = wire::encode_frame(envelope);
  if (!bytes) return;
  conn->write(std::string_view(*bytes));
}

void send_error(const wire::ConnWriterPtr& conn, std::string_view message) {
  send_record(conn, "error", wire::ErrorEvent{std::string(message)}, "ErrorEvent");
}

std::expected<void, std::string> handle_connection(BrokerStatePtr broker, platform::LocalStream stream) {
  auto writer_side = stream.try_clone();
  if (!writer_side) return std::unexpected(writer_side.error().message);
  auto conn = std::make_shared<wire::ConnWriter>(std::move(*writer_side), broker->write_timeout);
  // Known to the broker until it ends, so that a broker that stops can
  // shut it down; one that has stopped shuts it down here.
  if (!broker->connections.add(conn)) conn->shutdown();
  struct Forget {
    OpenConnections& open;
    const wire::ConnWriterPtr& conn;
    ~Forget() { open.remove(conn); }
  } forget{broker->connections, conn};
  trace_conn("conn_open");
  HelloReader hello_in(stream, std::chrono::steady_clock::now() + broker->hello_timeout);
  auto hello = wire::accept_hello(hello_in, wire::Role::Brain);
  if (!hello) return std::unexpected(hello.error().message);
  trace_conn("conn_hello");

  Bookkeeping book;
  RequestReader requests(stream);
  wire::BufferedReader in(requests);
  for (;;) {
    auto request = wire::read_frame(in);
    if (!request) break;
    if (platform::wedge_trace_enabled() &&
        (request->kind == "subscribe" || request->kind == "net-stream-subscribe" ||
         request->kind == "endpoint-input")) {
      platform::trace_line(fmt::format("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}\n",
                             request->kind, drain_appends()));
    }
    try {
      dispatch(*broker, *request, conn, book);
    } catch (const std::exception& e) {
      // Fatal to this connection only; what it joined is still withdrawn.
      platform::event_line(fmt::format("connection: {}\n", e.what()));
      break;
    }
  }
  clean_up(*broker, conn, book);
  return {};
}

}  // namespace qev::broker
