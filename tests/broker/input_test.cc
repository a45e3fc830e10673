// The input path: at-most-once input through the journal, the bounded
// queue with its backpressure, and endpoint input without a binary.
#include <gtest/gtest.h>

#include <fstream>

#include "broker/broker_fixture.h"
#include "broker/input_writer.h"
#include "broker/test_programs.h"
#include "platform/env.h"

namespace qev::broker::testing {
namespace {

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(BrokerTest, RepeatedOpIdIsAppliedOnce) {
  Client c(name_);
  uint64_t sid = c.spawn(cat_program());
  c.input(sid, "one\r", 100, /*ack=*/false);
  c.input(sid, "one\r", 100, /*ack=*/true);
  auto applied = c.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload,
            Json({{"session_id", sid}, {"op_id", 100}, {"applied_now", false}}));
  // Each line is echoed and copied whole before the next is typed: the
  // terminal echoes a line as it arrives, in between the bytes of the
  // program's copy of the line before, so two lines in flight can interleave
  // anywhere and hide a word from the count.
  ASSERT_TRUE(wait_typed_line(c, sid, "one")) << c.output(sid);
  c.input(sid, "two\r", 101);
  applied = c.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload["applied_now"], true);
  ASSERT_TRUE(wait_typed_line(c, sid, "two")) << c.output(sid);
  c.input(sid, "three\r");  // without op_id: no reply
  ASSERT_TRUE(wait_typed_line(c, sid, "three")) << c.output(sid);
  // "one" was written once (echoed by the terminal, then by cat).
  EXPECT_EQ(count(c.output(sid), "one"), 2u) << c.output(sid);
  EXPECT_EQ(count(c.output(sid), "two"), 2u) << c.output(sid);
  EXPECT_TRUE(broker_.effects()->is_applied(sid, 100));
  EXPECT_TRUE(broker_.effects()->is_applied(sid, 101));
  EXPECT_FALSE(broker_.effects()->is_applied(sid + 1, 100));
  // Input keys stay in memory: the journal file holds nothing.
  std::ifstream log(dir_.path() / "effects.log");
  EXPECT_EQ(log.peek(), std::ifstream::traits_type::eof());
  // Empty data is a chunk of its own.
  c.input(sid, "", 102);
  applied = c.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload["applied_now"], true);
}

// Input keys are kept only while their session lives: once its program has
// exited, the broker forgets them, so the set does not grow for good.
TEST_F(BrokerTest, InputKeysAreDroppedWhenTheSessionEnds) {
  Client c(name_);
  uint64_t sid = c.spawn(cat_program());
  uint64_t other = c.spawn(cat_program());
  ASSERT_NE(sid, 0u);
  ASSERT_NE(other, 0u);
  c.input(sid, "x\r", 7);
  ASSERT_TRUE(c.next_of("applied"));
  c.input(other, "y\r", 7);
  ASSERT_TRUE(c.next_of("applied"));
  ASSERT_TRUE(broker_.effects()->is_applied(sid, 7));
  c.send("kill", {{"session_id", sid}});
  ASSERT_TRUE(c.next_of("exit"));
  EXPECT_TRUE(eventually([&] { return !broker_.effects()->is_applied(sid, 7); }));
  EXPECT_TRUE(broker_.effects()->is_applied(other, 7));
  EXPECT_EQ(broker_.effects()->applied_count(), 1u);
}

// What the number itself may look like is parse_decimal's table
// (tests/platform/decimal_test.cc); here, what the setting makes of it.
TEST(InputQueueDepth, TakesTheDecimalOrTheDefault) {
  const std::vector<std::pair<std::optional<std::string>, size_t>> cases = {
      {std::nullopt, 4096}, {"", 4096}, {"0", 4096}, {"word", 4096}, {"8", 8}, {"+8", 8},
  };
  for (const auto& [value, depth] : cases) {
    if (value) {
      ASSERT_TRUE(platform::set_env_var("QEV_INPUT_QUEUE_DEPTH", *value));
    } else {
      ASSERT_TRUE(platform::unset_env_var("QEV_INPUT_QUEUE_DEPTH"));
    }
    EXPECT_EQ(input_queue_depth(), depth) << value.value_or("<unset>");
  }
  ASSERT_TRUE(platform::unset_env_var("QEV_INPUT_QUEUE_DEPTH"));
}

TEST_F(BrokerTest, EndpointInputWithoutBinaryGoesStraightToTheQueue) {
  Client c(name_);
  uint64_t plain = c.spawn(cat_program());
  uint64_t sid = c.spawn(cat_program(), {{"endpoint", "agent-7"}});
  ASSERT_NE(sid, 0u);
  auto reply = c.request("endpoint-input",
                         {{"endpoint", "agent-7"}, {"data_b64", wire::base64_encode("via-ep\r")}},
                         "endpoint-injected");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, Json({{"endpoint", "agent-7"}, {"delivered", true}}));
  EXPECT_TRUE(wait_typed_line(c, sid, "via-ep"));

  for (std::string endpoint : {"agent-8", ""}) {
    reply = c.request("endpoint-input",
                      {{"endpoint", endpoint}, {"data_b64", wire::base64_encode("no\r")}},
                      "endpoint-injected");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, Json({{"endpoint", endpoint}, {"delivered", false}}));
  }
  c.input(plain, "marker\r");
  ASSERT_TRUE(wait_typed_line(c, plain, "marker"));
  EXPECT_EQ(c.output(plain).find("no"), std::string::npos);
  auto bad = c.request("endpoint-input", {{"endpoint", "agent-7"}, {"data_b64", "a"}}, "error");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->payload["message"].get<std::string>().starts_with(
      "bad endpoint-input base64: "));
}

}  // namespace
}  // namespace qev::broker::testing
