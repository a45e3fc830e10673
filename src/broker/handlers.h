// Request handlers. Each decodes its own payload and returns an error text
// on failure, which the connection answers with an "error" frame.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "broker/broker_state.h"
#include "wire/conn_writer.h"
#include "wire/envelope.h"

namespace qev::broker {

template <class T = void>
using HandlerResult = std::expected<T, std::string>;

// Sessions (the session id is recorded by the connection on success).
HandlerResult<uint64_t> handle_spawn(BrokerState& broker, const wire::Envelope& request,
                                     const wire::ConnWriterPtr& conn);
HandlerResult<> handle_kill(BrokerState& broker, const wire::Envelope& request);
HandlerResult<> handle_resize(BrokerState& broker, const wire::Envelope& request,
                              const wire::ConnWriterPtr& conn);
HandlerResult<uint64_t> handle_subscribe(BrokerState& broker, const wire::Envelope& request,
                                         const wire::ConnWriterPtr& conn);
HandlerResult<> handle_unsubscribe(BrokerState& broker, const wire::Envelope& request,
                                   const wire::ConnWriterPtr& conn);
HandlerResult<> handle_input(BrokerState& broker, const wire::Envelope& request,
                             const wire::ConnWriterPtr& conn);
HandlerResult<> handle_endpoint_input(BrokerState& broker, const wire::Envelope& request,
                                      const wire::ConnWriterPtr& conn);
void list_sessions(BrokerState& broker, const wire::ConnWriterPtr& conn);
void handle_brain_restart(BrokerState& broker, const wire::ConnWriterPtr& conn);

// Network requests; without a network host they answer as disabled.
HandlerResult<> handle_net_status(BrokerState& broker, const wire::ConnWriterPtr& conn);
HandlerResult<> handle_net_dial(BrokerState& broker, const wire::Envelope& request,
                                const wire::ConnWriterPtr& conn);
HandlerResult<> handle_net_dial_loopback(BrokerState& broker, const wire::ConnWriterPtr& conn);
HandlerResult<> handle_pair_join(BrokerState& broker, const wire::Envelope& request,
                                 const wire::ConnWriterPtr& conn);
HandlerResult<> handle_net_stream_open(BrokerState& broker, const wire::Envelope& request,
                                       const wire::ConnWriterPtr& conn);
// Takes the request's payload apart: its data text is moved, not copied.
HandlerResult<> handle_net_send(BrokerState& broker, wire::Envelope& request,
                                const wire::ConnWriterPtr& conn);
HandlerResult<> handle_net_streams(BrokerState& broker, const wire::ConnWriterPtr& conn);
HandlerResult<uint64_t> handle_net_stream_subscribe(BrokerState& broker,
                                                    const wire::Envelope& request,
                                                    const wire::ConnWriterPtr& conn);
HandlerResult<> handle_net_presence_subscribe(BrokerState& broker, const wire::Envelope& request,
                                              const wire::ConnWriterPtr& conn);

// Finds a session and takes a shared handle to it under the sessions lock.
std::shared_ptr<HostedSession> find_session(BrokerState& broker, uint64_t session_id);

}  // namespace qev::broker
