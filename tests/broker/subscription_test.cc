// Controller and viewers: the decision table, the viewer cap, take-over,
// resize, unsubscribe and the status file.
#include <gtest/gtest.h>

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
  // Row 6: a named request against an unnamed controller takes over quietly.
  EXPECT_EQ(role(a.subscribe(sid, "control", "alpha")), "controller");
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.driven_by == "alpha"; }));
  // Row 8: control with another name is refused with the holder's name.
  EXPECT_EQ(role(b.subscribe(sid, "control", "beta")), "busy_controlled by alpha");
  // Row 5: control without a name against a named controller: a viewer.
  EXPECT_EQ(role(c.subscribe(sid, "control")), "viewer");
  EXPECT_TRUE(status_shows(folder, [](auto& i) { return i.viewer_count == 1u; }));
  // A request without intent is "control".
  c.send("subscribe", {{"session_id", sid}, {"from_seq", 0}, {"by", "gamma"}});
  EXPECT_EQ(role(c.next_of("subscribed")), "busy_controlled by alpha");
  // Row 4: the same name replaces the slot, "take" included, without notice.
  EXPECT_EQ(role(d.subscribe(sid, "take", "alpha")), "controller");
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
