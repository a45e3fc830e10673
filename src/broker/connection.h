// One client connection: the hello check, the request loop, dispatch on the
// request kind, and the withdrawal of the connection's subscriptions when it
// ends.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "broker/broker_state.h"
#include "platform/local_socket.h"
#include "wire/conn_writer.h"
#include "wire/envelope.h"
#include "wire/frames.h"
#include "wire/record_codec.h"

namespace qev::broker {

// Runs until the connection ends. Fails only for a refused or unreadable
// hello (nothing is written to the client then).
std::expected<void, std::string> handle_connection(BrokerStatePtr broker, platform::LocalStream stream);

// Writes one envelope; a failed write is noticed by the connection's reader.
void send_frame(const wire::ConnWriterPtr& conn, const wire::Envelope& envelope);
// Sends an "error" frame {message}.
void send_error(const wire::ConnWriterPtr& conn, std::string_view message);

// Sends `record` as the payload of a `kind` frame; `what` names the record
// should it fail to encode.
template <class R>
void send_record(const wire::ConnWriterPtr& conn, std::string_view kind, R record,
                 std::string_view what) {
  conn->write(wire::encode_or_throw(wire::make_envelope(kind, wire::to_json(std::move(record))), what));
}

}  // namespace qev::broker
