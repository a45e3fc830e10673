// Two hosts on 127.0.0.1: dialing, presence, streams both ways with replay,
// trimming and end of stream, loopback streams, the operation bound.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "nethost/host_fixture.h"
#include "nethost/op_bound.h"

namespace qev::nethost {
namespace {

using namespace testing;

struct Presence {
  std::uint64_t seq;
  std::string kind;
  std::uint64_t conn_id;
  std::string remote;
};

Presence presence_of(const std::optional<wire::Envelope>& e) {
  EXPECT_TRUE(e);
  if (!e) return {};
  EXPECT_EQ(e->kind, "net-presence-event");
  return {e->payload["seq"].get<std::uint64_t>(), e->payload["kind"].get<std::string>(),
          e->payload["conn_id"].get<std::uint64_t>(), e->payload["remote_id_hex"].get<std::string>()};
}

TEST(Host, DialsPeerAndCarriesStreamsBothWaysUntilItCloses) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a && b);
  Subscriber a_presence;
  Subscriber b_presence;
  EXPECT_TRUE(a->subscribe_presence(a_presence.writer(), 0));
  EXPECT_TRUE(b->subscribe_presence(b_presence.writer(), 0));

  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(dialed->remote_id_hex, b->node_id());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(a->remote_id_of_conn(dialed->conn_id), b->node_id());
  auto remote = a->remote_addr_of_conn(dialed->conn_id);
  EXPECT_EQ(remote["id"], b->node_id());
  EXPECT_EQ(remote["addrs"], b->local_addr()["addrs"]);
  auto connected = presence_of(a_presence.next());
  EXPECT_EQ(connected.seq, 0u);
  EXPECT_EQ(connected.kind, "connected");
  EXPECT_EQ(connected.conn_id, dialed->conn_id);
  EXPECT_EQ(connected.remote, b->node_id());
  // The accepting side admits it too.
  auto accepted = presence_of(b_presence.next());
  EXPECT_EQ(accepted.kind, "connected");
  EXPECT_EQ(accepted.remote, a->node_id());
  const std::uint64_t b_conn = accepted.conn_id;

  // a -> b
  auto out = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(a->send_on_stream(*out, "hello ", false));
  ASSERT_TRUE(a->send_on_stream(*out, "peer", false));
  std::optional<std::uint64_t> in;
  ASSERT_TRUE(eventually([&] {
    auto s = accepted_streams(*b, b_conn);
    if (s.size() != 1 || s[0].next_seq == 0) return false;
    in = s[0].stream_id;
    return true;
  }));
  Subscriber b_stream;
  ASSERT_TRUE(b->subscribe_stream(*in, b_stream.writer(), 0));
  EXPECT_EQ(b_stream.read_data(10), "hello peer");

  // b -> a, then b finishes: a's replay ends with the eof.
  ASSERT_TRUE(b->send_on_stream(*in, "back", true));
  ASSERT_TRUE(eventually([&] { return stream_info(*a, *out)->finished; }));
  Subscriber a_stream;
  ASSERT_TRUE(a->subscribe_stream(*out, a_stream.writer(), 0));
  std::vector<std::uint64_t> seqs;
  EXPECT_EQ(a_stream.read_data(4, &seqs), "back");
  EXPECT_EQ(seqs.front(), 0u);
  auto eof = a_stream.next();
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->kind, "net-stream-eof");
  EXPECT_EQ(eof->payload["next_seq"].get<std::uint64_t>(), seqs.size());
  EXPECT_TRUE(stream_info(*a, *out)->initiated_locally);
  EXPECT_FALSE(stream_info(*b, *in)->initiated_locally);

  // a finishes too: b's live subscriber sees the end.
  ASSERT_TRUE(a->send_on_stream(*out, "", true));
  auto live_eof = b_stream.next();
  ASSERT_TRUE(live_eof);
  EXPECT_EQ(live_eof->kind, "net-stream-eof");
  // An empty send without finish does nothing but succeed.
  EXPECT_TRUE(b->send_on_stream(*in, "", false));

  a->record_dial_op(77, dialed->conn_id);
  b.reset();  // the peer goes away
  auto gone = presence_of(a_presence.next());
  EXPECT_EQ(gone.seq, 1u);
  EXPECT_EQ(gone.kind, "disconnected");
  EXPECT_EQ(gone.conn_id, dialed->conn_id);
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_FALSE(a->remote_id_of_conn(dialed->conn_id));
  EXPECT_EQ(a->conn_for_dial_op(77), dialed->conn_id);
  EXPECT_TRUE(a->remote_addr_of_conn(dialed->conn_id).is_null());
  // The stream stays listed after its connection closed.
  EXPECT_TRUE(stream_info(*a, *out));
}

TEST(Host, SamePeerDialledTwiceGivesTwoConnections) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a && b);
  Subscriber presence;
  EXPECT_TRUE(a->subscribe_presence(presence.writer(), 0));
  auto first = a->dial(b->local_addr());
  auto second = a->dial(b->local_addr());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->conn_id, second->conn_id);
  EXPECT_EQ(a->conn_count(), 2u);
  auto e1 = presence_of(presence.next());
  auto e2 = presence_of(presence.next());
  EXPECT_EQ(e1.conn_id, first->conn_id);
  EXPECT_EQ(e2.conn_id, second->conn_id);
  EXPECT_EQ(e2.seq, e1.seq + 1);
  // A later subscriber replays both from 0, and nothing from beyond.
  Subscriber late;
  EXPECT_TRUE(a->subscribe_presence(late.writer(), 0));
  EXPECT_EQ(presence_of(late.next()).seq, 0u);
  EXPECT_EQ(presence_of(late.next()).seq, 1u);
  Subscriber beyond;
  EXPECT_TRUE(a->subscribe_presence(beyond.writer(), 5));
  EXPECT_TRUE(beyond.silent_for(100ms));
}

// A runtime stopped before its host goes has not run the close watchers, so
// the connection table still holds the connection (and its timer) and the
// stream table its stream when the host is destroyed: they must go before
// the runtime's context does (AddressSanitizer catches the other order).
TEST(Host, GoesDownCleanlyWithConnectionsAndStreamsStillInItsTables) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  auto stream = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  a->runtime().stop();
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(a->list_streams().size(), 1u);
  a.reset();
  // The endpoint still told the peer.
  EXPECT_TRUE(eventually([&] { return b->conn_count() == 0; }));
}

TEST(Host, StreamLogKeepsItsNewestChunks) {
  HostConfig small = test_config();
  small.stream_log_capacity = 4;
  auto a = start_host(1);
  auto b = start_host(2, small);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed);
  auto out = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(out);
  std::optional<std::uint64_t> in;
  // One chunk at a time: each is read before the next is sent.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a->send_on_stream(*out, std::string(1, char('a' + i)), false));
    ASSERT_TRUE(eventually([&] {
      for (auto& info : b->list_streams()) {
        if (!info.initiated_locally && info.next_seq == static_cast<std::uint64_t>(i + 1)) {
          in = info.stream_id;
          return true;
        }
      }
      return false;
    }));
  }
  Subscriber sub;
  ASSERT_TRUE(b->subscribe_stream(*in, sub.writer(), 0));
  std::vector<std::uint64_t> seqs;
  EXPECT_EQ(sub.read_data(4, &seqs), "ghij");
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{6, 7, 8, 9}));
  // From a kept seq on, and from beyond next_seq: nothing.
  Subscriber from8;
  ASSERT_TRUE(b->subscribe_stream(*in, from8.writer(), 8));
  EXPECT_EQ(from8.read_data(2), "ij");
  Subscriber beyond;
  ASSERT_TRUE(b->subscribe_stream(*in, beyond.writer(), 11));
  EXPECT_TRUE(beyond.silent_for(100ms));
  // The newest subscriber took over: a new chunk goes to it alone, and the
  // old ones' drop leaves it attached.
  b->drop_stream_subscriber(*in, sub.writer());
  ASSERT_TRUE(a->send_on_stream(*out, "k", false));
  EXPECT_EQ(beyond.read_data(1), "k");
  EXPECT_TRUE(from8.silent_for(100ms));
}

TEST(Host, LoopbackStreamsAreInProcessPipes) {
  auto a = start_host(1, test_config(0));
  ASSERT_TRUE(a);
  Subscriber presence;
  EXPECT_TRUE(a->subscribe_presence(presence.writer(), 0));
  auto first = a->dial_loopback();
  EXPECT_EQ(a->conn_count(), 1u);
  auto again = a->dial_loopback();
  EXPECT_EQ(first.conn_id, again.conn_id);
  EXPECT_EQ(first.remote_id_hex, a->node_id());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_TRUE(a->remote_addr_of_conn(first.conn_id).is_null());
  EXPECT_TRUE(presence.silent_for(100ms)) << "no presence event for the loopback connection";

  // Not bounded: a zero bound still opens it.
  auto opened = a->open_stream(first.conn_id);
  ASSERT_TRUE(opened) << opened.error();
  const std::uint64_t accepted = *opened - 1;  // the accepting end's id comes first
  ASSERT_TRUE(stream_info(*a, accepted));
  EXPECT_FALSE(stream_info(*a, accepted)->initiated_locally);
  EXPECT_TRUE(stream_info(*a, *opened)->initiated_locally);
  a->set_op_timeout_ms(10000);
  ASSERT_TRUE(a->send_on_stream(*opened, "ping", true));
  Subscriber sub;
  ASSERT_TRUE(a->subscribe_stream(accepted, sub.writer(), 0));
  EXPECT_EQ(sub.read_data(4), "ping");
  auto eof = sub.next();
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->kind, "net-stream-eof");
  ASSERT_TRUE(a->send_on_stream(accepted, "pong", false));
  EXPECT_TRUE(eventually([&] { return stream_info(*a, *opened)->next_seq == 1; }));
  EXPECT_FALSE(stream_info(*a, *opened)->finished);
}

TEST(Host, UnknownIdsAndRuntimeThreadCallsAreRefused) {
  auto a = start_host(1);
  ASSERT_TRUE(a);
  Subscriber sub;
  EXPECT_EQ(a->open_stream(42).error(), "no such conn 42");
  EXPECT_EQ(a->send_on_stream(43, "x", false).error(), "no such stream 43");
  EXPECT_EQ(a->subscribe_stream(44, sub.writer(), 0).error(), "no such stream 44");
  a->drop_stream_subscriber(44, sub.writer());
  EXPECT_FALSE(a->conn_for_dial_op(1));
  EXPECT_FALSE(a->stream_for_open_op(1));
  a->record_stream_open_op(1, 9);
  a->record_stream_open_op(1, 10);
  EXPECT_EQ(a->stream_for_open_op(1), 10u);
  EXPECT_TRUE(a->remote_addr_of_conn(99).is_null());
  EXPECT_EQ(a->check_addr(wire::Json::object({{"id", "zz"}, {"addrs", wire::Json::array()}})).has_value(), false);

  auto loop = a->dial_loopback();
  auto from_runtime = a->runtime().block_on([](Host* h, std::uint64_t conn) -> net::Task<std::string> {
    auto r = h->open_stream(conn);
    co_return r ? std::string("opened") : r.error();
  }(a.get(), loop.conn_id));
  EXPECT_EQ(from_runtime, "network host operation refused: called from its own runtime thread");
}

TEST(Host, SilentPeerFailsWithTheBound) {
  auto a = start_host(1, test_config(300));
  ASSERT_TRUE(a);
  // A UDP port that never answers.
  asio::io_context io;
  asio::ip::udp::socket silent(io, loopback_any());
  net::EndpointAddr peer =
      net::EndpointAddr::direct(net::PublicKey(key(9).public_identity().bytes()), silent.local_endpoint());
  auto dialed = a->dial(net::to_json(peer));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(),
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) \xE2\x80\x94 failing as an ordinary "
            "per-peer error");
  EXPECT_EQ(a->conn_count(), 0u);
}

// A dial whose bound passes while it waits for a writer thread (every one
// of them busy) ends at the bound and leaves nothing behind: no table
// entry, no "connected", and nothing admitted once the writer comes free.
TEST(Host, DialPastItsBoundWhileWritersAreBusyLeavesNothingBehind) {
  // The one writer thread is held until the dial has returned, or for the
  // deadline, whichever comes first.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool released = false;
    bool held_to_the_deadline = false;
  };
  struct Case {
    const char* what;
    bool subnets;  // the dial first reads its subnet material on a writer
  };
  for (const auto& c : {Case{"admission", false}, Case{"subnet material", true}}) {
    SCOPED_TRACE(c.what);
    std::optional<SubnetSource> source;
    if (c.subnets) {
      source = [] {
        return std::vector<SubnetMaterial>{{"lab", std::vector<std::uint8_t>(20, 5), 5, std::nullopt}};
      };
    }
    HostConfig one_writer = test_config(2000);
    one_writer.writer_threads = 1;
    auto a = start_host(1, one_writer, source);
    auto b = start_host(2, test_config(), source);
    ASSERT_TRUE(a && b);
    Subscriber presence;
    ASSERT_TRUE(a->subscribe_presence(presence.writer(), 0));
    auto gate = std::make_shared<Gate>();
    post_to_writers(*a, [gate] {
      std::unique_lock lock(gate->mu);
      gate->holding = true;
      gate->cv.notify_all();
      if (!gate->cv.wait_for(lock, kDeadline, [&] { return gate->released; })) gate->held_to_the_deadline = true;
    });
    auto release = [&] {
      std::lock_guard lock(gate->mu);
      gate->released = true;
      gate->cv.notify_all();
    };
    {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, kDeadline, [&] { return gate->holding; }));
    }
    auto dialed = a->dial(b->local_addr());
    bool waited_for_the_writer;
    {
      std::lock_guard lock(gate->mu);
      waited_for_the_writer = gate->held_to_the_deadline;
    }
    release();
    EXPECT_FALSE(waited_for_the_writer) << "the dial returned only once the writer came free";
    if (!c.subnets) {
      // Admission itself needs no writer: the dial goes through.
      ASSERT_TRUE(dialed) << dialed.error();
      EXPECT_EQ(a->conn_count(), 1u);
      EXPECT_EQ(presence_of(presence.next()).kind, "connected");
      continue;
    }
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), bound_error_text(2000));
    EXPECT_EQ(a->conn_count(), 0u);
    // What the writer was handed finds the dial gone.
    auto drained = std::make_shared<std::promise<void>>();
    post_to_writers(*a, [drained] { drained->set_value(); });
    ASSERT_EQ(drained->get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(a->conn_count(), 0u);
    EXPECT_TRUE(presence.silent_for(100ms));
  }
}

TEST(Host, StalledSubscriberHoldsUpOnlyItsOwnStream) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed);
  auto one = a->open_stream(dialed->conn_id);
  auto two = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(a->send_on_stream(*one, "1", false));
  ASSERT_TRUE(a->send_on_stream(*two, "2", false));
  // Each accepted stream's first chunk says which one it is.
  std::uint64_t in_one = 0, in_two = 0;
  ASSERT_TRUE(eventually([&] {
    int ready = 0;
    for (auto& s : b->list_streams()) ready += (!s.initiated_locally && s.next_seq > 0);
    return ready == 2;
  }));
  for (auto& s : b->list_streams()) {
    Subscriber probe;
    ASSERT_TRUE(b->subscribe_stream(s.stream_id, probe.writer(), 0));
    (probe.read_data(1) == "1" ? in_one : in_two) = s.stream_id;
    b->drop_stream_subscriber(s.stream_id, probe.writer());
  }
  const std::size_t streams_before = b->list_streams().size();
  // Nobody reads the first subscriber: its socket fills and writes wait.
  Subscriber stuck(false);
  Subscriber live;
  ASSERT_TRUE(b->subscribe_stream(in_one, stuck.writer(), 0));
  ASSERT_TRUE(b->subscribe_stream(in_two, live.writer(), 0));
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(a->send_on_stream(*one, big, false));
  // The other stream, new dials and the loopback keep going.
  live.read_data(1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a->send_on_stream(*two, "more", false));
    EXPECT_EQ(live.read_data(4), "more");
  }
  auto again = a->dial(b->local_addr());
  EXPECT_TRUE(again) << (again ? "" : again.error());
  // The stuck subscriber's socket is full: a write to it is under way and
  // stays so (an empty offer finds its writer taken, poll after poll).
  int taken_in_a_row = 0;
  ASSERT_TRUE(eventually([&] {
    taken_in_a_row = stuck.writer()->try_write("") == wire::TryWriteResult::kWouldBlock ? taken_in_a_row + 1 : 0;
    return taken_in_a_row >= 5;
  })) << "no write to the stuck subscriber ever waited";
  // Meanwhile nothing that merely looks at the stuck stream waits for it: a
  // listing, another connection's subscription to another stream, and the
  // clean-up of departing connections, the stuck one's included.
  Subscriber other;
  std::promise<void> looked;
  std::thread looker([&] {
    (void)b->list_streams();
    EXPECT_TRUE(b->subscribe_stream(in_two, other.writer(), 0));
    Subscriber gone;
    EXPECT_TRUE(b->subscribe_stream(in_one, gone.writer(), 0));
    EXPECT_TRUE(b->subscribe_stream(in_one, stuck.writer(), 0));
    b->drop_stream_subscriber(in_one, gone.writer());
    b->drop_stream_subscriber(in_two, live.writer());
    b->drop_stream_subscriber(in_one, stuck.writer());
    looked.set_value();
  });
  const bool returned = looked.get_future().wait_for(1s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a listing, a subscription or a clean-up waited for the stuck subscriber";
  // The other stream's new subscriber gets its replay, and b's runtime
  // still takes in a new stream.
  EXPECT_EQ(other.read_data(1), "2");
  auto three = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(three);
  ASSERT_TRUE(a->send_on_stream(*three, "3", false));
  EXPECT_TRUE(eventually([&] { return b->list_streams().size() == streams_before + 1; }));
  stuck.writer()->shutdown();
  looker.join();
}

// A subscription made while chunks keep arriving gets its replay first and
// the chunks numbered after it next: each once, in order, none missing.
TEST(Host, SubscribingWhileChunksArriveMissesAndRepeatsNothing) {
  HostConfig config = test_config();
  config.stream_log_capacity = 1 << 20;
  auto a = start_host(1, config);
  ASSERT_TRUE(a);
  auto loop = a->dial_loopback();
  auto opened = a->open_stream(loop.conn_id);
  ASSERT_TRUE(opened) << opened.error();
  const std::uint64_t accepted = *opened - 1;
  std::vector<std::string> pieces;
  std::string sent;
  for (int i = 0; i < 3000; ++i) {
    std::string piece = std::to_string(100000 + i) + ",";
    sent += piece;
    pieces.push_back(std::move(piece));
  }
  std::thread sender([&] {
    for (auto& piece : pieces) {
      if (!a->send_on_stream(*opened, piece, false)) return;
    }
    (void)a->send_on_stream(*opened, "", true);
  });
  ASSERT_TRUE(eventually([&] { return stream_info(*a, accepted)->next_seq >= 100; }));
  Subscriber sub;
  ASSERT_TRUE(a->subscribe_stream(accepted, sub.writer(), 0));
  std::string got;
  std::uint64_t next = 0;
  for (;;) {
    auto e = sub.next();
    ASSERT_TRUE(e) << "no frame within the deadline";
    if (e->kind == "net-stream-eof") {
      EXPECT_EQ(e->payload["next_seq"].get<std::uint64_t>(), next);
      break;
    }
    ASSERT_EQ(e->kind, "net-stream-data");
    ASSERT_EQ(e->payload["seq"].get<std::uint64_t>(), next++);
    got += *wire::base64_decode(e->payload["data_b64"].get<std::string>());
  }
  sender.join();
  EXPECT_TRUE(got == sent) << "bytes lost, repeated or out of order";
}

// A subscriber that stops reading for a while and then catches up gets every
// chunk of each stream it follows once and in order: frames its socket (or
// its writer, busy with the other stream) would not take at once are
// finished by a writer thread, the chunks that came meanwhile wait behind
// them, and once it has caught up frames go straight out again.
TEST(Host, SubscriberThatFallsBehindGetsEveryChunkOnceInOrder) {
  auto a = start_host(1);
  auto b = start_host(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed);
  std::vector<std::uint64_t> outs;
  for (int i = 0; i < 2; ++i) {
    auto out = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(out);
    ASSERT_TRUE(a->send_on_stream(*out, std::string(1, static_cast<char>('0' + i)), false));
    outs.push_back(*out);
  }
  // b's ends, by the first byte each carried.
  std::map<std::uint64_t, std::string> expected;  // by b's stream id
  std::map<std::uint64_t, std::uint64_t> theirs;  // a's stream id -> b's
  ASSERT_TRUE(eventually([&] {
    auto streams = accepted_streams(*b, dialed->conn_id);
    return streams.size() == 2 && streams[0].next_seq > 0 && streams[1].next_seq > 0;
  }));
  Subscriber late(false);
  for (auto& s : accepted_streams(*b, dialed->conn_id)) {
    Subscriber probe;
    ASSERT_TRUE(b->subscribe_stream(s.stream_id, probe.writer(), 0));
    const std::string first = probe.read_data(1);
    ASSERT_EQ(first.size(), 1u);
    theirs[outs.at(static_cast<std::size_t>(first[0] - '0'))] = s.stream_id;
    expected[s.stream_id] = first;
    ASSERT_TRUE(b->subscribe_stream(s.stream_id, late.writer(), 0));
  }
  // Blocks of many sizes on both, several MiB in all: far more than the
  // subscriber's socket holds. It starts reading a third of the way in.
  for (int i = 0; i < 360; ++i) {
    if (i == 120) late.start_reading();
    const std::uint64_t out = outs[static_cast<std::size_t>(i % 2)];
    std::string block(500 + (static_cast<std::size_t>(i) * 7919) % 40000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(a->send_on_stream(out, block, false)) << i;
    expected[theirs[out]] += block;
  }
  for (auto out : outs) ASSERT_TRUE(a->send_on_stream(out, "", true));
  std::map<std::uint64_t, std::string> got;
  std::map<std::uint64_t, std::uint64_t> next_seq;
  std::size_t ended = 0;
  while (ended < 2) {
    auto e = late.next();
    ASSERT_TRUE(e) << "no frame within the deadline";
    const auto id = e->payload["stream_id"].get<std::uint64_t>();
    if (e->kind == "net-stream-eof") {
      EXPECT_EQ(e->payload["next_seq"].get<std::uint64_t>(), next_seq[id]);
      ++ended;
      continue;
    }
    ASSERT_EQ(e->kind, "net-stream-data");
    ASSERT_EQ(e->payload["seq"].get<std::uint64_t>(), next_seq[id]++) << "stream " << id;
    got[id] += *wire::base64_decode(e->payload["data_b64"].get<std::string>());
  }
  for (auto& [id, bytes] : expected) {
    EXPECT_EQ(got[id].size(), bytes.size());
    EXPECT_TRUE(got[id] == bytes) << "stream " << id << ": bytes out of order, lost or repeated";
  }
}

TEST(OpBound, Ties) {
  EXPECT_EQ(bound_duration(UINT64_MAX), std::chrono::steady_clock::duration::max());

  net::Runtime rt(2);
  // A zero bound: an operation that completes without waiting wins...
  auto at_once = rt.block_on(bounded_op<int>(0, []() -> net::Task<OpResult<int>> { co_return 7; }()));
  ASSERT_TRUE(at_once);
  EXPECT_EQ(*at_once, 7);
  // ... one that waits fails with the bound's text, and is dropped.
  auto waits = rt.block_on(bounded_op<int>(0, []() -> net::Task<OpResult<int>> {
    co_await net::sleep_for(std::chrono::seconds(30));
    co_return 1;
  }()));
  ASSERT_FALSE(waits);
  EXPECT_EQ(waits.error(), bound_error_text(0));
  // The operation's own error stays its own.
  auto own = rt.block_on(bounded_op<int>(
      1000, []() -> net::Task<OpResult<int>> { co_return std::unexpected(std::string("own")); }()));
  EXPECT_EQ(own.error(), "own");
  // No deadline at all for a bound too large for the clock.
  auto huge = rt.block_on(bounded_op<int>(UINT64_MAX, []() -> net::Task<OpResult<int>> {
    co_await net::sleep_for(std::chrono::milliseconds(5));
    co_return 3;
  }()));
  EXPECT_EQ(*huge, 3);
}

}  // namespace
}  // namespace qev::nethost
