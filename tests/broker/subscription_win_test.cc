// Resize through the broker on the pseudo console. Where the console can
// resize (Windows), viewers get the new size; where it cannot (wine's
// ResizePseudoConsole returns E_NOTIMPL) the controller gets an error and
// nothing changes. Either way the request returns and the session goes on.
#include <gtest/gtest.h>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"

namespace qev::broker::testing {
namespace {

TEST_F(BrokerTest, ResizeReturnsAndTheSessionGoesOn) {
  Client ctl(name_);
  uint64_t sid = ctl.spawn(cat_program());
  ASSERT_NE(sid, 0u);
  Client viewer(name_);
  auto sub = viewer.subscribe(sid, "viewer");
  ASSERT_TRUE(sub && sub->payload["role"] == "viewer");
  auto first = viewer.next_of("size");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, Json({{"session_id", sid}, {"rows", 24}, {"cols", 80}}));

  viewer.send("resize", {{"session_id", sid}, {"rows", 10}, {"cols", 10}});
  auto refused = viewer.next_of("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload["message"],
            "resize is controller-exclusive: only the interactive controller may resize");

  ctl.send("resize", {{"session_id", sid}, {"rows", 40}, {"cols", 120}});
  // A request with a reply orders what the resize answered before it.
  ctl.send("sessions");
  std::optional<wire::Envelope> reply;
  std::optional<std::string> failure;
  while ((reply = ctl.next()) && reply->kind != "sessions-reply") {
    if (reply->kind == "error") failure = reply->payload["message"].get<std::string>();
  }
  ASSERT_TRUE(reply);
  Json want_size = {{"session_id", sid}, {"rows", 24}, {"cols", 80}};
  if (failure) {
    EXPECT_TRUE(failure->starts_with("resize failed: ")) << *failure;
  } else {
    want_size = {{"session_id", sid}, {"rows", 40}, {"cols", 120}};
    auto size = viewer.next_of("size");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->payload, want_size);
  }
  ctl.input(sid, "after\r");
  EXPECT_TRUE(ctl.wait_occurrences(sid, "after", 2)) << ctl.output(sid);
  Client late(name_);
  ASSERT_TRUE(late.subscribe(sid, "viewer"));
  auto late_size = late.next_of("size");
  ASSERT_TRUE(late_size);
  EXPECT_EQ(late_size->payload, want_size);
}

}  // namespace
}  // namespace qev::broker::testing
