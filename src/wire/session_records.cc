/*
 * Maps the session records to and from JSON through one field table per record, served to the
 * codec by record_table overloads. Row order fixes both the written key order and the positions in
 * the array form. SubscribedReply takes another path: its own ValueCodec copies it through the
 * flat SubscribedWire struct, because whether `by` is needed depends on the role, which a table
 * row cannot express.
 */
#include "wire/session_records.h"

namespace qev::wire {
namespace {

constexpr Missing kReq = Missing::kRequired;
constexpr Missing kDef = Missing::kDefault;
// This is also what field() uses when a row names no Write, so such rows are written the same way.
constexpr Write kAlways = Write::kAlways;
// Pair this with kDef: a key left out on writing must be allowed to be missing on reading.
constexpr Write kOmit = Write::kOmitIfAbsent;

// An empty env is left out, but an empty args is still written. In array form rows and cols are
// the third and fourth elements, so the defaulted args cannot be dropped before them: ["sh"] fails
// with "invalid length 1, expected struct SpawnReq with 8 elements".
constexpr Field<SpawnReq> kSpawnReq[] = {
    field<&SpawnReq::program>("program"),
    field<&SpawnReq::args>("args", kDef),
    field<&SpawnReq::rows>("rows"),
    field<&SpawnReq::cols>("cols"),
    field<&SpawnReq::endpoint>("endpoint", kDef),
    field<&SpawnReq::cwd>("cwd", kDef, kOmit),
    field<&SpawnReq::env>("env", kDef, Write::kOmitIfEmpty),
    field<&SpawnReq::translation_binary>("translation_binary", kDef, kOmit),
};

// The pid key may be missing on reading but is written every time, as null when an optional is
// absent.
constexpr Field<Spawned> kSpawned[] = {
    field<&Spawned::session_id>("session_id"),
    field<&Spawned::pid>("pid", kDef, kAlways),
};

constexpr Field<SubscribeReq> kSubscribeReq[] = {
    field<&SubscribeReq::session_id>("session_id"),
    field<&SubscribeReq::from_seq>("from_seq"),
    field<&SubscribeReq::intent>("intent", kDef),
    field<&SubscribeReq::by>("by", kDef, kOmit),
};

constexpr Field<UnsubscribeReq> kUnsubscribeReq[] = {
    field<&UnsubscribeReq::session_id>("session_id"),
};

constexpr Field<SizeEvent> kSizeEvent[] = {
    field<&SizeEvent::session_id>("session_id"),
    field<&SizeEvent::rows>("rows"),
    field<&SizeEvent::cols>("cols"),
};

constexpr Field<ViewerEvictedEvent> kViewerEvicted[] = {
    field<&ViewerEvictedEvent::session_id>("session_id"),
};

constexpr Field<DisplacedEvent> kDisplaced[] = {
    field<&DisplacedEvent::session_id>("session_id"),
    field<&DisplacedEvent::by>("by"),
};

constexpr Field<InputReq> kInputReq[] = {
    field<&InputReq::session_id>("session_id"),
    field<&InputReq::data_b64>("data_b64"),
    field<&InputReq::op_id>("op_id", kDef, kOmit),
    field<&InputReq::ack>("ack", kDef),
};

constexpr Field<KillReq> kKillReq[] = {
    field<&KillReq::session_id>("session_id"),
};

constexpr Field<ResizeReq> kResizeReq[] = {
    field<&ResizeReq::session_id>("session_id"),
    field<&ResizeReq::rows>("rows"),
    field<&ResizeReq::cols>("cols"),
};

constexpr Field<OutputEvent> kOutputEvent[] = {
    field<&OutputEvent::session_id>("session_id"),
    field<&OutputEvent::seq>("seq"),
    field<&OutputEvent::data_b64>("data_b64"),
};

constexpr Field<ExitEvent> kExitEvent[] = {
    field<&ExitEvent::session_id>("session_id"),
    field<&ExitEvent::code>("code", kDef, kAlways),
};

// A missing applied_now is accepted and keeps the value that the struct starts with.
constexpr Field<AppliedEvent> kAppliedEvent[] = {
    field<&AppliedEvent::session_id>("session_id"),
    field<&AppliedEvent::op_id>("op_id"),
    field<&AppliedEvent::applied_now>("applied_now", kDef),
};

constexpr Field<ErrorEvent> kErrorEvent[] = {
    field<&ErrorEvent::message>("message"),
};

constexpr Field<SessionInfo> kSessionInfo[] = {
    field<&SessionInfo::session_id>("session_id"),
    field<&SessionInfo::endpoint>("endpoint"),
    field<&SessionInfo::resume_seq>("resume_seq"),
    field<&SessionInfo::controller_by>("controller_by", kDef, kAlways),
};

constexpr Field<SessionsReply> kSessionsReply[] = {
    field<&SessionsReply::sessions>("sessions"),
};

constexpr Field<EndpointInputReq> kEndpointInputReq[] = {
    field<&EndpointInputReq::endpoint>("endpoint"),
    field<&EndpointInputReq::data_b64>("data_b64"),
};

constexpr Field<EndpointInjected> kEndpointInjected[] = {
    field<&EndpointInjected::endpoint>("endpoint"),
    field<&EndpointInjected::delivered>("delivered"),
};

constexpr Field<BrainRestarted> kBrainRestarted[] = {
    field<&BrainRestarted::honored>("honored"),
};

// Indexed by the enumerator's value in both directions, so the order must match
// SubscribeOutcome::Kind. Swapping two names would still compile but exchange their meanings on
// the wire. The encoder does not check the index, so a new enumerator needs its name here too.
constexpr std::string_view kOutcomeNames[] = {"controller", "viewer", "busy_controlled",
                                              "took_control"};

// SubscribedReply as it travels: the outcome's fields flattened beside the id.
struct SubscribedWire {
  std::uint64_t session_id = 0;
  // The role row is required, so a successful decode always replaces this initial value.
  SubscribeOutcome::Kind role = SubscribeOutcome::Kind::Controller;
  std::optional<std::string> by;
};

constexpr Field<SubscribedWire> kSubscribedWire[] = {
    field<&SubscribedWire::session_id>("session_id"),
    field<&SubscribedWire::role>("role"),
    field<&SubscribedWire::by>("by", kDef, kOmit),
};

// Named after the public type, so failures say "struct SubscribedReply". SubscribedWire has no
// record_table overload; the codec below passes this table directly.
constexpr RecordTable<SubscribedWire> kSubscribedTable{"SubscribedReply", kSubscribedWire};

}  // namespace

// The argument is stringized into the table's name, so renaming a record type also changes its
// failure texts.
#define QEV_RECORD(Type, fields)                                  \
  const RecordTable<Type>& record_table(std::type_identity<Type>) { \
    static constexpr RecordTable<Type> table{#Type, fields};        \
    return table;                                                   \
  }

QEV_RECORD(SpawnReq, kSpawnReq)
QEV_RECORD(Spawned, kSpawned)
QEV_RECORD(SubscribeReq, kSubscribeReq)
QEV_RECORD(UnsubscribeReq, kUnsubscribeReq)
QEV_RECORD(SizeEvent, kSizeEvent)
QEV_RECORD(ViewerEvictedEvent, kViewerEvicted)
QEV_RECORD(DisplacedEvent, kDisplaced)
QEV_RECORD(InputReq, kInputReq)
QEV_RECORD(KillReq, kKillReq)
QEV_RECORD(ResizeReq, kResizeReq)
QEV_RECORD(OutputEvent, kOutputEvent)
QEV_RECORD(ExitEvent, kExitEvent)
QEV_RECORD(AppliedEvent, kAppliedEvent)
QEV_RECORD(ErrorEvent, kErrorEvent)
QEV_RECORD(SessionInfo, kSessionInfo)
QEV_RECORD(SessionsReply, kSessionsReply)
QEV_RECORD(EndpointInputReq, kEndpointInputReq)
QEV_RECORD(EndpointInjected, kEndpointInjected)
QEV_RECORD(BrainRestarted, kBrainRestarted)

#undef QEV_RECORD

const EnumTable<SubscribeOutcome::Kind>& enum_table(std::type_identity<SubscribeOutcome::Kind>) {
  // Static storage is needed because the function returns a reference to the table.
  static constexpr EnumTable<SubscribeOutcome::Kind> table{kOutcomeNames};
  return table;
}

// Decodes into the flat form first and writes to `out` only after every check, so a failure leaves
// `out` as it was. Both the object and the array form work: [5, "viewer"] gives session 5 with an
// empty `by`.
DecodeStatus ValueCodec<SubscribedReply>::decode(Json& v, SubscribedReply& out) {
  SubscribedWire w;
  if (auto st = decode_record_into(kSubscribedTable, v, w); !st) return st;
  // The table lets `by` be missing for any role; the rule that busy_controlled needs it is
  // enforced here. A null `by` also counts as missing, since the optional codec reads null as
  // absent.
  if (w.role == SubscribeOutcome::Kind::BusyControlled && !w.by) {
    return std::unexpected(missing_field("by"));
  }
  out.session_id = w.session_id;
  out.outcome.kind = w.role;
  // The dereference relies on the check above. For other roles a `by` that was sent is dropped,
  // not refused.
  out.outcome.by = w.role == SubscribeOutcome::Kind::BusyControlled ? std::move(*w.by) : std::string();
  return {};
}

// Consumes `v`: the text of `by` is moved out, not copied.
Json ValueCodec<SubscribedReply>::encode(SubscribedReply&& v) {
  // The initializers are positional and follow the member order of SubscribedWire.
  SubscribedWire w{v.session_id, v.outcome.kind, std::nullopt};
  // For other roles w.by stays absent and kOmit leaves the key out. With BusyControlled even an
  // empty text is written, so the decoder finds the key it requires.
  if (v.outcome.kind == SubscribeOutcome::Kind::BusyControlled) w.by = std::move(v.outcome.by);
  return encode_record(kSubscribedTable, w);
}

}  // namespace qev::wire
