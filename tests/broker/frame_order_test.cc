// The orders in which a client may receive the frames of a conversation.
// Clients are written against these orders (README, "A client's
// conversation"), so a change to them must be deliberate: these tests read
// every frame a connection gets, in arrival order, and check it against the
// orders a client has to accept, and nothing looser:
//   - a spawner is the session's controller from the start: its "output"
//     and even "exit" may come before "spawned";
//   - a controller gets "output" and then at most one last frame of the
//     session, "exit" or "displaced"; never "size";
//   - a viewer gets "size" first, then "output" and "size", then at most one
//     last frame, "exit" or "viewer_evicted";
//   - "subscribed" may come anywhere among its subscription's frames;
//   - "applied" answers each acknowledged input, in request order;
//   - "output" numbers rise by one, from where the subscription started.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"

namespace qev::broker::testing {
namespace {

// Every frame one connection received, in order.
class Recorder {
 public:
  explicit Recorder(Client& client) : client_(client) {}

  // Reads until `done` holds; false when the deadline passed first.
  bool read_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      auto got = client_.next(left);
      if (!got) return false;
      frames_.push_back(std::move(*got));
    }
    return true;
  }
  bool read_until_kind(std::string_view kind) {
    size_t from = frames_.size();
    return read_until([&] {
      for (size_t i = from; i < frames_.size(); ++i) {
        if (frames_[i].kind == kind) return true;
      }
      return false;
    });
  }
  bool read_until_output(uint64_t sid, std::string_view text) {
    return read_until([&] { return output(sid).find(text) != std::string::npos; });
  }
  // A round trip: every frame written to this connection before the
  // broker handled "sessions" has arrived once this returns.
  std::optional<wire::Envelope> sessions() {
    client_.send("sessions");
    if (!read_until_kind("sessions-reply")) return std::nullopt;
    return frames_.back();
  }

  std::string output(uint64_t sid) const {
    std::string out;
    for (const wire::Envelope& e : frames_) {
      if (e.kind == "output" && e.payload["session_id"].get<uint64_t>() == sid) {
        out += *wire::base64_decode(e.payload["data_b64"].get<std::string>());
      }
    }
    return out;
  }
  bool has(std::string_view kind) const {
    for (const wire::Envelope& e : frames_) {
      if (e.kind == kind) return true;
    }
    return false;
  }
  const std::vector<wire::Envelope>& frames() const { return frames_; }

 private:
  Client& client_;
  std::vector<wire::Envelope> frames_;
};

std::string kinds_of(const std::vector<wire::Envelope>& frames) {
  std::string s;
  for (const wire::Envelope& e : frames) s += (s.empty() ? "" : " ") + e.kind;
  return s;
}

enum class Role { kController, kViewer };

bool is_session_frame(const wire::Envelope& e, uint64_t sid) {
  static const std::vector<std::string> kinds = {"output", "size", "exit", "displaced",
                                                 "viewer_evicted"};
  if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) return false;
  return e.payload["session_id"].get<uint64_t>() == sid;
}

// Empty when the frames of session `sid` that one subscription received
// follow an allowed order; else what is wrong. `from_seq` is where the
// subscription started; `reply` is its reply ("spawned" or "subscribed"),
// which must come exactly once, anywhere.
std::string order_fault(const std::vector<wire::Envelope>& frames, uint64_t sid, Role role,
                        uint64_t from_seq, std::string_view reply) {
  const std::string all = kinds_of(frames);
  size_t replies = 0;
  bool first = true;
  std::optional<std::string> last;  // the session's last frame, once seen
  uint64_t next_seq = from_seq;
  for (const wire::Envelope& e : frames) {
    if (e.kind == reply) {
      ++replies;
      continue;
    }
    if (!is_session_frame(e, sid)) continue;
    if (last) return "\"" + e.kind + "\" after \"" + *last + "\": " + all;
    if (role == Role::kViewer && first && e.kind != "size") {
      return "a viewer's first frame is \"" + e.kind + "\", not \"size\": " + all;
    }
    first = false;
    if (e.kind == "output") {
      uint64_t seq = e.payload["seq"].get<uint64_t>();
      if (seq != next_seq) {
        return "output seq " + std::to_string(seq) + " where " + std::to_string(next_seq) +
               " was due: " + all;
      }
      ++next_seq;
    } else if (e.kind == "size") {
      if (role == Role::kController) return "a controller got \"size\": " + all;
    } else if (e.kind == "viewer_evicted") {
      if (role == Role::kController) return "a controller got \"viewer_evicted\": " + all;
      last = e.kind;
    } else if (e.kind == "displaced") {
      if (role == Role::kViewer) return "a viewer got \"displaced\": " + all;
      last = e.kind;
    } else {  // "exit"
      last = e.kind;
    }
  }
  if (replies != 1) {
    return "\"" + std::string(reply) + "\" came " + std::to_string(replies) + " times: " + all;
  }
  return "";
}

wire::Json spawn_payload(const std::vector<std::string>& argv) {
  return {{"program", argv.front()},
          {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
          {"rows", 24},
          {"cols", 80}};
}

uint64_t session_of(const std::vector<wire::Envelope>& frames) {
  for (const wire::Envelope& e : frames) {
    if (e.kind == "spawned") return e.payload["session_id"].get<uint64_t>();
  }
  return 0;
}

using FrameOrderTest = BrokerTest;

// A program that prints and ends at once: its output and its "exit" race
// the "spawned" reply, and every interleaving is allowed, but "exit" stays
// the session's last frame and no chunk number is skipped.
TEST_F(FrameOrderTest, SpawnerMayGetOutputAndExitBeforeSpawned) {
  for (int round = 0; round < 5; ++round) {
    Client client(name_);
    Recorder rec(client);
    client.send("spawn", spawn_payload(report_program("QEV_ORDER", "r" + std::to_string(round))));
    ASSERT_TRUE(rec.read_until([&] { return rec.has("spawned") && rec.has("exit"); }))
        << kinds_of(rec.frames());
    const uint64_t sid = session_of(rec.frames());
    ASSERT_NE(sid, 0u);
    ASSERT_TRUE(rec.sessions());  // nothing of the session may follow "exit"
    EXPECT_EQ(order_fault(rec.frames(), sid, Role::kController, 0, "spawned"), "");
    EXPECT_NE(rec.output(sid).find(":r" + std::to_string(round) + ":"), std::string::npos)
        << rec.output(sid);
  }
}

// The whole conversation: a spawner (controller), a viewer and a second
// controller that takes the session over from where the first had read.
TEST_F(FrameOrderTest, ConversationOrders) {
  Client a(name_);
  Recorder ra(a);
  a.send("spawn", spawn_payload(cat_program()));
  ASSERT_TRUE(ra.read_until_kind("spawned")) << kinds_of(ra.frames());
  const uint64_t sid = session_of(ra.frames());
  ASSERT_NE(sid, 0u);

  // A viewer from the first chunk: "size" comes first, maybe before
  // "subscribed".
  Client b(name_);
  Recorder rb(b);
  b.send("subscribe", {{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
  ASSERT_TRUE(rb.read_until_kind("subscribed")) << kinds_of(rb.frames());

  a.input(sid, "one\r");
  ASSERT_TRUE(ra.read_until_output(sid, "one\r\none\r\n")) << ra.output(sid);
  ASSERT_TRUE(rb.read_until_output(sid, "one\r\none\r\n")) << rb.output(sid);

  // Input with an op id is answered with "applied", once now, then as a
  // repeat that is not applied again.
  a.input(sid, "two\r", 7);
  ASSERT_TRUE(ra.read_until_kind("applied"));
  EXPECT_TRUE(ra.frames().back().payload["applied_now"].get<bool>());
  a.input(sid, "two\r", 7);
  ASSERT_TRUE(ra.read_until_kind("applied"));
  EXPECT_FALSE(ra.frames().back().payload["applied_now"].get<bool>());
  EXPECT_EQ(ra.frames().back().payload["op_id"].get<uint64_t>(), 7u);
  ASSERT_TRUE(ra.read_until_output(sid, "two\r\ntwo\r\n"));

  // A resize by the controller reaches the viewer as "size", in line with
  // the output; the controller is told nothing.
  a.send("resize", {{"session_id", sid}, {"rows", 30}, {"cols", 100}});
  ASSERT_TRUE(rb.read_until([&] {
    for (const wire::Envelope& e : rb.frames()) {
      if (e.kind == "size" && e.payload["rows"] == 30 && e.payload["cols"] == 100) return true;
    }
    return false;
  })) << kinds_of(rb.frames());

  // Where the controller can resume: after every chunk it has read, which
  // is every chunk the session made. (A pump counts a chunk once its write
  // has returned, which may be just after the client read it: asked again
  // until then.)
  uint64_t read_by_a = 0;
  for (const wire::Envelope& e : ra.frames()) read_by_a += e.kind == "output" ? 1 : 0;
  EXPECT_EQ(read_by_a, next_seq(sid));
  uint64_t resume = 0;
  EXPECT_TRUE(eventually([&] {
    auto listed = ra.sessions();
    if (!listed || listed->payload["sessions"].size() != 1) return false;
    resume = listed->payload["sessions"][0]["resume_seq"].get<uint64_t>();
    return resume == read_by_a;
  })) << "resume_seq " << resume << ", chunks read " << read_by_a;

  // A named controller takes over from there: the unnamed one is told
  // "displaced" with the new name, as its last frame of the session.
  Client c(name_);
  Recorder rc(c);
  c.send("subscribe",
         {{"session_id", sid}, {"from_seq", resume}, {"intent", "control"}, {"by", "C"}});
  ASSERT_TRUE(rc.read_until_kind("subscribed"));
  EXPECT_EQ(rc.frames().back().payload["role"], "controller");
  ASSERT_TRUE(ra.read_until_kind("displaced")) << kinds_of(ra.frames());
  EXPECT_EQ(ra.frames().back().payload["by"], "C");
  c.input(sid, "three\r");
  ASSERT_TRUE(rc.read_until_output(sid, "three\r\nthree\r\n")) << rc.output(sid);

  c.send("kill", {{"session_id", sid}});
  ASSERT_TRUE(rc.read_until_kind("exit")) << kinds_of(rc.frames());
  ASSERT_TRUE(rb.read_until_kind("exit")) << kinds_of(rb.frames());
  EXPECT_EQ(rc.frames().back().payload["code"], 137);
  // A round trip on each connection: nothing of the session follows its
  // last frame.
  ASSERT_TRUE(ra.sessions());
  ASSERT_TRUE(rb.sessions());
  ASSERT_TRUE(rc.sessions());

  EXPECT_EQ(order_fault(ra.frames(), sid, Role::kController, 0, "spawned"), "");
  EXPECT_EQ(order_fault(rb.frames(), sid, Role::kViewer, 0, "subscribed"), "");
  EXPECT_EQ(order_fault(rc.frames(), sid, Role::kController, resume, "subscribed"), "");
  // Neither "applied" overtook the other, and "resize" and "kill" got no
  // reply of their own.
  std::vector<bool> applied_now;
  for (const wire::Envelope& e : ra.frames()) {
    if (e.kind == "applied") applied_now.push_back(e.payload["applied_now"].get<bool>());
    EXPECT_NE(e.kind, "error") << e.payload.dump();
  }
  EXPECT_EQ(applied_now, (std::vector<bool>{true, false}));
  for (const Recorder* r : {&rb, &rc}) {
    for (const wire::Envelope& e : r->frames()) EXPECT_NE(e.kind, "error") << e.payload.dump();
  }
  // The repeated op id was not typed again: the viewer, which saw the
  // session to its end, got "two" back twice (echo and copy), not four
  // times.
  std::string out = rb.output(sid);
  size_t twos = 0;
  for (size_t at = out.find("two"); at != std::string::npos; at = out.find("two", at + 1)) ++twos;
  EXPECT_EQ(twos, 2u) << out;
}

// The checker itself: each order a client need not accept is caught.
TEST(FrameOrderCheck, RefusesOrdersOutsideTheAllowedOnes) {
  auto f = [](std::string kind, wire::Json payload) {
    return wire::make_envelope(kind, std::move(payload));
  };
  auto out = [&](uint64_t seq) {
    return f("output", {{"session_id", 1}, {"seq", seq}, {"data_b64", ""}});
  };
  auto size = f("size", {{"session_id", 1}, {"rows", 24}, {"cols", 80}});
  auto exit = f("exit", {{"session_id", 1}, {"code", 0}});
  auto spawned = f("spawned", {{"session_id", 1}, {"pid", nullptr}});
  auto subscribed = f("subscribed", {{"session_id", 1}, {"role", "viewer"}});
  auto displaced = f("displaced", {{"session_id", 1}, {"by", "x"}});
  struct Case {
    const char* what;
    std::vector<wire::Envelope> frames;
    Role role;
    const char* reply;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"exit before spawned", {out(0), exit, spawned}, Role::kController, "spawned", true},
      {"size before subscribed", {size, subscribed, out(0)}, Role::kViewer, "subscribed", true},
      {"subscribed after exit", {size, exit, subscribed}, Role::kViewer, "subscribed", true},
      {"output after exit", {spawned, exit, out(0)}, Role::kController, "spawned", false},
      {"output after displaced", {spawned, displaced, out(0)}, Role::kController, "spawned",
       false},
      {"a gap", {spawned, out(0), out(2)}, Role::kController, "spawned", false},
      {"a repeat", {spawned, out(0), out(0)}, Role::kController, "spawned", false},
      {"viewer without size first", {subscribed, out(0), size}, Role::kViewer, "subscribed",
       false},
      {"controller gets size", {spawned, size}, Role::kController, "spawned", false},
      {"no reply", {out(0), exit}, Role::kController, "spawned", false},
      {"two replies", {spawned, spawned}, Role::kController, "spawned", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(order_fault(c.frames, 1, c.role, 0, c.reply).empty(), c.allowed) << c.what;
  }
}

}  // namespace
}  // namespace qev::broker::testing
