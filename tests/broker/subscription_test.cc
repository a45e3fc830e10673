// Controller and viewers: the decision table, the viewer cap, take-over,
// resize, unsubscribe and the status file.
#include <gtest/gtest.h>

#include <algorithm>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"
#include "store/home.h"
#include "store/info.h"
#include "platform/file_lock.h"

namespace qev::broker::testing {
namespace {

class SubscriptionTest : public BrokerTest {
 protected:
  // An identity's status folder with an info.json to update.
  std::filesystem::path make_status(const std::string& endpoint) {
    auto folder = store::identity_folder(endpoint);
    EXPECT_TRUE(folder);
    std::filesystem::create_directories(*folder);
    store::InfoJson info;
    info.id = endpoint;
    info.started = "2026-01-01T00:00:00Z";
    info.pid = uint32_t{1};
    info.session_id = "s";
    info.state = "running";
    info.driven_by = "stale";
    EXPECT_TRUE(store::write_info(*folder, info));
    return *folder;
  }
  std::optional<store::InfoJson> status(const std::filesystem::path& folder) {
    return store::read_info(folder);
  }
  // Status-file updates are written by a thread of their own: waits until
  // the file shows `holds`.
  template <class F>
  bool status_shows(const std::filesystem::path& folder, F holds) {
    return eventually([&] {
      auto info = status(folder);
      return info && holds(*info);
    });
  }
};

std::string role(const std::optional<wire::Envelope>& e) {
  if (!e) return "<none>";
  if (e->kind != "subscribed") return e->kind + ": " + e->payload.dump();
  std::string r = e->payload["role"].get<std::string>();
  if (e->payload.contains("by")) r += " by " + e->payload["by"].get<std::string>();
  return r;
}

TEST_F(SubscriptionTest, DecisionTable) {
  auto folder = make_status("ep-table");
  Client spawner(name_);
  uint64_t sid = spawner.spawn(cat_program(), {{"endpoint", "ep-table"}});
  ASSERT_NE(sid, 0u);
  // The spawner has no name: driven_by is cleared at spawn.
  EXPECT_TRUE(eventually([&] { return status(folder) && !status(folder)->driven_by; }));

  Client a(name_), b(name_), c(name_), d(name_), e(name_);
  // Row 6: a named request against an unnamed controller takes over; the
  // spawner is told.
  EXPECT_EQ(role(a.subscribe(sid, "control", "alpha")), "controller");
  auto spawner_displaced = spawner.next_of("displaced");
  ASSERT_TRUE(spawner_displaced);
  EXPECT_EQ(spawner_displaced->payload, Json({{"session_id", sid}, {"by", "alpha"}}));
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.driven_by == "alpha"; }));
  // Row 8: control with another name is refused with the holder's name.
  EXPECT_EQ(role(b.subscribe(sid, "control", "beta")), "busy_controlled by alpha");
  // Row 5: control without a name against a named controller: a viewer.
  EXPECT_EQ(role(c.subscribe(sid, "control")), "viewer");
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.viewer_count == 1u; }));
  // A request without intent is "control".
  c.send("subscribe", {{"session_id", sid}, {"from_seq", 0}, {"by", "gamma"}});
  EXPECT_EQ(role(c.next_of("subscribed")), "busy_controlled by alpha");
  // Row 4: the same name replaces the slot, "take" included; the one
  // replaced on another connection is told.
  EXPECT_EQ(role(d.subscribe(sid, "take", "alpha")), "controller");
  auto a_displaced = a.next_of("displaced");
  ASSERT_TRUE(a_displaced);
  EXPECT_EQ(a_displaced->payload, Json({{"session_id", sid}, {"by", "alpha"}}));
  // Row 7: take with another name: the old controller is told, after the
  // frames already queued for it.
  EXPECT_EQ(role(e.subscribe(sid, "take", "epsilon")), "took_control");
  auto displaced = d.next_of("displaced");
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->payload, Json({{"session_id", sid}, {"by", "epsilon"}}));
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.driven_by == "epsilon"; }));
  EXPECT_EQ(with_log(sid, [](OutputLog& l) { return l.controller_by(); }), "epsilon");

  // Only the controller reaches the program's output now (and viewer c).
  e.input(sid, "hello\r");
  EXPECT_TRUE(wait_typed_line(e, sid, "hello"));
  EXPECT_TRUE(wait_typed_line(c, sid, "hello"));
  // (The program itself wrote nothing, but a console may have drawn its
  // screen meanwhile: Windows's writes a screen clear of its own.)
  EXPECT_EQ(a.output(sid).find("hello"), std::string::npos) << a.output(sid);
  EXPECT_EQ(d.output(sid).find("hello"), std::string::npos) << d.output(sid);

  // Unsubscribe drops the controller role: driven_by is cleared.
  e.send("unsubscribe", {{"session_id", sid}});
  EXPECT_TRUE(eventually([&] { return !status(folder)->driven_by; }));
  auto list = b.request("sessions", nullptr, "sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->payload["sessions"][0]["controller_by"].is_null());
  EXPECT_EQ(list->payload["sessions"][0]["endpoint"], "ep-table");
  // A departing viewer's connection lowers the count (0 removes the field).
  c.close();
  EXPECT_TRUE(eventually([&] { return !status(folder)->viewer_count; }));
}

// Asks for "sessions" and reads up to its reply: true when no frame of
// `kind` came before it.
bool none_before_reply(Client& client, std::string_view kind) {
  client.send("sessions");
  for (;;) {
    auto got = client.next();
    if (!got) return false;
    if (got->kind == "sessions-reply") return true;
    if (got->kind == kind) return false;
  }
}

// Every controller replaced from another connection is told so, whatever
// the names; it is no longer subscribed, so "exit" and output go to its
// successor alone. A controller that subscribes again on its own
// connection is told nothing.
TEST_F(SubscriptionTest, EveryControllerReplacedFromAnotherConnectionIsDisplaced) {
  struct Case {
    const char* what;
    std::optional<std::string> old_by;  // none: the spawner stays the controller
    const char* intent;
    std::optional<std::string> new_by;
    const char* role;
  };
  const Case cases[] = {
      {"unnamed by unnamed", std::nullopt, "control", std::nullopt, "controller"},
      {"unnamed by unnamed take", std::nullopt, "take", std::nullopt, "controller"},
      {"unnamed by named", std::nullopt, "control", "B", "controller"},
      {"named by the same name", "A", "control", "A", "controller"},
      {"named by the same name's take", "A", "take", "A", "controller"},
      {"named by another's take", "A", "take", "B", "took_control"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client spawner(name_);
    uint64_t sid = spawner.spawn(cat_program());
    ASSERT_NE(sid, 0u);
    Client named(name_);
    Client* old = &spawner;
    if (k.old_by) {
      ASSERT_EQ(role(named.subscribe(sid, "take", k.old_by)), "controller");
      ASSERT_TRUE(spawner.next_of("displaced"));
      old = &named;
    }
    Client next(name_);
    ASSERT_EQ(role(next.subscribe(sid, k.intent, k.new_by)), k.role);
    auto displaced = old->next_of("displaced");
    ASSERT_TRUE(displaced);
    EXPECT_EQ(displaced->payload, Json({{"session_id", sid}, {"by", k.new_by.value_or("")}}));
    // The new controller may resubscribe on its own connection: no notice.
    ASSERT_EQ(role(next.subscribe(sid, "control", k.new_by)), "controller");
    next.input(sid, "after\r");
    EXPECT_TRUE(wait_typed_line(next, sid, "after"));
    next.send("kill", {{"session_id", sid}});
    ASSERT_TRUE(next.next_of("exit"));
    EXPECT_TRUE(none_before_reply(next, "displaced"));
    // "displaced" was the old controller's last frame of the session.
    EXPECT_TRUE(none_before_reply(*old, "exit"));
    EXPECT_EQ(old->output(sid).find("after"), std::string::npos) << old->output(sid);
  }
}

// A take-over while the controller it replaces has a replay from 0 under
// way and live output queued behind it: the replaced controller gets every
// chunk queued for it, then "displaced", then nothing more of the session.
// Each round takes control back and forth between two clients.
TEST_F(SubscriptionTest, TakeOverIsToldAfterTheFramesQueuedForTheReplaced) {
  Client spawner(name_);
  uint64_t sid = spawner.spawn(cat_program());
  ASSERT_NE(sid, 0u);
  // About 1.4 MB of frames in the ring: far more than a socket holds, so a
  // replay from 0 is still being written when the next take comes.
  const std::string pad(1000, 'r');
  for (int i = 0; i < 1024; ++i) feed(sid, pad);
  Client a(name_), b(name_);
  struct Side {
    Client* client;
    std::string by;
  };
  Side holder{&a, "A"}, taker{&b, "B"};
  ASSERT_EQ(role(a.subscribe(sid, "take", "A", 0)), "controller");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const uint64_t first = next_seq(sid);
    for (int i = 0; i < 64; ++i) feed(sid, "live " + std::to_string(round) + "\n");
    const uint64_t last = next_seq(sid);
    ASSERT_EQ(role(taker.client->subscribe(sid, "take", taker.by, 0)), "took_control");
    auto displaced = holder.client->next_of("displaced");
    ASSERT_TRUE(displaced) << "no displaced for " << holder.by;
    EXPECT_EQ(displaced->payload, Json({{"session_id", sid}, {"by", taker.by}}));
    const auto& got = holder.client->seqs(sid);
    for (uint64_t seq = first; seq < last; ++seq) {
      ASSERT_NE(std::find(got.begin(), got.end(), seq), got.end()) << "missing " << seq;
    }
    size_t after = got.size();
    EXPECT_TRUE(none_before_reply(*holder.client, "displaced"));
    EXPECT_EQ(holder.client->seqs(sid).size(), after) << "output after displaced";
    std::swap(holder, taker);
  }
}

// Once "unsubscribe" has been handled, nothing of the withdrawn
// subscription reaches the client: whatever the connection is sent next
// (here the reply to "sessions") follows all of it. Each round subscribes
// from the next chunk on, as controller or viewer, queues more than the
// socket holds, and unsubscribes at once.
TEST_F(SubscriptionTest, NothingOfASubscriptionFollowsItsUnsubscribe) {
  Client spawner(name_);
  uint64_t sid = spawner.spawn(cat_program());
  ASSERT_NE(sid, 0u);
  Client c(name_);
  const std::string chunk(4000, 'u');
  uint64_t from = 0;
  size_t checked = 0;  // c's output frames already checked
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const bool viewer = round % 2 == 1;
    auto reply = c.subscribe(sid, viewer ? "viewer" : "control", std::nullopt, from);
    ASSERT_EQ(role(reply), viewer ? "viewer" : "controller");
    for (int i = 0; i < 64; ++i) feed(sid, chunk);
    c.send("unsubscribe", {{"session_id", sid}});
    c.send("sessions");
    ASSERT_TRUE(c.next_of("sessions-reply"));
    // Frames of this round's subscription came before the reply; whatever
    // comes later must belong to the next one, which starts here.
    const auto& seqs = c.seqs(sid);
    for (; checked < seqs.size(); ++checked) {
      ASSERT_GE(seqs[checked], from) << "a frame of an earlier subscription";
    }
    from = next_seq(sid);
  }
  c.send("sessions");
  ASSERT_TRUE(c.next_of("sessions-reply"));
  const auto& seqs = c.seqs(sid);
  for (; checked < seqs.size(); ++checked) ASSERT_GE(seqs[checked], from);
}

TEST_F(SubscriptionTest, ViewerCapOf32) {
  auto folder = make_status("ep-cap");
  Client spawner(name_);
  uint64_t sid = spawner.spawn(cat_program(), {{"endpoint", "ep-cap"}});
  ASSERT_EQ(role(spawner.subscribe(sid, "take", "owner")), "controller");
  Client viewers(name_);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(role(viewers.subscribe(sid, "viewer")), "viewer") << i;
  }
  EXPECT_EQ(role(viewers.subscribe(sid, "viewer")), "busy_controlled by viewer cap reached");
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.viewer_count == 32u; }));
  // The cap does not apply to an unnamed control request.
  EXPECT_EQ(role(viewers.subscribe(sid, "control")), "viewer");
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.viewer_count == 33u; }));
  // Every slot gets every frame: 34 "size" frames on this connection in all.
  spawner.input(sid, "x\r");
  EXPECT_TRUE(viewers.wait_count(sid, 'x', 66));
  viewers.send("unsubscribe", {{"session_id", sid}});
  EXPECT_TRUE(eventually([&] { return !status(folder)->viewer_count; }));
  EXPECT_EQ(with_log(sid, [](OutputLog& l) { return l.viewer_count(); }), 0u);
}

TEST_F(SubscriptionTest, SessionsReportsResumeSeqOfTheController) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program());
  for (int i = 0; i < 3; ++i) {
    std::string line = "line" + std::to_string(i);
    ctl.input(sid, line + "\r");
    ASSERT_TRUE(wait_typed_line(ctl, sid, line));
  }
  uint64_t chunks = with_log(sid, [](OutputLog& l) { return l.next_seq(); });
  ASSERT_EQ(ctl.seqs(sid).size(), chunks);
  auto list = ctl.request("sessions", nullptr, "sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->payload["sessions"][0]["resume_seq"], chunks);
  // A controller that resubscribes on its connection gets the ring again.
  ASSERT_EQ(role(ctl.subscribe(sid, "control", std::nullopt, 1)), "controller");
  EXPECT_TRUE(eventually([&] {
    ctl.drain();
    return ctl.seqs(sid).size() == 2 * chunks - 1;
  }));
}

}  // namespace
}  // namespace qev::broker::testing

namespace qev::broker::testing {
namespace {

// Another holder of the status file's lock neither stalls the session nor
// costs the update: the output goes on, and once the lock is free the file
// shows the latest state without any further change.
TEST_F(SubscriptionTest, HeldStatusLockDelaysTheUpdateWithoutStallingOrLosingIt) {
  auto folder = make_status("ep-locked");
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program(), {{"endpoint", "ep-locked"}});
  ASSERT_TRUE(status_shows(folder, [](auto& i) { return !i.driven_by; }));
  Client viewer(name_);
  {
    auto held = platform::FileLock::acquire(folder / ".info.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(role(viewer.subscribe(sid, "viewer")), "viewer");
    ASSERT_EQ(role(ctl.subscribe(sid, "take", "named")), "controller");
    ctl.input(sid, "flows\r");
    EXPECT_TRUE(ctl.wait_occurrences(sid, "flows", 2));
    EXPECT_TRUE(viewer.wait_occurrences(sid, "flows", 2));
    EXPECT_FALSE(status(folder)->viewer_count);  // not written while held
  }
  EXPECT_TRUE(status_shows(
      folder, [](auto& i) { return i.viewer_count == 1u && i.driven_by == "named"; }));
}

}  // namespace
}  // namespace qev::broker::testing
