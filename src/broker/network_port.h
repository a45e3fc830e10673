// The network host as the broker sees it: the synchronous operations that
// connection threads call. Each blocks the calling thread until the host's
// own asynchronous work is done. The QUIC host implements this interface; a
// broker bound without one answers the network requests as disabled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire/json.h"
#include "wire/net_records.h"

#include "wire/conn_writer.h"

namespace qev::broker {

// An endpoint address in its JSON form: {"id": <hex>, "addrs": [...]}.
using EndpointAddrJson = wire::Json;

struct Dialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  // The host's own public key, 64 lowercase hex characters.
  virtual std::string node_id() const = 0;
  // The host's own address ({"id","addrs"}), or null.
  virtual EndpointAddrJson local_addr() const = 0;
  virtual uint64_t conn_count() const = 0;

  // Reads an endpoint address that a client gave (the `addr` of "net-dial",
  // the `responder_addr` of "pair-join") under the host's address form.
  // Error: the reader's description. The default checks the shape only: an
  // object with `id` and `addrs`.
  virtual std::expected<void, std::string> check_addr(const EndpointAddrJson& addr) const;

  // Dials with the mesh ALPN and admits the peer (seed proof when the host
  // holds subnet material). Error: the host's text.
  virtual std::expected<Dialed, std::string> dial(const EndpointAddrJson& addr) = 0;
  virtual void record_dial_op(uint64_t op_id, uint64_t conn_id) = 0;
  virtual std::optional<uint64_t> conn_for_dial_op(uint64_t op_id) const = 0;
  virtual std::optional<std::string> remote_id_of_conn(uint64_t conn_id) const = 0;
  // Null for an unknown or loopback connection or one without transport
  // addresses.
  virtual EndpointAddrJson remote_addr_of_conn(uint64_t conn_id) const = 0;
  virtual Dialed dial_loopback() = 0;

  virtual std::expected<uint64_t, std::string> open_stream(uint64_t conn_id) = 0;
  virtual void record_stream_open_op(uint64_t op_id, uint64_t stream_id) = 0;
  virtual std::optional<uint64_t> stream_for_open_op(uint64_t op_id) const = 0;
  virtual std::expected<void, std::string> send_on_stream(uint64_t stream_id,
                                                          const std::string& bytes,
                                                          bool finish) = 0;
  virtual std::vector<wire::NetStreamInfo> list_streams() const = 0;

  // Makes `conn` the stream's one subscriber; the logged chunks from
  // `from_seq` (and "net-stream-eof" when it ended) follow, then the live
  // ones. Returns without waiting for them to be written. Error: no such
  // stream, or the host could not take the subscription on.
  virtual std::expected<void, std::string> subscribe_stream(uint64_t stream_id,
                                                            const wire::ConnWriterPtr& conn,
                                                            uint64_t from_seq) = 0;
  // Makes `conn` the one presence subscriber; the logged events from
  // `from_seq` follow, then the live ones. Error: the host could not take
  // the subscription on (it is out of threads).
  virtual std::expected<void, std::string> subscribe_presence(const wire::ConnWriterPtr& conn,
                                                              uint64_t from_seq) = 0;
  // Clean-up of a departing connection: only its own subscriptions go.
  virtual void drop_stream_subscriber(uint64_t stream_id, const wire::ConnWriterPtr& conn) = 0;
  virtual void unsubscribe_presence(const wire::ConnWriterPtr& conn) = 0;
};

// The broker's count of output chunks appended to any ring while the wedge
// trace is on (0 with it off), which the host's own trace lines print.
uint64_t drain_appends();

}  // namespace qev::broker
