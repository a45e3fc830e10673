// Payload records of the network side of the protocol: the network host's
// status, dialing, byte streams, presence and pair-join. Same rules as the
// session records (session_records.h). Fields holding an endpoint address
// carry it as an uninterpreted JSON value; only the handlers convert it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "wire/record_codec.h"

namespace qev::wire {

// "net-status-reply"
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;  // left out when absent
  Json addr;                               // null without a network host
  std::uint64_t conn_count = 0;
};

// "net-dial"
struct NetDialReq {
  Json addr;                           // required; any value, null included
  std::optional<std::uint64_t> op_id;  // left out when absent
};

// "net-dialed"
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool applied_now = true;
  Json remote_addr;                    // null when the host reports none
};

// "net-stream-open"
struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;  // left out when absent
};

// "net-stream-opened"
struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool applied_now = true;
};

// "net-stream-send"
struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool finish = false;                 // default false
};

// "net-sent" (only for requests with an op id)
struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = true;
};

// One element of "net-streams-reply".
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
};

// "net-streams-reply"
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
};

// "net-stream-subscribe"
struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
};

// "net-stream-data"
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};

// "net-stream-eof"
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
};

// "net-presence-subscribe"
struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
};

// "net-presence-event"
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// "pair-join"
struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;  // absent (or null): search for a member
};

// "pair-joined"
struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;             // written "class"; left out when absent
  std::optional<std::uint64_t> retry_after_secs;  // left out when absent
  std::string detail;
};

const RecordTable<NetStatusReply>& record_table(std::type_identity<NetStatusReply>);
const RecordTable<NetDialReq>& record_table(std::type_identity<NetDialReq>);
const RecordTable<NetDialed>& record_table(std::type_identity<NetDialed>);
const RecordTable<NetStreamOpenReq>& record_table(std::type_identity<NetStreamOpenReq>);
const RecordTable<NetStreamOpened>& record_table(std::type_identity<NetStreamOpened>);
const RecordTable<NetStreamSendReq>& record_table(std::type_identity<NetStreamSendReq>);
const RecordTable<NetSent>& record_table(std::type_identity<NetSent>);
const RecordTable<NetStreamInfo>& record_table(std::type_identity<NetStreamInfo>);
const RecordTable<NetStreamsReply>& record_table(std::type_identity<NetStreamsReply>);
const RecordTable<NetStreamSubscribeReq>& record_table(std::type_identity<NetStreamSubscribeReq>);
const RecordTable<NetStreamData>& record_table(std::type_identity<NetStreamData>);
const RecordTable<NetStreamEof>& record_table(std::type_identity<NetStreamEof>);
const RecordTable<NetPresenceSubscribeReq>& record_table(std::type_identity<NetPresenceSubscribeReq>);
const RecordTable<NetPresenceEvent>& record_table(std::type_identity<NetPresenceEvent>);
const RecordTable<PairJoinReq>& record_table(std::type_identity<PairJoinReq>);
const RecordTable<PairJoinReply>& record_table(std::type_identity<PairJoinReply>);

}  // namespace qev::wire
