// Resize through the broker with its effect on the terminal: on Windows the
// pseudo console's resize may fail where it cannot be done (wine's returns
// E_NOTIMPL), which subscription_win_test.cc covers.
#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"

namespace qev::broker::testing {
namespace {

std::string frame_role(const std::optional<wire::Envelope>& e) {
  if (!e) return "<none>";
  if (e->kind != "subscribed") return e->kind + ": " + e->payload.dump();
  return e->payload["role"].get<std::string>();
}

TEST_F(BrokerTest, ResizeIsForTheControllerAndReachesViewers) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program());
  Client viewer(name_);
  ASSERT_EQ(frame_role(viewer.subscribe(sid, "viewer")), "viewer");
  auto first = viewer.next_of("size");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, Json({{"session_id", sid}, {"rows", 24}, {"cols", 80}}));

  viewer.send("resize", {{"session_id", sid}, {"rows", 10}, {"cols", 10}});
  auto err = viewer.next_of("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload["message"],
            "resize is controller-exclusive: only the interactive controller may resize");

  ctl.send("resize", {{"session_id", sid}, {"rows", 40}, {"cols", 120}});
  auto size = viewer.next_of("size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, Json({{"session_id", sid}, {"rows", 40}, {"cols", 120}}));
  // The program sees the new size.
  ctl.input(sid, "x\r");  // any round trip orders the checks below after it
  ASSERT_TRUE(ctl.wait_output(sid, "x\r\nx\r\n"));
  Client late(name_);
  ASSERT_EQ(frame_role(late.subscribe(sid, "viewer")), "viewer");
  auto late_size = late.next_of("size");
  ASSERT_TRUE(late_size);
  EXPECT_EQ(late_size->payload, Json({{"session_id", sid}, {"rows", 40}, {"cols", 120}}));
  // The controller was sent no "size" at all.
  ctl.send("sessions");
  auto reply = ctl.next();
  while (reply && reply->kind == "output") reply = ctl.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "sessions-reply");
}

}  // namespace
}  // namespace qev::broker::testing
