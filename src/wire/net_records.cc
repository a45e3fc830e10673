/*
 * Maps the network records to and from JSON: one constexpr field table per record, and a
 * record_table overload that hands the table to the codec. Encoding walks a table from top to
 * bottom, so row order is key order. Decoding matches object keys by name but array elements by
 * position, so moving or inserting a row changes what an existing array means. A row without flags
 * is required on reading, whatever initial value the struct gives the member.
 */
#include "wire/net_records.h"

namespace qev::wire {
namespace {

// The two flags go together on optional fields: the writer drops the key of an absent value, and
// the reader takes a missing key as absent. On a required row, kOmitAbsent would produce output
// that the codec itself refuses.
constexpr Missing kDefaulted = Missing::kDefault;
constexpr Write kOmitAbsent = Write::kOmitIfAbsent;

constexpr Field<NetStatusReply> kNetStatusReply[] = {
    field<&NetStatusReply::enabled>("enabled"),
    field<&NetStatusReply::node_id_hex>("node_id_hex", kDefaulted, kOmitAbsent),
    field<&NetStatusReply::addr>("addr"),
    field<&NetStatusReply::conn_count>("conn_count"),
};

constexpr Field<NetDialReq> kNetDialReq[] = {
    field<&NetDialReq::addr>("addr"),
    field<&NetDialReq::op_id>("op_id", kDefaulted, kOmitAbsent),
};

// op_id sits between required rows, so an array must hold its place with null. An array of two
// elements gets past op_id and fails at applied_now: "invalid length 2, expected struct NetDialed
// with 5 elements".
constexpr Field<NetDialed> kNetDialed[] = {
    field<&NetDialed::conn_id>("conn_id"),
    field<&NetDialed::remote_id_hex>("remote_id_hex"),
    field<&NetDialed::op_id>("op_id", kDefaulted, kOmitAbsent),
    field<&NetDialed::applied_now>("applied_now"),
    field<&NetDialed::remote_addr>("remote_addr"),
};

constexpr Field<NetStreamOpenReq> kNetStreamOpenReq[] = {
    field<&NetStreamOpenReq::conn_id>("conn_id"),
    field<&NetStreamOpenReq::op_id>("op_id", kDefaulted, kOmitAbsent),
};

constexpr Field<NetStreamOpened> kNetStreamOpened[] = {
    field<&NetStreamOpened::stream_id>("stream_id"),
    field<&NetStreamOpened::conn_id>("conn_id"),
    field<&NetStreamOpened::op_id>("op_id", kDefaulted, kOmitAbsent),
    field<&NetStreamOpened::applied_now>("applied_now"),
};

// A missing finish stays false, but the key is written even when false.
constexpr Field<NetStreamSendReq> kNetStreamSendReq[] = {
    field<&NetStreamSendReq::stream_id>("stream_id"),
    field<&NetStreamSendReq::data_b64>("data_b64"),
    field<&NetStreamSendReq::op_id>("op_id", kDefaulted, kOmitAbsent),
    field<&NetStreamSendReq::finish>("finish", kDefaulted),
};

constexpr Field<NetSent> kNetSent[] = {
    field<&NetSent::stream_id>("stream_id"),
    field<&NetSent::op_id>("op_id"),
    field<&NetSent::applied_now>("applied_now"),
};

constexpr Field<NetStreamInfo> kNetStreamInfo[] = {
    field<&NetStreamInfo::stream_id>("stream_id"),
    field<&NetStreamInfo::conn_id>("conn_id"),
    field<&NetStreamInfo::remote_id_hex>("remote_id_hex"),
    field<&NetStreamInfo::next_seq>("next_seq"),
    field<&NetStreamInfo::finished>("finished"),
    field<&NetStreamInfo::initiated_locally>("initiated_locally"),
};

// An empty list is written as [], while a missing key is refused. One bad element fails the whole
// reply.
constexpr Field<NetStreamsReply> kNetStreamsReply[] = {
    field<&NetStreamsReply::streams>("streams"),
};

constexpr Field<NetStreamSubscribeReq> kNetStreamSubscribeReq[] = {
    field<&NetStreamSubscribeReq::stream_id>("stream_id"),
    field<&NetStreamSubscribeReq::from_seq>("from_seq"),
};

constexpr Field<NetStreamData> kNetStreamData[] = {
    field<&NetStreamData::stream_id>("stream_id"),
    field<&NetStreamData::seq>("seq"),
    field<&NetStreamData::data_b64>("data_b64"),
};

constexpr Field<NetStreamEof> kNetStreamEof[] = {
    field<&NetStreamEof::stream_id>("stream_id"),
    field<&NetStreamEof::next_seq>("next_seq"),
};

constexpr Field<NetPresenceSubscribeReq> kNetPresenceSubscribeReq[] = {
    field<&NetPresenceSubscribeReq::from_seq>("from_seq"),
};

constexpr Field<NetPresenceEvent> kNetPresenceEvent[] = {
    field<&NetPresenceEvent::seq>("seq"),
    field<&NetPresenceEvent::kind>("kind"),
    field<&NetPresenceEvent::conn_id>("conn_id"),
    field<&NetPresenceEvent::remote_id_hex>("remote_id_hex"),
};

// The optional codec turns a null responder_addr into absence before the Json codec sees it,
// unlike NetDialReq::addr, which keeps null as a value.
constexpr Field<PairJoinReq> kPairJoinReq[] = {
    field<&PairJoinReq::subnet>("subnet"),
    field<&PairJoinReq::code>("code"),
    field<&PairJoinReq::responder_addr>("responder_addr", kDefaulted, kOmitAbsent),
};

constexpr Field<PairJoinReply> kPairJoinReply[] = {
    field<&PairJoinReply::ok>("ok"),
    field<&PairJoinReply::class_>("class", kDefaulted, kOmitAbsent),
    field<&PairJoinReply::retry_after_secs>("retry_after_secs", kDefaulted, kOmitAbsent),
    field<&PairJoinReply::detail>("detail"),
};

}  // namespace

// The table is a static local, so the returned reference stays valid for the whole run. #Type
// becomes the name in failure texts, as in "struct NetDialReq".
#define QEV_RECORD(Type, fields)                                  \
  const RecordTable<Type>& record_table(std::type_identity<Type>) { \
    static constexpr RecordTable<Type> table{#Type, fields};        \
    return table;                                                   \
  }

// These stay outside the unnamed namespace because they define the overloads declared in
// net_records.h.
QEV_RECORD(NetStatusReply, kNetStatusReply)
QEV_RECORD(NetDialReq, kNetDialReq)
QEV_RECORD(NetDialed, kNetDialed)
QEV_RECORD(NetStreamOpenReq, kNetStreamOpenReq)
QEV_RECORD(NetStreamOpened, kNetStreamOpened)
QEV_RECORD(NetStreamSendReq, kNetStreamSendReq)
QEV_RECORD(NetSent, kNetSent)
QEV_RECORD(NetStreamInfo, kNetStreamInfo)
QEV_RECORD(NetStreamsReply, kNetStreamsReply)
QEV_RECORD(NetStreamSubscribeReq, kNetStreamSubscribeReq)
QEV_RECORD(NetStreamData, kNetStreamData)
QEV_RECORD(NetStreamEof, kNetStreamEof)
QEV_RECORD(NetPresenceSubscribeReq, kNetPresenceSubscribeReq)
QEV_RECORD(NetPresenceEvent, kNetPresenceEvent)
QEV_RECORD(PairJoinReq, kPairJoinReq)
QEV_RECORD(PairJoinReply, kPairJoinReply)

#undef QEV_RECORD

}  // namespace qev::wire
