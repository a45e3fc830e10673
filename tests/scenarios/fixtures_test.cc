#include "scenarios/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "scenarios/scenario_runner.h"

namespace qev::scenarios {
namespace {

TEST(ScenarioFixtures, SocketNamesCountUpWithinTheProcess) {
  std::string prefix = fmt::format("qev-daemon-b1-{}-", ::getpid());
  std::string a = socket_name();
  std::string b = socket_name();
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  EXPECT_TRUE(a.ends_with(".sock"));
  uint32_t na = std::stoul(a.substr(prefix.size()));
  uint32_t nb = std::stoul(b.substr(prefix.size()));
  EXPECT_EQ(nb, na + 1);
}

TEST(ScenarioFixtures, CountOccurrencesNeverOverlaps) {
  struct Case {
    std::string_view haystack, needle;
    uint64_t count;
  } cases[] = {
      {"ONCE-ONLY-LINE\r\nONCE-ONLY-LINE\r\n", "ONCE-ONLY-LINE", 2},
      {"", "ONCE-ONLY-LINE", 0},
      {"aaaaa", "aa", 2},
      {"abc", "", 0},
      {"ab", "abc", 0},
      {"NOACK-LINE ACK-LINE", "ACK-LINE", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_occurrences(c.haystack, c.needle), c.count) << c.haystack << " / " << c.needle;
  }
}

TEST(ScenarioFixtures, ConsumerViewAcceptsEachChunkOnceInRisingOrder) {
  ConsumerView view;
  Bytes out;
  view.accept(5, "first", out);  // the first chunk is taken whatever its number
  view.accept(5, "again", out);  // a replay appends nothing
  view.accept(6, "-six", out);
  view.accept(8, "-eight", out);  // a gap is no error
  view.accept(7, "-late", out);   // a lower number arriving later is dropped
  EXPECT_EQ(out, "first-six-eight");
  EXPECT_EQ(view.accepted_text(), "[5, 6, 8]");
  EXPECT_EQ(view.next_expected, 9u);
}

TEST(ScenarioFixtures, ConnectGivesUpWithItsMessage) {
  try {
    connect_and_hello("qev-nobody-listens-" + std::to_string(::getpid()));
    FAIL() << "connected to nothing";
  } catch (const scenarios::ScenarioFailure& e) {
    EXPECT_STREQ(e.what(), "connect to broker");
  }
}

TEST(ScenarioFixtures, ReadsGiveUpAtTheClientsDeadline) {
  // Nothing at all, or a frame cut short: either way the read ends at the
  // deadline, with its message, instead of waiting for ever.
  for (std::string_view sent : {std::string_view(""), std::string_view("\0\0\0\x10{\"kind\"", 12)}) {
    auto [near, far] = platform::LocalStream::pair().value();
    ASSERT_TRUE(far.write_all(sent));
    Client client(std::move(near), Clock::now() + std::chrono::milliseconds(50));
    auto frame = read_one(client);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "no frame within the watchdog");
  }
  // A frame that is there is read whatever the deadline.
  auto [near, far] = platform::LocalStream::pair().value();
  Client sender(std::move(far), Clock::now());
  send_envelope(sender, "ping", wire::Json::object());
  Client client(std::move(near), Clock::now());
  auto frame = read_one(client);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->kind, "ping");
}

TEST(ScenarioFixtures, FailedEqualityShowsBothValues) {
  try {
    check_eq(std::optional<uint64_t>(100), std::optional<uint64_t>(200), "first applied");
    FAIL();
  } catch (const scenarios::ScenarioFailure& e) {
    EXPECT_STREQ(e.what(),
                 "assertion `left == right` failed: first applied\n  left: Some(100)\n right: "
                 "Some(200)");
  }
}

}  // namespace
}  // namespace qev::scenarios
