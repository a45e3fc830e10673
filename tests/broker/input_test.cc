// The input path: at-most-once input through the journal, the bounded
// queue with its backpressure, and endpoint input without a binary.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "broker/broker_fixture.h"
#include "broker/input_writer.h"
#include "store/home.h"
#include "store/info.h"

namespace qev::broker::testing {
namespace {

std::filesystem::path make_status(const std::string& endpoint) {
  auto folder = *store::identity_folder(endpoint);
  std::filesystem::create_directories(folder);
  store::InfoJson info;
  info.id = endpoint;
  info.pid = std::string("1234");
  EXPECT_TRUE(store::write_info(folder, info));
  return folder;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(BrokerTest, RepeatedOpIdIsAppliedOnce) {
  Client c(name_);
  uint64_t sid = c.spawn({"/bin/cat"});
  c.input(sid, "one\r", 100, /*ack=*/false);
  c.input(sid, "one\r", 100, /*ack=*/true);
  auto applied = c.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload,
            Json({{"session_id", sid}, {"op_id", 100}, {"applied_now", false}}));
  c.input(sid, "two\r", 101);
  applied = c.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload["applied_now"], true);
  c.input(sid, "three\r");  // without op_id: no reply
  ASSERT_TRUE(c.wait_occurrences(sid, "three", 2));
  // "one" was written once (echoed by the terminal, then by cat).
  EXPECT_EQ(count(c.output(sid), "one"), 2u) << c.output(sid);
  EXPECT_EQ(count(c.output(sid), "two"), 2u);
  EXPECT_TRUE(is_applied(*broker_->effects, sid, 100));
  EXPECT_TRUE(is_applied(*broker_->effects, sid, 101));
  EXPECT_FALSE(is_applied(*broker_->effects, sid + 1, 100));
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
  uint64_t sid = c.spawn({"/bin/cat"});
  uint64_t other = c.spawn({"/bin/cat"});
  ASSERT_NE(sid, 0u);
  ASSERT_NE(other, 0u);
  c.input(sid, "x\r", 7);
  ASSERT_TRUE(c.next_of("applied"));
  c.input(other, "y\r", 7);
  ASSERT_TRUE(c.next_of("applied"));
  ASSERT_TRUE(is_applied(*broker_->effects, sid, 7));
  c.send("kill", {{"session_id", sid}});
  ASSERT_TRUE(c.next_of("exit"));
  EXPECT_TRUE(eventually([&] { return !is_applied(*broker_->effects, sid, 7); }));
  EXPECT_TRUE(is_applied(*broker_->effects, other, 7));
  EXPECT_EQ(applied_count(*broker_->effects), 1u);
}

// A program that takes no input until the test opens its gate, so the queue
// fills up; then it drains everything.
TEST_F(BrokerTest, FullQueueRefusesThenRetrySucceeds) {
  auto folder = make_status("ep-queue");
  auto gate = dir_.path() / "gate";
  ::setenv("QEV_INPUT_QUEUE_DEPTH", "+2", 1);
  Client c(name_);
  uint64_t sid = c.spawn(
      {"/bin/sh", "-c",
       "stty -echo -icanon; echo READY; while [ ! -e \"$1\" ]; do sleep 0.02; done; "
       "exec cat > /dev/null",
       "sh", gate.string()},
      {{"endpoint", "ep-queue"}});
  ::unsetenv("QEV_INPUT_QUEUE_DEPTH");
  ASSERT_NE(sid, 0u);
  ASSERT_TRUE(c.wait_output(sid, "READY"));
  auto input = session(sid)->input;
  // Fill: the writer blocks on the terminal, the queue holds two chunks.
  const std::string block(65536, 'z');
  ASSERT_TRUE(eventually([&] {
    c.input(sid, block);
    c.send("sessions");  // a round trip: the input has been offered
    c.next_of("sessions-reply");
    return input->backpressure();
  }));
  EXPECT_TRUE(eventually([&] { return store::read_info(folder)->input_backpressure.value_or(false); }));
  EXPECT_EQ(store::read_info(folder)->input_backpressure, true);

  c.input(sid, "x", 7);
  auto err = c.next_of("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload["message"], "input enqueue failed: input queue full");
  EXPECT_FALSE(is_applied(*broker_->effects, sid, 7));

  std::ofstream(gate.string()) << "open";
  bool applied = eventually([&] {
    c.input(sid, "x", 7);
    auto reply = c.next();
    while (reply && reply->kind == "output") reply = c.next();
    return reply && reply->kind == "applied" && reply->payload["applied_now"] == true;
  });
  EXPECT_TRUE(applied);
  EXPECT_FALSE(input->backpressure());
  EXPECT_TRUE(eventually([&] { return !store::read_info(folder)->input_backpressure; }));
}

// Chunks larger than the terminal takes while the program reads nothing go
// in partly at once and partly later; the program still gets every chunk
// whole and in order.
TEST_F(BrokerTest, ChunksTheTerminalCannotTakeAtOnceArriveWholeAndInOrder) {
  auto gate = dir_.path() / "gate";
  auto got = dir_.path() / "got";
  Client c(name_);
  uint64_t sid = c.spawn({"/bin/sh", "-c",
                          "stty raw -echo; echo READY; while [ ! -e \"$1\" ]; do sleep 0.02; done; "
                          "exec cat > \"$2\"",
                          "sh", gate.string(), got.string()});
  ASSERT_NE(sid, 0u);
  ASSERT_TRUE(c.wait_output(sid, "READY"));
  std::string want;
  for (int i = 0; i < 6; ++i) {
    std::string chunk = i % 2 == 0 ? std::string(300000, static_cast<char>('a' + i)) : "<" + std::to_string(i) + ">";
    want += chunk;
    c.input(sid, chunk);
  }
  c.send("sessions");  // a round trip: every chunk has been offered
  ASSERT_TRUE(c.next_of("sessions-reply"));
  std::ofstream(gate.string()) << "open";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(got, ec) >= want.size() && !ec;
  }));
  std::ifstream in(got.string(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text == want) << "got " << text.size() << " bytes of " << want.size();
}

TEST(InputQueueDepth, ParsesThePlainDecimalOnly) {
  const std::vector<std::pair<std::optional<std::string>, size_t>> cases = {
      {std::nullopt, 4096}, {"", 4096}, {"0", 4096},  {"word", 4096},
      {" 8", 4096},         {"8 ", 4096}, {"8", 8},    {"+8", 8},
      {"-8", 4096},         {"99999999999999999999999", 4096},
  };
  for (const auto& [value, depth] : cases) {
    if (value) {
      ::setenv("QEV_INPUT_QUEUE_DEPTH", value->c_str(), 1);
    } else {
      ::unsetenv("QEV_INPUT_QUEUE_DEPTH");
    }
    EXPECT_EQ(input_queue_depth(), depth) << value.value_or("<unset>");
  }
  ::unsetenv("QEV_INPUT_QUEUE_DEPTH");
}

TEST_F(BrokerTest, EndpointInputWithoutBinaryGoesStraightToTheQueue) {
  Client c(name_);
  uint64_t plain = c.spawn({"/bin/cat"});
  uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "agent-7"}});
  ASSERT_NE(sid, 0u);
  auto reply = c.request("endpoint-input",
                         {{"endpoint", "agent-7"}, {"data_b64", wire::base64_encode("via-ep\r")}},
                         "endpoint-injected");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, Json({{"endpoint", "agent-7"}, {"delivered", true}}));
  EXPECT_TRUE(c.wait_output(sid, "via-ep\r\nvia-ep\r\n"));

  for (std::string endpoint : {"agent-8", ""}) {
    reply = c.request("endpoint-input",
                      {{"endpoint", endpoint}, {"data_b64", wire::base64_encode("no\r")}},
                      "endpoint-injected");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, Json({{"endpoint", endpoint}, {"delivered", false}}));
  }
  c.input(plain, "marker\r");
  ASSERT_TRUE(c.wait_output(plain, "marker\r\nmarker\r\n"));
  EXPECT_EQ(c.output(plain).find("no"), std::string::npos);
  auto bad = c.request("endpoint-input", {{"endpoint", "agent-7"}, {"data_b64", "a"}}, "error");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->payload["message"].get<std::string>().starts_with(
      "bad endpoint-input base64: "));
}

}  // namespace
}  // namespace qev::broker::testing
