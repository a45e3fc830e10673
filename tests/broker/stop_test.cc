// Broker::stop: a whole broker life, from bind to stop, leaves nothing
// behind.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"
#include "broker/testing.h"

namespace qev::broker::testing {
namespace {

// One session lives its whole life (spawn, a viewer's subscribe, input,
// exit); another still runs, its clients still connected, when the broker
// stops. Once stop() returns, none of the broker's threads runs on: nothing
// a session was made of is held any more. Under the address sanitizer the
// leak checker then finds nothing lost either.
TEST(BrokerStop, AWholeLifeLeavesNothingBehind) {
  TempDir dir;
  set_home(dir.path() / "home");
  const std::string name = unique_socket_name();
  BindOptions options;
  options.name = name;
  options.journal = dir.path() / "effects.log";
  auto bound = broker::bind(std::move(options));
  ASSERT_TRUE(bound) << bound.error();
  Broker broker = std::move(*bound);
  std::thread server([broker] { (void)broker.serve(); });

  std::weak_ptr<HostedSession> ended;
  std::weak_ptr<HostedSession> running;
  std::weak_ptr<SessionLog> running_log;
  std::weak_ptr<term::PtySurface> running_surface;
  {
    Client c(name);
    Client viewer(name);
    const uint64_t first = c.spawn(cat_program());
    ASSERT_NE(first, 0u) << c.last_error();
    ended = session(broker, first);
    auto subscribed = viewer.subscribe(first, "viewer");
    ASSERT_TRUE(subscribed && subscribed->kind == "subscribed");
    c.input(first, "hello\r");
    ASSERT_TRUE(wait_typed_line(c, first, "hello"));
    ASSERT_TRUE(viewer.wait_output(first, "hello"));
    c.send("kill", {{"session_id", first}});
    ASSERT_TRUE(c.next_of("exit"));
    ASSERT_TRUE(viewer.next_of("exit"));

    const uint64_t second = c.spawn(cat_program());
    ASSERT_NE(second, 0u) << c.last_error();
    {
      auto s = session(broker, second);
      ASSERT_TRUE(s);
      running = s;
      running_log = s->output_log;
      running_surface = s->surface;
    }

    StopReport left = broker.stop();
    EXPECT_EQ(left.sessions_left, 0u);
    EXPECT_EQ(left.threads_left, 0u);
    EXPECT_TRUE(ended.expired());
    EXPECT_TRUE(running.expired());
    EXPECT_TRUE(running_log.expired()) << "a thread of the session still holds its output";
    EXPECT_TRUE(running_surface.expired()) << "a thread of the session still holds its terminal";
    // Its clients were let go of: their connections end.
    EXPECT_FALSE(c.next_of("never-sent"));
    EXPECT_FALSE(viewer.next_of("never-sent"));
  }
  server.join();
  EXPECT_EQ(state_holders(broker), 1);
  broker = Broker();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace qev::broker::testing
