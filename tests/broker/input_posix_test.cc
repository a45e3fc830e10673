// The input path with programs that hold their input back (a POSIX shell
// that stops reading until a gate opens): the bounded queue with its
// backpressure, and chunks the terminal cannot take at once.
#include <gtest/gtest.h>
#include <stdlib.h>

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
  ASSERT_TRUE(fill_input_queue(c, sid));
  EXPECT_TRUE(eventually([&] { return store::read_info(folder)->input_backpressure.value_or(false); }));
  EXPECT_EQ(store::read_info(folder)->input_backpressure, true);

  // Input without an op_id that finds no room is told so, not dropped in
  // silence: the error comes before the reply to the request after it.
  c.input(sid, "x");
  c.send("sessions");
  std::vector<std::string> frames;
  for (auto reply = c.next(); reply && reply->kind != "sessions-reply"; reply = c.next()) {
    if (reply->kind != "output") frames.push_back(reply->kind + " " + reply->payload.dump());
  }
  EXPECT_EQ(frames, std::vector<std::string>{R"(error {"message":"input queue full"})"});

  c.input(sid, "x", 7);
  auto err = c.next_of("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload["message"], "input enqueue failed: input queue full");
  EXPECT_FALSE(broker_.effects()->is_applied(sid, 7));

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

}  // namespace
}  // namespace qev::broker::testing
