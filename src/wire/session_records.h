// Payload records of the session side of the protocol: spawning, input,
// resizing, killing, subscribing, endpoint input, the session list, the
// brain-restart request and the error reply.
//
// Each record converts with to_json(record) and from_json<Record>(payload)
// (record_codec.h). Fields are listed in wire order; a comment says how a
// field is read when its key is missing (required unless said otherwise)
// and how an absent optional is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "wire/attach.h"
#include "wire/record_codec.h"

namespace qev::wire {

// "spawn"
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;                    // default []; always written
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;                             // default ""; always written
  std::optional<std::string> cwd;                   // left out when absent
  std::map<std::string, std::string> env;           // default {}; left out when empty
  std::optional<std::string> translation_binary;    // left out when absent
};

// "spawned"
struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;  // null when absent
};

// "subscribe"
struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;  // default "control"
  std::optional<std::string> by;                // left out when absent
};

// What a subscription obtained; written as `role` (and `by` when busy)
// flattened into SubscribedReply.
struct SubscribeOutcome {
  enum class Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;  // BusyControlled only: the current controller's label

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }
};

// "subscribed": {"session_id":..,"role":"controller"|"viewer"|"busy_controlled"|"took_control"[,"by":..]}
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
};

// "unsubscribe"
struct UnsubscribeReq {
  std::uint64_t session_id = 0;
};

// "size"
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// "viewer_evicted"
struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
};

// "displaced"
struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
};

// "input"
struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool ack = true;                     // default true
};

// "kill"
struct KillReq {
  std::uint64_t session_id = 0;
};

// "resize"
struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// "output"
struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};

// "exit"
struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // null when absent
};

// "applied"
struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;  // default false
};

// "error"
struct ErrorEvent {
  std::string message;
};

// One element of "sessions-reply".
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // null when absent
};

// "sessions-reply"
struct SessionsReply {
  std::vector<SessionInfo> sessions;
};

// "endpoint-input"
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
};

// "endpoint-injected"
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
};

// "brain-restarted"
struct BrainRestarted {
  bool honored = false;
};

const RecordTable<SpawnReq>& record_table(std::type_identity<SpawnReq>);
const RecordTable<Spawned>& record_table(std::type_identity<Spawned>);
const RecordTable<SubscribeReq>& record_table(std::type_identity<SubscribeReq>);
const RecordTable<UnsubscribeReq>& record_table(std::type_identity<UnsubscribeReq>);
const RecordTable<SizeEvent>& record_table(std::type_identity<SizeEvent>);
const RecordTable<ViewerEvictedEvent>& record_table(std::type_identity<ViewerEvictedEvent>);
const RecordTable<DisplacedEvent>& record_table(std::type_identity<DisplacedEvent>);
const RecordTable<InputReq>& record_table(std::type_identity<InputReq>);
const RecordTable<KillReq>& record_table(std::type_identity<KillReq>);
const RecordTable<ResizeReq>& record_table(std::type_identity<ResizeReq>);
const RecordTable<OutputEvent>& record_table(std::type_identity<OutputEvent>);
const RecordTable<ExitEvent>& record_table(std::type_identity<ExitEvent>);
const RecordTable<AppliedEvent>& record_table(std::type_identity<AppliedEvent>);
const RecordTable<ErrorEvent>& record_table(std::type_identity<ErrorEvent>);
const RecordTable<SessionInfo>& record_table(std::type_identity<SessionInfo>);
const RecordTable<SessionsReply>& record_table(std::type_identity<SessionsReply>);
const RecordTable<EndpointInputReq>& record_table(std::type_identity<EndpointInputReq>);
const RecordTable<EndpointInjected>& record_table(std::type_identity<EndpointInjected>);
const RecordTable<BrainRestarted>& record_table(std::type_identity<BrainRestarted>);

const EnumTable<SubscribeOutcome::Kind>& enum_table(std::type_identity<SubscribeOutcome::Kind>);

// The flattened reply is read through the same field table as the others
// (its array form is [session_id, role, by]); "busy_controlled" needs `by`.
template <>
struct ValueCodec<SubscribedReply> {
  static DecodeStatus decode(Json& v, SubscribedReply& out);
  static Json encode(SubscribedReply&& v);
};

}  // namespace qev::wire
