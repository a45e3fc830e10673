// Every record's written form, byte for byte, and its object and array
// decoding; then the decoding failures with their exact texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/frame_codec.h"
#include "wire/net_records.h"
#include "wire/session_records.h"

namespace qev::wire {
namespace {

// The record's fields as an array in declaration order, absent ones as null
// or empty, the way a client may send them.
template <class R>
Json array_form(R r) {
  // encode writes by key, so the fields first go into an object; its values are then read back in
  // insertion order, which is the order of the record table.
  Json obj = Json::object();
  for (Field<R> f : record_table(std::type_identity<R>{}).fields) {
    // Without this, omitted fields would shift later values into the wrong position. A
    // NetStreamSendReq without op_id must become [1,"",null,false]; if the null were left out,
    // false would land in the op_id slot. f is a copy, so the table itself keeps its write mode.
    f.write = Write::kAlways;
    f.encode(r, f, obj);
  }
  Json arr = Json::array();
  for (auto& [k, v] : obj.items()) arr.push_back(v);
  return arr;
}

// One case of the round-trip table. The record type is hidden inside the two functions, so cases
// for different records fit in one vector and a single loop can run them.
struct RoundTrip {
  std::string type;
  // Also the expected output: reencode must return exactly this text, so key order and the choice
  // between omitting an absent field and writing null both count.
  std::string json;  // the written form
  // Decodes a payload and writes the record again (or the failure text).
  std::function<std::string(Json)> reencode;
  std::function<Json(Json)> to_array;
};

// Builds a case for record R. The type name is passed as text only to label failures; decoding is
// chosen by the template argument, so the two must be kept in step by hand.
template <class R>
RoundTrip rt(std::string type, std::string json) {
  RoundTrip c{std::move(type), std::move(json), nullptr, nullptr};
  // A failed decode yields text starting with "error: ", which cannot equal the expected json,
  // since that starts with a brace; the mismatch then shows the decoder's message.
  c.reencode = [](Json v) {
    auto r = from_json<R>(std::move(v));
    return r ? to_json(*r).dump() : "error: " + r.error();
  };
  c.to_array = [](Json v) {
    // SubscribedReply takes its values straight from the object instead of going through
    // array_form, so the array's length depends on the role: busy_controlled gives
    // [2,"busy_controlled","ops"], while viewer gives [2,"viewer"]. This needs the case's json to
    // list its keys in field order.
    if constexpr (std::is_same_v<R, SubscribedReply>) {
      Json arr = Json::array();
      for (auto& [k, x] : v.items()) arr.push_back(x);
      return arr;
    } else {
      // The object is decoded first so that missing fields get their defaults: a SpawnReq written
      // without cwd, env and translation_binary still becomes an array of all eight fields.
      return array_form(from_json<R>(std::move(v)).value());
    }
  };
  return c;
}

// The rows show two written forms for an absent value. Spawned keeps the key and writes pid as
// null, while InputReq leaves op_id out; NetStatusReply does both, with addr null and node_id_hex
// omitted. SpawnReq likewise drops an empty env but keeps an empty args.
const std::vector<RoundTrip>& round_trips() {
  static const std::vector<RoundTrip> cases = {
      rt<SpawnReq>("SpawnReq", R"({"program":"cmd","args":["/c","echo hi"],"rows":24,"cols":80,"endpoint":"wall-a","cwd":"/tmp","env":{"A":"1","B":"2"},"translation_binary":"/bin/tb"})"),
      rt<SpawnReq>("SpawnReq", R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":""})"),
      rt<Spawned>("Spawned", R"({"session_id":1,"pid":4242})"),
      rt<Spawned>("Spawned", R"({"session_id":1,"pid":null})"),
      rt<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":5,"intent":"take","by":"ops"})"),
      rt<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":"viewer"})"),
      rt<SubscribedReply>("SubscribedReply", R"({"session_id":2,"role":"busy_controlled","by":"ops"})"),
      rt<SubscribedReply>("SubscribedReply", R"({"session_id":2,"role":"controller"})"),
      rt<SubscribedReply>("SubscribedReply", R"({"session_id":2,"role":"viewer"})"),
      rt<SubscribedReply>("SubscribedReply", R"({"session_id":2,"role":"took_control"})"),
      rt<UnsubscribeReq>("UnsubscribeReq", R"({"session_id":9})"),
      rt<SizeEvent>("SizeEvent", R"({"session_id":1,"rows":50,"cols":132})"),
      rt<ViewerEvictedEvent>("ViewerEvictedEvent", R"({"session_id":1})"),
      rt<DisplacedEvent>("DisplacedEvent", R"({"session_id":1,"by":"ops"})"),
      rt<InputReq>("InputReq", R"({"session_id":1,"data_b64":"aGk=","op_id":7,"ack":false})"),
      rt<InputReq>("InputReq", R"({"session_id":1,"data_b64":"","ack":true})"),
      rt<KillReq>("KillReq", R"({"session_id":3})"),
      rt<ResizeReq>("ResizeReq", R"({"session_id":1,"rows":30,"cols":100})"),
      rt<OutputEvent>("OutputEvent", R"({"session_id":1,"seq":42,"data_b64":"aGk="})"),
      rt<ExitEvent>("ExitEvent", R"({"session_id":1,"code":-1})"),
      rt<ExitEvent>("ExitEvent", R"({"session_id":1,"code":null})"),
      rt<AppliedEvent>("AppliedEvent", R"({"session_id":1,"op_id":9,"applied_now":true})"),
      rt<ErrorEvent>("ErrorEvent", R"({"message":"no such session 4"})"),
      rt<SessionsReply>("SessionsReply", R"({"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null},{"session_id":2,"endpoint":"wall-b","resume_seq":17,"controller_by":"ops"}]})"),
      rt<SessionsReply>("SessionsReply", R"({"sessions":[]})"),
      rt<SessionInfo>("SessionInfo", R"({"session_id":2,"endpoint":"wall-b","resume_seq":17,"controller_by":"ops"})"),
      rt<EndpointInputReq>("EndpointInputReq", R"({"endpoint":"wall-b","data_b64":"aGk="})"),
      rt<EndpointInjected>("EndpointInjected", R"({"endpoint":"wall-b","delivered":true})"),
      rt<BrainRestarted>("BrainRestarted", R"({"honored":false})"),
      rt<NetStatusReply>("NetStatusReply", R"({"enabled":false,"addr":null,"conn_count":0})"),
      rt<NetStatusReply>("NetStatusReply", R"({"enabled":true,"node_id_hex":"ab01","addr":{"id":"ab01","addrs":[{"Ip":"127.0.0.1:4433"}]},"conn_count":2})"),
      rt<NetDialReq>("NetDialReq", R"({"addr":{"id":"x","addrs":[]},"op_id":4})"),
      rt<NetDialReq>("NetDialReq", R"({"addr":null})"),
      rt<NetDialed>("NetDialed", R"({"conn_id":1,"remote_id_hex":"ab","op_id":4,"applied_now":false,"remote_addr":{"id":"ab","addrs":[]}})"),
      rt<NetDialed>("NetDialed", R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"),
      rt<NetStreamOpenReq>("NetStreamOpenReq", R"({"conn_id":2,"op_id":5})"),
      rt<NetStreamOpenReq>("NetStreamOpenReq", R"({"conn_id":2})"),
      rt<NetStreamOpened>("NetStreamOpened", R"({"stream_id":3,"conn_id":2,"op_id":5,"applied_now":true})"),
      rt<NetStreamOpened>("NetStreamOpened", R"({"stream_id":3,"conn_id":2,"applied_now":true})"),
      rt<NetStreamSendReq>("NetStreamSendReq", R"({"stream_id":1,"data_b64":"aGk=","op_id":6,"finish":true})"),
      rt<NetStreamSendReq>("NetStreamSendReq", R"({"stream_id":1,"data_b64":"","finish":false})"),
      rt<NetSent>("NetSent", R"({"stream_id":1,"op_id":6,"applied_now":false})"),
      rt<NetStreamsReply>("NetStreamsReply", R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,"initiated_locally":false}]})"),
      rt<NetStreamInfo>("NetStreamInfo", R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":false,"initiated_locally":true})"),
      rt<NetStreamSubscribeReq>("NetStreamSubscribeReq", R"({"stream_id":1,"from_seq":0})"),
      rt<NetStreamData>("NetStreamData", R"({"stream_id":1,"seq":2,"data_b64":"aGk="})"),
      rt<NetStreamEof>("NetStreamEof", R"({"stream_id":1,"next_seq":3})"),
      rt<NetPresenceSubscribeReq>("NetPresenceSubscribeReq", R"({"from_seq":18446744073709551615})"),
      rt<NetPresenceEvent>("NetPresenceEvent", R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"),
      rt<PairJoinReq>("PairJoinReq", R"({"subnet":"lab","code":"x","responder_addr":{"id":"ab","addrs":[]}})"),
      rt<PairJoinReq>("PairJoinReq", R"({"subnet":"lab","code":"x"})"),
      rt<PairJoinReply>("PairJoinReply", R"({"ok":true,"detail":"joined subnet 'lab'"})"),
      rt<PairJoinReply>("PairJoinReply", R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"busy"})"),
      rt<PairJoinReply>("PairJoinReply", R"({"ok":false,"class":"rate-limited","detail":"busy"})"),
  };
  return cases;
}

// Each case is decoded three times, from the object, from the array and from a reordered object,
// and must be written back to the same text each time. The written order therefore comes from the
// record and not from the input.
TEST(Records, WriteFormRoundTripsFromObjectAndArray) {
  for (const auto& c : round_trips()) {
    // Attaches the record name and its json to any failure in this pass of the loop; the checks
    // below do not name the record themselves.
    SCOPED_TRACE(c.type + " " + c.json);
    Json obj = Json::parse(c.json);
    EXPECT_EQ(c.reencode(obj), c.json);
    Json arr = c.to_array(obj);
    EXPECT_EQ(c.reencode(arr), c.json) << arr.dump();
    // Keys in another order and unknown keys change nothing.
    Json shuffled = Json::object();
    // The unknown key is inserted first and so stands ahead of the known fields; its nested value
    // must be ignored as a whole.
    shuffled["zz_unknown"] = Json::parse(R"({"any":[1,2,{"x":null}]})");
    // The pairs are copied out so they can be walked backwards: {"session_id":1,"pid":4242}
    // becomes zz_unknown, pid, session_id, and must still be written as session_id, pid.
    std::vector<std::pair<std::string, Json>> items;
    for (auto& [k, v] : obj.items()) items.emplace_back(k, v);
    for (auto i = items.rbegin(); i != items.rend(); ++i) shuffled[i->first] = i->second;
    EXPECT_EQ(c.reencode(shuffled), c.json);
  }
}

// One failing decode: the input and the exact text the decoder must return. As in RoundTrip, the
// record type is hidden inside the function.
struct Failure {
  std::string type, json, error;
  std::function<std::string(Json)> decode;
};

template <class R>
Failure fails(std::string type, std::string json, std::string error) {
  // An unexpected success returns the word decoded, which matches none of the expected texts, so
  // it shows up as a plain mismatch. No prefix is put before the error, because the text is
  // compared whole.
  return Failure{std::move(type), std::move(json), std::move(error), [](Json v) {
                   auto r = from_json<R>(std::move(v));
                   return r ? std::string("decoded") : r.error();
                 }};
}

// The texts tell type and range apart. A number of the wrong kind is an invalid type, so 1.0 is
// refused for a u64 although it is whole; an integer outside the field's range is an invalid
// value, as 65536 is for a u16, whose maximum is 65535. 18446744073709551616 counts as a type
// error because it no longer fits 64 bits and arrives as floating point.
TEST(Records, DecodingFailuresAndTheirTexts) {
  // A default covers a missing key, not a null: ack may be left out, but "ack":null fails, and so
  // do a null env and a null intent. Arrays fail in two ways: with too few elements the text gives
  // the count found and the size of the struct, as with 1 of SpawnReq's 8; with too many it says
  // only that fewer were expected.
  const Failure cases[] = {
      fails<KillReq>("KillReq", "[3,4]", "invalid length 2, expected fewer elements in array"),
      fails<KillReq>("KillReq", "[]", "invalid length 0, expected struct KillReq with 1 element"),
      fails<KillReq>("KillReq", "{}", "missing field `session_id`"),
      fails<KillReq>("KillReq", "null", "invalid type: null, expected struct KillReq"),
      fails<KillReq>("KillReq", R"("x")", R"(invalid type: string "x", expected struct KillReq)"),
      fails<KillReq>("KillReq", "7", "invalid type: integer `7`, expected struct KillReq"),
      fails<KillReq>("KillReq", R"({"session_id":true})", "invalid type: boolean `true`, expected u64"),
      fails<KillReq>("KillReq", R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"),
      fails<KillReq>("KillReq", R"({"session_id":1.0})", "invalid type: floating point `1.0`, expected u64"),
      fails<KillReq>("KillReq", R"({"session_id":1e3})", "invalid type: floating point `1000.0`, expected u64"),
      fails<KillReq>("KillReq", R"({"session_id":18446744073709551616})", "invalid type: floating point `18446744073709551616.0`, expected u64"),
      fails<KillReq>("KillReq", R"({"session_id":"3"})", R"(invalid type: string "3", expected u64)"),
      fails<InputReq>("InputReq", R"({"session_id":1,"data_b64":"","ack":null})", "invalid type: null, expected a boolean"),
      fails<InputReq>("InputReq", R"({"session_id":1})", "missing field `data_b64`"),
      fails<InputReq>("InputReq", R"({"session_id":1,"data_b64":"","op_id":-5})", "invalid value: integer `-5`, expected u64"),
      fails<SpawnReq>("SpawnReq", R"(["cmd"])", "invalid length 1, expected struct SpawnReq with 8 elements"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","rows":65536,"cols":80})", "invalid value: integer `65536`, expected u16"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","rows":24.0,"cols":80})", "invalid type: floating point `24.0`, expected u16"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","rows":24})", "missing field `cols`"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","args":[1],"rows":24,"cols":80})", "invalid type: integer `1`, expected a string"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","args":"x","rows":24,"cols":80})", R"(invalid type: string "x", expected a sequence)"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","rows":24,"cols":80,"env":{"A":1}})", "invalid type: integer `1`, expected a string"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","rows":24,"cols":80,"env":[]})", "invalid type: sequence, expected a map"),
      fails<SpawnReq>("SpawnReq", R"({"program":"cmd","rows":24,"cols":80,"env":null})", "invalid type: null, expected a map"),
      fails<SpawnReq>("SpawnReq", R"({"program":null,"rows":24,"cols":80})", "invalid type: null, expected a string"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":"Take"})", "unknown variant `Take`, expected one of `viewer`, `control`, `take`"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":null})", "invalid type: null, expected string or map"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":{}})", "invalid value: map, expected map with a single key"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":{"take":null,"viewer":null}})", "invalid value: map, expected map with a single key"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":{"take":1}})", "invalid type: integer `1`, expected unit variant"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":{"boss":null}})", "unknown variant `boss`, expected one of `viewer`, `control`, `take`"),
      fails<SubscribeReq>("SubscribeReq", R"({"session_id":1})", "missing field `from_seq`"),
      fails<AppliedEvent>("AppliedEvent", R"({"session_id":1})", "missing field `op_id`"),
      fails<ExitEvent>("ExitEvent", R"({"session_id":1,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"),
      fails<ExitEvent>("ExitEvent", R"({"session_id":1,"code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"),
      fails<Spawned>("Spawned", R"({"session_id":1,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      fails<Spawned>("Spawned", R"([])", "invalid length 0, expected struct Spawned with 2 elements"),
      fails<ResizeReq>("ResizeReq", R"([1,2])", "invalid length 2, expected struct ResizeReq with 3 elements"),
      fails<EndpointInputReq>("EndpointInputReq", R"({"endpoint":"e"})", "missing field `data_b64`"),
      fails<EndpointInjected>("EndpointInjected", R"({"endpoint":"e","delivered":1})", "invalid type: integer `1`, expected a boolean"),
      fails<UnsubscribeReq>("UnsubscribeReq", "[1,2]", "invalid length 2, expected fewer elements in array"),
      fails<NetDialReq>("NetDialReq", R"({"op_id":4})", "missing field `addr`"),
      fails<NetDialReq>("NetDialReq", R"(true)", "invalid type: boolean `true`, expected struct NetDialReq"),
      fails<NetStreamOpenReq>("NetStreamOpenReq", "[2,5,6]", "invalid length 3, expected fewer elements in array"),
      fails<NetStreamSendReq>("NetStreamSendReq", R"({"stream_id":1,"data_b64":"","finish":null})", "invalid type: null, expected a boolean"),
      fails<NetStreamSendReq>("NetStreamSendReq", "[1]", "invalid length 1, expected struct NetStreamSendReq with 4 elements"),
      fails<NetStreamSubscribeReq>("NetStreamSubscribeReq", "[1]", "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"),
      fails<NetPresenceSubscribeReq>("NetPresenceSubscribeReq", "[]", "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"),
      fails<PairJoinReq>("PairJoinReq", R"(["lab"])", "invalid length 1, expected struct PairJoinReq with 3 elements"),
      fails<PairJoinReq>("PairJoinReq", R"({"subnet":"lab"})", "missing field `code`"),
      fails<SubscribedReply>("SubscribedReply", R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"),
      fails<SubscribedReply>("SubscribedReply", R"({"session_id":1,"role":"boss"})", "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"),
  };
  // The inputs are all well-formed JSON, so Json::parse succeeds and the text under test comes
  // from from_json.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(Json::parse(c.json)), c.error) << c.type << " " << c.json;
  }
}

// Covers what decoding fills in for keys that are left out. Senders may rely on these defaults, so
// changing one changes the meaning of requests that omit the field.
TEST(Records, DefaultsAndAbsence) {
  auto spawn = from_json<SpawnReq>(Json::parse(R"({"program":"cmd","rows":24,"cols":80})")).value();
  EXPECT_TRUE(spawn.args.empty());
  EXPECT_EQ(spawn.endpoint, "");
  EXPECT_FALSE(spawn.cwd);
  EXPECT_TRUE(spawn.env.empty());
  EXPECT_FALSE(spawn.translation_binary);
  // An array may stop early once the remaining fields have defaults. The four elements are
  // program, args, rows and cols; the rest are filled in, whereas ["cmd"] fails in the table above
  // because rows and cols are required.
  EXPECT_EQ(to_json(from_json<SpawnReq>(Json::parse(R"(["cmd",[],24,80])")).value()).dump(),
            R"({"program":"cmd","args":[],"rows":24,"cols":80,"endpoint":""})");
  // env is written in byte order of its keys, whatever the input order: B, A, a comes out as A, B,
  // a, since capitals sort before small letters.
  auto env = from_json<SpawnReq>(Json::parse(R"({"program":"p","rows":1,"cols":1,"env":{"B":"2","A":"1","a":"3"}})"));
  EXPECT_EQ(to_json(*env)["env"].dump(), R"({"A":"1","B":"2","a":"3"})");

  // For op_id a missing key and a null mean the same. ack is true when left out, so a sender must
  // write false to turn it off.
  for (auto text : {R"({"session_id":1,"data_b64":"aGk="})", R"({"session_id":1,"data_b64":"aGk=","op_id":null})"}) {
    auto input = from_json<InputReq>(Json::parse(text)).value();
    EXPECT_FALSE(input.op_id);
    EXPECT_TRUE(input.ack);
  }
  // ack is written even when it has its default value, while the absent op_id is left out.
  EXPECT_EQ(to_json(InputReq{1, "aGk=", std::nullopt, true}).dump(), R"({"session_id":1,"data_b64":"aGk=","ack":true})");

  // An omitted intent means Control, not the weaker-sounding viewer, which has to be named.
  auto sub = from_json<SubscribeReq>(Json::parse(R"({"session_id":1,"from_seq":0})")).value();
  EXPECT_EQ(sub.intent, AttachIntent::Control);
  EXPECT_FALSE(sub.by);
  // A variant may also be sent as a map with one key and a null value; a value other than null is
  // refused, as the failure table shows for {"take":1}.
  auto take = from_json<SubscribeReq>(Json::parse(R"({"session_id":1,"from_seq":0,"intent":{"take":null}})")).value();
  EXPECT_EQ(take.intent, AttachIntent::Take);

  // The writer puts null for an absent pid or code, yet the reader accepts a missing key too. A
  // required field such as op_id in AppliedEvent has no such leniency.
  EXPECT_FALSE(from_json<Spawned>(Json::parse(R"({"session_id":1})")).value().pid);
  EXPECT_FALSE(from_json<ExitEvent>(Json::parse(R"({"session_id":1})")).value().code);
  EXPECT_FALSE(from_json<AppliedEvent>(Json::parse(R"({"session_id":1,"op_id":9})")).value().applied_now);
  EXPECT_EQ(from_json<KillReq>(Json::parse(R"({"session_id":3,"extra":{"x":[1]}})")).value().session_id, 3u);

  // finish falls back to false, unlike ack in InputReq, which falls back to true.
  auto send = from_json<NetStreamSendReq>(Json::parse(R"({"stream_id":1,"data_b64":""})")).value();
  EXPECT_FALSE(send.op_id);
  EXPECT_FALSE(send.finish);
  auto dial = from_json<NetDialReq>(Json::parse(R"({"addr":{"id":"x","addrs":[]}})")).value();
  EXPECT_FALSE(dial.op_id);
  EXPECT_EQ(dial.addr.dump(), R"({"id":"x","addrs":[]})");
  // Null here means absent. For addr in NetDialReq null is a value of its own: it is kept and
  // written back, while a missing key fails.
  auto pair = from_json<PairJoinReq>(Json::parse(R"({"subnet":"lab","code":"x","responder_addr":null})")).value();
  EXPECT_FALSE(pair.responder_addr);
  EXPECT_EQ(to_json(NetStatusReply{}).dump(), R"({"enabled":false,"addr":null,"conn_count":0})");
  EXPECT_EQ(to_json(SessionInfo{4, "", 0, std::nullopt}).dump(),
            R"({"session_id":4,"endpoint":"","resume_seq":0,"controller_by":null})");
}

// Every network request's payload means the same in its object and its
// array form, short arrays (later fields defaulted or absent) and nulls
// included.
TEST(Records, NetworkRequestsDecodeAlikeFromObjectAndArray) {
  // The first argument carries only a type, from which R is taken; the lambda can then be called
  // without explicit template arguments.
  auto decoded = [](auto type, std::string_view json) -> std::string {
    using R = typename decltype(type)::type;
    auto r = from_json<R>(Json::parse(json));
    return r ? to_json(*r).dump() : "error: " + r.error();
  };
  // Holds both inputs next to what each decoded to, already rewritten as text, so records of
  // different types can be compared in one plain table.
  struct Case {
    std::string object, array, decoded_object, decoded_array;
  };
  auto c = [&](auto type, std::string object, std::string array) {
    return Case{object, array, decoded(type, object), decoded(type, array)};
  };
  using std::type_identity;
  // Shortened arrays must get the same defaults as missing keys: [2,"YWJj"] and its object form
  // are both rewritten as {"stream_id":2,"data_b64":"YWJj","finish":false}. A position cannot be
  // skipped, so setting finish alone takes an explicit null for op_id: [2,"",null,true].
  const Case cases[] = {
      c(type_identity<NetDialReq>{}, R"({"addr":{"id":"x","addrs":[]},"op_id":4})", R"([{"id":"x","addrs":[]},4])"),
      c(type_identity<NetDialReq>{}, R"({"addr":{"id":"x","addrs":[]}})", R"([{"id":"x","addrs":[]}])"),
      c(type_identity<NetDialReq>{}, R"({"addr":null,"op_id":null})", R"([null,null])"),
      c(type_identity<NetStreamOpenReq>{}, R"({"conn_id":2,"op_id":5})", R"([2,5])"),
      c(type_identity<NetStreamOpenReq>{}, R"({"conn_id":2})", R"([2])"),
      c(type_identity<NetStreamSendReq>{}, R"({"stream_id":2,"data_b64":"YWJj","op_id":9})", R"([2,"YWJj",9])"),
      c(type_identity<NetStreamSendReq>{}, R"({"stream_id":2,"data_b64":"YWJj"})", R"([2,"YWJj"])"),
      c(type_identity<NetStreamSendReq>{}, R"({"stream_id":2,"data_b64":"","op_id":null,"finish":true})",
        R"([2,"",null,true])"),
      c(type_identity<NetStreamSubscribeReq>{}, R"({"stream_id":2,"from_seq":7})", R"([2,7])"),
      c(type_identity<NetPresenceSubscribeReq>{}, R"({"from_seq":3})", R"([3])"),
      c(type_identity<PairJoinReq>{}, R"({"subnet":"lab","code":"c","responder_addr":{"id":"x","addrs":[]}})",
        R"(["lab","c",{"id":"x","addrs":[]}])"),
      c(type_identity<PairJoinReq>{}, R"({"subnet":"lab","code":"c"})", R"(["lab","c"])"),
      c(type_identity<PairJoinReq>{}, R"({"subnet":"lab","code":"c","responder_addr":null})", R"(["lab","c",null])"),
  };
  for (const auto& tc : cases) {
    // Needed because two decodes failing with the same message would satisfy the equality below.
    // It relies on the error prefix added by decoded; written records start with a brace.
    EXPECT_FALSE(tc.decoded_object.starts_with("error")) << tc.object << ": " << tc.decoded_object;
    EXPECT_EQ(tc.decoded_array, tc.decoded_object) << tc.object << " / " << tc.array;
  }
  // The data text itself, not only its re-encoding.
  EXPECT_EQ(from_json<NetStreamSendReq>(Json::parse(R"([2,"YWJj",9])")).value().data_b64, "YWJj");
}

// The repeat sits inside the payload, one level below the envelope's own keys, where the later
// value replaces the earlier: 1 is dropped and 2 is kept.
TEST(Records, RepeatedPayloadKeyKeepsLastValue) {
  auto e = decode_body(R"({"protocol_version":1,"kind":"kill","payload":{"session_id":1,"session_id":2}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(from_json<KillReq>(e->payload).value().session_id, 2u);
}

}  // namespace
}  // namespace qev::wire
