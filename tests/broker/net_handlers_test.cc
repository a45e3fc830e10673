// The network requests against a fake network host, and the pairing
// outcome texts.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

#include "broker/broker_fixture.h"
#include "broker/fake_net_host.h"
#include "broker/pair_join.h"

namespace qev::broker::testing {
namespace {

// The arguments the fake pairing was called with.
struct PairCall {
  // Held by value, so a recorded call stays readable after the request that made it is gone.
  std::string subnet, code;
  // Empty both when the request named no address and when it sent null.
  std::optional<Json> responder;
};

// Runs each test against a broker that serves on its own thread and does its network work through
// a FakeNetHost shared with the test. Requests go in through a Client on the broker's socket;
// their effects are checked in the fake's counters and tables, read under its lock, and in the
// journal file. Further brokers can be bound beside the first, on the same journal or another.
class NetHandlersTest : public BrokerTest {
 protected:
  void SetUp() override {
    set_home(dir_.path() / "home");
    name_ = bind_host(host, pair_join());
  }
  // Stops the fixture's broker first, then the extra ones. Each stop() has to come before its
  // join(), which waits for serve() to return. Every thread must be joined, because destroying a
  // joinable std::thread terminates the process.
  void TearDown() override {
    BrokerTest::TearDown();
    for (auto& [b, t] : extra_) {
      b.stop();
      t.join();
    }
  }

  // Binds a broker with `net` on the fixture's journal file (or on the
  // one named); the first one becomes the fixture's broker.
  std::string bind_host(std::shared_ptr<NetHost> net, PairJoin pairing,
                        std::string_view journal = "effects.log") {
    // A fresh name per call lets several brokers run side by side in one test.
    std::string name = unique_socket_name();
    BindOptions options;
    options.name = name;
    // Calls that leave the journal at its default share one file, so a later broker sees the
    // operations an earlier one applied. A test that needs independent op_ids must name a journal
    // of its own.
    options.journal = dir_.path() / journal;
    options.net = std::move(net);
    options.pair_join = std::move(pairing);
    auto bound = broker::bind(std::move(options));
    // The ASSERT macros need a function returning void, so a failed bind is recorded here and the
    // next line leaves before the empty result is dereferenced.
    EXPECT_TRUE(bound) << bound.error();
    if (!bound) return name;
    // The thread serves through its own copy of the Broker, while teardown calls stop() on the
    // copy stored below; that stop has to end this serve() or the join would hang.
    std::thread server([b = *bound] { (void)b.serve(); });
    if (!broker_) {
      broker_ = *bound;
      server_ = std::move(server);
    } else {
      // Kept apart from broker_, so broker_.effects() goes on meaning the first broker.
      extra_.emplace_back(*bound, std::move(server));
    }
    return name;
  }

  // Builds the fake pairing: it records its arguments, then fails with pair_outcome if one is set
  // and succeeds otherwise. The closure holds `this`, so the fixture must outlive every broker
  // given it, which the joins in TearDown ensure.
  PairJoin pair_join() {
    return [this](NetHost& net, const std::string& subnet, const std::string& code,
                  const std::optional<EndpointAddrJson>& responder)
               -> std::expected<std::string, PairingError> {
      // Compares addresses: pairing must be handed the very host the broker was bound with.
      EXPECT_EQ(&net, host.get());
      std::lock_guard lock(pair_mu);
      // Recorded before the outcome is looked at, so calls that fail are counted too.
      pair_calls.push_back({subnet, code, responder});
      // The outcome is copied, not consumed: it applies to every later pairing until set_outcome
      // replaces it.
      if (pair_outcome) return std::unexpected(*pair_outcome);
      return "joined subnet '" + subnet + "'";
    };
  }

  // Makes the following pairings fail with `error`. It takes the lock because the pairing reads
  // the outcome while serving a request.
  void set_outcome(PairingError error) {
    std::lock_guard lock(pair_mu);
    pair_outcome = std::move(error);
  }

  // Shared with the broker, so a test can change the fake's behaviour and inspect it while the
  // broker is serving.
  std::shared_ptr<FakeNetHost> host = std::make_shared<FakeNetHost>();
  // The peer's id is 64 times 'b', which keeps it distinct from the host's own id of 64 times 'a'.
  Json addr = {{"id", std::string(64, 'b')}, {"addrs", Json::array()}};
  // Guards pair_calls and pair_outcome.
  std::mutex pair_mu;
  std::vector<PairCall> pair_calls;
  // Empty means that pairing succeeds.
  std::optional<PairingError> pair_outcome;
  std::vector<std::pair<Broker, std::thread>> extra_;
};

// Sends one request and judges only the next frame, so no earlier frame may still be waiting on
// `c`. Anything but an error comes back in angle brackets, such as "<net-dialed>", which fails the
// caller's comparison and shows what arrived.
std::string error_of(Client& c, std::string_view kind, Json payload) {
  c.send(kind, std::move(payload));
  auto e = c.next();
  if (!e) return "<none>";
  if (e->kind != "error") return "<" + e->kind + ">";
  return e->payload["message"].get<std::string>();
}

// Returns the whole file; one that cannot be opened gives an empty string, as an empty file does.
std::string read_file(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Repeating an op_id must return the recorded connection without dialing again. The fake's
// counters prove what was really done, the journal what was recorded.
TEST_F(NetHandlersTest, DialIsIdempotentByOpIdAcrossKinds) {
  Client c(name_);
  auto status = c.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload["enabled"], true);
  EXPECT_EQ(status->payload["node_id_hex"], std::string(64, 'a'));
  EXPECT_EQ(status->payload["addr"], host->local_addr());
  EXPECT_EQ(status->payload["conn_count"], 0);

  auto first = c.request("net-dial", {{"addr", addr}, {"op_id", 9}}, "net-dialed");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload["applied_now"], true);
  EXPECT_EQ(first->payload["op_id"], 9);
  EXPECT_EQ(first->payload["remote_addr"]["id"], std::string(64, 'b'));
  auto second = c.request("net-dial", {{"addr", addr}, {"op_id", 9}}, "net-dialed");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["applied_now"], false);
  EXPECT_EQ(second->payload["conn_id"], first->payload["conn_id"]);
  EXPECT_EQ(second->payload["remote_id_hex"], std::string(64, 'b'));
  EXPECT_EQ(second->payload["op_id"], 9);
  EXPECT_EQ(host->locked([&] { return host->dials; }), 1);
  // One op_id names one network operation whatever its kind: the open is
  // "already applied" and finds no stream recorded for it.
  EXPECT_EQ(error_of(c, "net-stream-open", {{"conn_id", first->payload["conn_id"]}, {"op_id", 9}}),
            "stream-open op already applied but its stream is no longer held (broker "
            "restarted); retry with a fresh op_id");
  EXPECT_EQ(host->locked([&] { return host->opens; }), 0);
  // Only the first dial wrote to the journal. The repeated dial and the refused open, which used
  // the same op_id, added no lines.
  EXPECT_EQ(read_file(dir_.path() / "effects.log"), "PENDING 0 9 net-dial\nDONE 0 9\n");

  // A connection that closed since its dial leaves its op record behind.
  auto closing = c.request("net-dial", {{"addr", addr}, {"op_id", 11}}, "net-dialed");
  ASSERT_TRUE(closing);
  // Removes just the connection and leaves the fake's record of op 11, so the repeat finds the
  // operation but not its connection. That gets a different message from an operation the host has
  // no record of.
  host->locked([&] { return host->conns.erase(closing->payload["conn_id"].get<uint64_t>()); });
  EXPECT_EQ(error_of(c, "net-dial", {{"addr", addr}, {"op_id", 11}}),
            "dialed connection missing from the conn table");

  // Without an op_id every request dials.
  auto plain = c.request("net-dial", {{"addr", addr}}, "net-dialed");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->payload.contains("op_id"));
  EXPECT_EQ(plain->payload["applied_now"], true);
  // Three dials reached the host: op 9 once, op 11 once and the one without an op_id.
  EXPECT_EQ(host->locked([&] { return host->dials; }), 3);
}

TEST_F(NetHandlersTest, DialErrorsCarryTheirPrefixOnlyWithAnOpId) {
  Client c(name_);
  // The last value is an object but lacks "addrs". An address of the wrong shape gets its own
  // message, while leaving "addr" out altogether, below, is reported as a bad payload.
  for (Json bad : {Json(nullptr), Json(5), Json("text"), Json({{"id", "x"}})}) {
    EXPECT_TRUE(error_of(c, "net-dial", {{"addr", bad}}).starts_with("bad net-dial addr: "))
        << bad.dump();
  }
  EXPECT_TRUE(error_of(c, "net-dial", {{"op_id", 1}}).starts_with("bad net-dial payload: "));
  // The error stays set in the fake until it is reset below, so both of the next dials fail with
  // it, one with an op_id and one without.
  host->locked([&] { return host->dial_error = "seed-proof failed: peer is not a subnet member"; });
  EXPECT_EQ(error_of(c, "net-dial", {{"addr", addr}, {"op_id", 10}}),
            "net-dial failed: seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(error_of(c, "net-dial", {{"addr", addr}}),
            "seed-proof failed: peer is not a subnet member");
  // A failed dial leaves its key unapplied: the same op_id dials again.
  EXPECT_FALSE(broker_.effects()->is_applied(0, 10));
  host->locked([&] { return host->dial_error.reset(); });
  auto retried = c.request("net-dial", {{"addr", addr}, {"op_id", 10}}, "net-dialed");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->payload["applied_now"], true);
}

// Op_ids applied by one broker stay applied for the next one on the same journal, yet the
// connection and stream they produced are gone. The broker must say so instead of silently dialing
// or opening again.
TEST_F(NetHandlersTest, ARestartedBrokerNoLongerHoldsAppliedOperations) {
  {
    Client c(name_);
    auto dialed = c.request("net-dial", {{"addr", addr}, {"op_id", 21}}, "net-dialed");
    ASSERT_TRUE(dialed);
    auto opened = c.request("net-stream-open",
                            {{"conn_id", dialed->payload["conn_id"]}, {"op_id", 22}},
                            "net-stream-opened");
    ASSERT_TRUE(opened);
  }
  // A new broker on the same journal, with a host that remembers nothing.
  std::string restarted = bind_host(std::make_shared<FakeNetHost>(), nullptr);
  Client c(restarted);
  EXPECT_EQ(error_of(c, "net-dial", {{"addr", addr}, {"op_id", 21}}),
            "net-dial op already applied but its connection is no longer held (broker "
            "restarted); retry with a fresh op_id");
  // The new host has no connection 1 either. Getting this message and not "no such conn 1" shows
  // that the op_id is checked before the connection is looked up.
  EXPECT_EQ(error_of(c, "net-stream-open", {{"conn_id", 1}, {"op_id", 22}}),
            "stream-open op already applied but its stream is no longer held (broker "
            "restarted); retry with a fresh op_id");
}

TEST_F(NetHandlersTest, LoopbackIsOneConnectionToOurselves) {
  Client c(name_);
  auto status = c.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status);
  for (int i = 0; i < 2; ++i) {
    // The stray field must be accepted and have no effect. Both rounds must give the same
    // connection id, each with applied_now true, since there is no op_id to repeat.
    auto loop = c.request("net-dial-loopback", {{"ignored", true}}, "net-dialed");
    ASSERT_TRUE(loop);
    // Comparing the dumped text checks the order of the fields as well as their values, and that
    // there are no others.
    EXPECT_EQ(loop->payload.dump(),
              Json({{"conn_id", FakeNetHost::kLoopbackConn},
                    {"remote_id_hex", status->payload["node_id_hex"]},
                    {"applied_now", true},
                    {"remote_addr", nullptr}})
                  .dump());
  }
}

TEST_F(NetHandlersTest, StreamOpenAndSendApplyOncePerOpId) {
  Client c(name_);
  auto dialed = c.request("net-dial", {{"addr", addr}}, "net-dialed");
  ASSERT_TRUE(dialed);
  const uint64_t conn = dialed->payload["conn_id"].get<uint64_t>();

  auto opened = c.request("net-stream-open", {{"conn_id", conn}, {"op_id", 30}},
                          "net-stream-opened");
  ASSERT_TRUE(opened);
  const uint64_t stream = opened->payload["stream_id"].get<uint64_t>();
  EXPECT_EQ(opened->payload.dump(), Json({{"stream_id", stream},
                                          {"conn_id", conn},
                                          {"op_id", 30},
                                          {"applied_now", true}})
                                        .dump());
  auto again = c.request("net-stream-open", {{"conn_id", conn}, {"op_id", 30}},
                         "net-stream-opened");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload["stream_id"], stream);
  EXPECT_EQ(again->payload["applied_now"], false);
  auto plain = c.request("net-stream-open", {{"conn_id", conn}}, "net-stream-opened");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->payload.contains("op_id"));
  // Op 30 opened one stream and the request without an op_id another; the repeat of op 30 opened
  // none.
  EXPECT_EQ(host->locked([&] { return host->opens; }), 2);
  EXPECT_EQ(error_of(c, "net-stream-open", {{"conn_id", 99}, {"op_id", 31}}),
            "net-stream-open failed: no such conn 99");
  EXPECT_EQ(error_of(c, "net-stream-open", {{"conn_id", 99}}), "no such conn 99");

  // A send without an op_id answers nothing: the next frame is the reply
  // to the request after it.
  c.send("net-stream-send", {{"stream_id", stream}, {"data_b64", wire::base64_encode("ab")}});
  auto sent = c.request("net-stream-send",
                        {{"stream_id", stream},
                         {"data_b64", wire::base64_encode("cd")},
                         {"op_id", 3},
                         {"finish", true}},
                        "net-sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload.dump(),
            Json({{"stream_id", stream}, {"op_id", 3}, {"applied_now", true}}).dump());
  // An applied op_id writes nothing more.
  auto repeated = c.request("net-stream-send",
                            {{"stream_id", stream}, {"data_b64", wire::base64_encode("ef")},
                             {"op_id", 3}},
                            "net-sent");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->payload["applied_now"], false);
  // "ab" came from the unanswered send and "cd" from op 3. The "ef" sent under the applied op 3 is
  // missing, and the stream was finished once.
  EXPECT_EQ(host->locked([&] { return host->sent[stream]; }), "abcd");
  EXPECT_EQ(host->locked([&] { return host->finished; }), std::vector<uint64_t>{stream});
  EXPECT_EQ(error_of(c, "net-stream-send", {{"stream_id", 5}, {"data_b64", ""}, {"op_id", 4}}),
            "net-stream-send failed: no such stream 5");
  EXPECT_EQ(error_of(c, "net-stream-send", {{"stream_id", 5}, {"data_b64", ""}}),
            "no such stream 5");
  // "Zm9v" is already a complete group of four, so the extra "=" makes it invalid. A send without
  // an op_id is silent only when it succeeds; a failure is still answered.
  EXPECT_TRUE(error_of(c, "net-stream-send", {{"stream_id", stream}, {"data_b64", "Zm9v="}})
                  .starts_with("bad net-stream-send base64: "));

  auto streams = c.request("net-streams", nullptr, "net-streams-reply");
  ASSERT_TRUE(streams);
  // Asserted, so that indexing the list below is valid. The two streams are the ones counted in
  // `opens`; the failed opens left none behind.
  ASSERT_EQ(streams->payload["streams"].size(), 2u);
  EXPECT_EQ(streams->payload["streams"][0]["stream_id"], stream);
  EXPECT_EQ(streams->payload["streams"][0]["remote_id_hex"], std::string(64, 'b'));
}

// Closing a client must drop the subscriptions made on that connection and leave those of other
// connections in place.
TEST_F(NetHandlersTest, SubscriptionsEndWithTheirOwnConnectionOnly) {
  Client other(name_);
  uint64_t conn = 0, s1 = 0, s2 = 0;
  {
    auto dialed = other.request("net-dial", {{"addr", addr}}, "net-dialed");
    ASSERT_TRUE(dialed);
    conn = dialed->payload["conn_id"].get<uint64_t>();
    auto a = other.request("net-stream-open", {{"conn_id", conn}}, "net-stream-opened");
    auto b = other.request("net-stream-open", {{"conn_id", conn}}, "net-stream-opened");
    ASSERT_TRUE(a && b);
    s1 = a->payload["stream_id"].get<uint64_t>();
    s2 = b->payload["stream_id"].get<uint64_t>();
  }
  // `other` follows s2; `c` follows s1 and presence.
  other.send("net-stream-subscribe", {{"stream_id", s2}, {"from_seq", 0}});
  // Waiting for the end of the replay makes sure that s2 is subscribed before the second client
  // starts.
  ASSERT_TRUE(other.next_of("net-stream-eof"));
  {
    Client c(name_);
    // No reply of its own: only the stream's replay, from the requested seq.
    c.send("net-stream-subscribe", {{"stream_id", s1}, {"from_seq", 4}});
    auto data = c.next();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->kind, "net-stream-data");
    EXPECT_EQ(data->payload["seq"], 4);
    EXPECT_EQ(data->payload["data_b64"], wire::base64_encode("logged"));
    auto eof = c.next();
    ASSERT_TRUE(eof);
    EXPECT_EQ(eof->kind, "net-stream-eof");
    c.send("net-presence-subscribe", {{"from_seq", 2}});
    auto presence = c.next();
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->kind, "net-presence-event");
    EXPECT_EQ(presence->payload["seq"], 2);
    // A failed subscription is not recorded for clean-up.
    EXPECT_EQ(error_of(c, "net-stream-subscribe", {{"stream_id", 999}, {"from_seq", 0}}),
              "no such stream 999");
    EXPECT_TRUE(error_of(c, "net-presence-subscribe", {{"from_seq", "x"}})
                    .starts_with("bad net-presence-subscribe payload: "));
    // Two subscribers, s1 and s2: the refused request for stream 999 added none.
    EXPECT_TRUE(host->locked([&] {
      return host->stream_subscribers.size() == 2 && host->presence_subscriber != nullptr;
    }));
    c.close();
    // The broker cleans up in its own time after the close, so this polls. Only the presence drop
    // is waited for; `drops` is checked right after, which relies on the streams being dropped
    // before presence.
    EXPECT_TRUE(eventually([&] {
      return host->locked([&] { return host->presence_drops == 1; });
    }));
  }
  host->locked([&] {
    EXPECT_EQ(host->drops, std::vector<uint64_t>{s1});
    EXPECT_FALSE(host->presence_subscriber);
    EXPECT_FALSE(host->stream_subscribers.contains(s1));
    EXPECT_TRUE(host->stream_subscribers.contains(s2));  // another connection's
    return 0;
  });
  other.close();
  EXPECT_TRUE(eventually([&] {
    return host->locked([&] { return host->drops == std::vector<uint64_t>{s1, s2}; });
  }));
  // `other` never followed presence, so its close must not drop it a second time.
  EXPECT_EQ(host->locked([&] { return host->presence_drops; }), 1);
}

TEST(PairingError, TextsClassesAndWaits) {
  struct Case {
    PairingError error;
    std::string text, klass;
    // Empty when the error names no time to wait.
    std::optional<uint64_t> retry;
  };
  // ResponderBusy appears twice because its text depends on whether it carries a wait: with 30 it
  // says when to retry, without one it says the responder is busy. The class is "rate-limited" in
  // both cases.
  const std::vector<Case> cases = {
      {NoSeedHolder{"no member answered"}, "no seed-holder found: no member answered",
       "no-seed-holder", std::nullopt},
      {WrongCode{}, "pairing confirmation failed (wrong code?)", "wrong-code", std::nullopt},
      {ResponderBusy{30}, "rate-limited — retry in 30s", "rate-limited", 30},
      {ResponderBusy{}, "responder busy with another ceremony", "rate-limited", std::nullopt},
      {UnknownSubnet{"lab"}, "responder holds no subnet 'lab'", "unknown-subnet", std::nullopt},
      {ClockSkew{}, "TOTP step rejected — check this machine's clock", "clock-skew",
       std::nullopt},
      {OtherPairingError{"socket closed"}, "socket closed", "other", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(pairing_error_text(tc.error), tc.text);
    EXPECT_EQ(pairing_error_class(tc.error), tc.klass);
    EXPECT_EQ(pairing_retry_after_secs(tc.error), tc.retry);
  }
}

// A pairing that ran and failed is answered with "pair-joined" and ok false. Error frames are for
// requests that could not be decoded.
TEST_F(NetHandlersTest, PairJoinAnswersFailuresAsReplies) {
  Client c(name_);
  auto joined = c.request("pair-join", {{"subnet", "lab"}, {"code", "1234-5678"}},
                          "pair-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->payload.dump(), R"({"ok":true,"detail":"joined subnet 'lab'"})");

  set_outcome(ResponderBusy{30});
  auto busy = c.request("pair-join",
                        {{"subnet", "lab"}, {"code", "c"}, {"responder_addr", addr}},
                        "pair-joined");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->payload.dump(),
            R"({"ok":false,"class":"rate-limited","retry_after_secs":30,)"
            R"("detail":"rate-limited — retry in 30s"})");
  set_outcome(ResponderBusy{});
  busy = c.request("pair-join", {{"subnet", "lab"}, {"code", "c"}, {"responder_addr", nullptr}},
                   "pair-joined");
  ASSERT_TRUE(busy);
  // Without a wait, retry_after_secs is left out of the reply, not sent as null.
  EXPECT_EQ(busy->payload.dump(),
            R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})");
  set_outcome(UnknownSubnet{"lab"});
  auto unknown = c.request("pair-join", {{"subnet", "lab"}, {"code", "c"}}, "pair-joined");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->payload["class"], "unknown-subnet");
  EXPECT_EQ(unknown->payload["detail"], "responder holds no subnet 'lab'");

  // As with net-dial, an address of the wrong type has its own message, while the missing code
  // below makes the whole payload bad.
  EXPECT_TRUE(error_of(c, "pair-join", {{"subnet", "lab"}, {"code", "c"}, {"responder_addr", 7}})
                  .starts_with("bad pair-join responder_addr: "));
  EXPECT_TRUE(error_of(c, "pair-join", {{"subnet", "lab"}}).starts_with("bad pair-join payload: "));

  std::lock_guard lock(pair_mu);
  // The four are one success and three failures: busy with a wait, busy without one and unknown
  // subnet. The assert also guards the indexing below.
  ASSERT_EQ(pair_calls.size(), 4u);  // the refused requests never reached pairing
  EXPECT_EQ(pair_calls[0].subnet, "lab");
  EXPECT_EQ(pair_calls[0].code, "1234-5678");
  EXPECT_FALSE(pair_calls[0].responder);
  EXPECT_EQ(pair_calls[1].responder, addr);
  EXPECT_FALSE(pair_calls[2].responder);  // null is the same as absent
}

// A broker bound with no pairing function still answers pair-join with a reply of class "other",
// not with an error frame.
TEST_F(NetHandlersTest, PairJoinWithoutPairingIsAFailedReply) {
  std::string name = bind_host(host, nullptr);
  Client c(name);
  auto reply = c.request("pair-join", {{"subnet", "lab"}, {"code", "c"}}, "pair-joined");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload["ok"], false);
  EXPECT_EQ(reply->payload["class"], "other");
}


// What a request left behind on one broker: the frames it brought (up to
// the reply to a "sessions" sent after it), what its host was asked to do,
// and the pairing calls.
struct Trace {
  // Each frame is its kind, a space and its dumped payload.
  std::vector<std::string> frames;
  std::string host;
  // All pairing calls on that side so far, not just those of the last request.
  std::vector<std::string> pairings;
  bool operator==(const Trace&) const = default;
};

// gtest finds this through the type's namespace and uses it to print both traces readably when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Trace& t) {
  out << "frames:";
  for (const auto& f : t.frames) out << "\n  " << f;
  out << "\nhost: " << t.host << "\npairings:";
  for (const auto& p : t.pairings) out << "\n  " << p;
  return out;
}

// Dumps what the fake holds as one JSON text, taken under a single lock so that its parts belong
// to the same moment.
std::string host_state(FakeNetHost& h) {
  return h.locked([&] {
    Json j = Json::object();
    // Writes a map as an array of [key, value] pairs, since JSON object keys must be strings:
    // bytes "abc" sent on stream 2 become [[2,"abc"]].
    auto pairs = [](const auto& m) {
      Json a = Json::array();
      for (const auto& [k, v] : m) a.push_back(Json::array({k, v}));
      return a;
    };
    j["conns"] = pairs(h.conns);
    j["streams"] = pairs(h.streams);
    j["dial_ops"] = pairs(h.dial_ops);
    j["open_ops"] = pairs(h.open_ops);
    j["sent"] = pairs(h.sent);
    j["finished"] = h.finished;
    j["dials"] = h.dials;
    j["opens"] = h.opens;
    Json followed = Json::array();
    // Only the ids are kept, because the subscribers themselves belong to one broker and could not
    // match across the two sides.
    for (const auto& [id, conn] : h.stream_subscribers) followed.push_back(id);
    j["followed"] = followed;
    j["presence"] = h.presence_subscriber != nullptr;
    return j.dump();
  });
}

// A broker of its own, with its own host, journal and pairing calls.
struct Side {
  std::shared_ptr<FakeNetHost> host = std::make_shared<FakeNetHost>();
  // Shared, as is the mutex, so that the pairing closure can own them. A Side is local to its test
  // body, while its broker runs on until TearDown.
  std::shared_ptr<std::vector<std::string>> pairings = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::string name;

  PairJoin pair_join() {
    // Captures the two shared pointers and not `this`, so the closure remains valid after the Side
    // is destroyed.
    return [pairings = pairings, mu = mu](NetHost&, const std::string& subnet, const std::string& code,
                                          const std::optional<EndpointAddrJson>& responder)
               -> std::expected<std::string, PairingError> {
      std::lock_guard lock(*mu);
      // An absent address and a null one both become "none", for example "lab c0de none".
      pairings->push_back(subnet + " " + code + " " + (responder ? responder->dump() : "none"));
      return "joined subnet '" + subnet + "'";
    };
  }

  // Sends one request and collects its frames up to the reply to a "sessions" sent behind it. The
  // marker is needed because the number of frames varies: a send without an op_id brings none, a
  // subscription several. It relies on the broker answering requests in order.
  Trace send(Client& c, std::string_view kind, Json payload) {
    c.send(kind, std::move(payload));
    c.send("sessions");
    Trace t;
    for (;;) {
      auto e = c.next();
      if (!e) {
        // Recorded as a frame, so a missing reply shows in the trace and the loop still ends.
        t.frames.push_back("<no reply to sessions>");
        break;
      }
      if (e->kind == "sessions-reply") break;
      t.frames.push_back(e->kind + " " + e->payload.dump());
    }
    // Read after the marker's reply, when the request before it has been handled. State
    // accumulates, so a difference between the sides also shows in later traces.
    t.host = host_state(*host);
    std::lock_guard lock(*mu);
    t.pairings = *pairings;
    return t;
  }
};

// Every network request decodes the same from its object and its array
// form: each form goes to a broker of its own, prepared alike (connection
// 1, stream 2 on it), and the two must answer and act alike, request after
// request.
TEST_F(NetHandlersTest, EveryNetworkRequestActsTheSameInObjectAndArrayForm) {
  Side object_side, array_side;
  // The journals must differ: on a shared one, the array side would find op 7 already applied by
  // the object side.
  object_side.name = bind_host(object_side.host, object_side.pair_join(), "object.log");
  array_side.name = bind_host(array_side.host, array_side.pair_join(), "array.log");
  Client obj(object_side.name);
  Client arr(array_side.name);
  for (auto* side : {&object_side, &array_side}) {
    Client& c = side == &object_side ? obj : arr;
    auto dialed = c.request("net-dial", {{"addr", addr}}, "net-dialed");
    ASSERT_TRUE(dialed);
    // The cases below use the literal ids 1 and 2, so both sides must have been given exactly
    // these.
    ASSERT_EQ(dialed->payload["conn_id"], 1);
    auto opened = c.request("net-stream-open", {{"conn_id", 1}}, "net-stream-opened");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->payload["stream_id"], 2);
  }
  const std::string abc = wire::base64_encode("abc");
  struct Case {
    std::string kind;
    Json object, array;
  };
  // An array lists the fields in a fixed order, and optional ones at the end may be left out. The
  // cases run in sequence on the same two brokers, so each op_id is used once: 7, 8, 9 and 10,
  // across all kinds.
  const std::vector<Case> cases = {
      {"net-status", Json::object(), Json::array()},
      {"net-dial", {{"addr", addr}, {"op_id", 7}}, Json::array({addr, 7})},
      {"net-dial", {{"addr", addr}}, Json::array({addr})},
      {"net-dial-loopback", Json::object(), Json::array()},
      {"net-stream-open", {{"conn_id", 1}, {"op_id", 8}}, Json::array({1, 8})},
      {"net-stream-open", {{"conn_id", 1}}, Json::array({1})},
      {"net-stream-send", {{"stream_id", 2}, {"data_b64", abc}, {"op_id", 9}}, Json::array({2, abc, 9})},
      {"net-stream-send", {{"stream_id", 2}, {"data_b64", abc}}, Json::array({2, abc})},
      {"net-stream-send",
       {{"stream_id", 2}, {"data_b64", abc}, {"op_id", 10}, {"finish", true}},
       Json::array({2, abc, 10, true})},
      {"net-streams", Json::object(), Json::array()},
      {"net-stream-subscribe", {{"stream_id", 2}, {"from_seq", 3}}, Json::array({2, 3})},
      {"net-presence-subscribe", {{"from_seq", 4}}, Json::array({4})},
      {"pair-join", {{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", addr}},
       Json::array({"lab", "c0de", addr})},
      {"pair-join", {{"subnet", "lab"}, {"code", "c0de"}}, Json::array({"lab", "c0de"})},
      {"pair-join", {{"subnet", "lab"}, {"code", "c0de"}, {"responder_addr", nullptr}},
       Json::array({"lab", "c0de", nullptr})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.object.dump() + " / " + tc.array.dump());
    Trace from_object = object_side.send(obj, tc.kind, tc.object);
    Trace from_array = array_side.send(arr, tc.kind, tc.array);
    EXPECT_EQ(from_array, from_object);
  }
  // The sends did what they say, in either form.
  EXPECT_EQ(array_side.host->locked([&] { return array_side.host->sent[2]; }), "abcabcabc");
  // Both sides must also have journalled the same operations in the same order.
  EXPECT_EQ(read_file(dir_.path() / "array.log"), read_file(dir_.path() / "object.log"));
}

// The array form of a journalled send writes its bytes before it is
// answered as applied.
TEST_F(NetHandlersTest, ASendInArrayFormWritesItsData) {
  Client c(name_);
  auto dialed = c.request("net-dial", {{"addr", addr}}, "net-dialed");
  ASSERT_TRUE(dialed);
  auto opened = c.request("net-stream-open", {{"conn_id", dialed->payload["conn_id"]}}, "net-stream-opened");
  ASSERT_TRUE(opened);
  const uint64_t stream = opened->payload["stream_id"].get<uint64_t>();
  // The positions are stream_id, data_b64 and op_id; "YWJj" is base64 for "abc".
  auto sent = c.request("net-stream-send", Json::array({stream, "YWJj", 9}), "net-sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload.dump(), Json({{"stream_id", stream}, {"op_id", 9}, {"applied_now", true}}).dump());
  EXPECT_EQ(host->locked([&] { return host->sent[stream]; }), "abc");
  // The journal calls this operation "net-send", not by the request's kind. The dial and the open
  // had no op_id and so left no lines.
  EXPECT_EQ(read_file(dir_.path() / "effects.log"), "PENDING 0 9 net-send\nDONE 0 9\n");
  // Its base64 is checked like the object form's.
  EXPECT_TRUE(error_of(c, "net-stream-send", Json::array({stream, "YWJj="}))
                  .starts_with("bad net-stream-send base64: "));
}

}  // namespace
}  // namespace qev::broker::testing
