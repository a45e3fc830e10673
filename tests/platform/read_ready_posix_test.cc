/*
 * Checks that read_now tells three states of a non-blocking descriptor apart: an empty optional
 * while nothing has come, a count for data, and a count of zero at the end. wait_readable blocks
 * between those reads, and its result tests false on success. A pipe and a pseudo-terminal master
 * must both behave this way.
 */
#include "platform/read_ready.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/handle_io.h"
#include "platform/owned_fd.h"
#include "platform/pty.h"

namespace qev::platform {
namespace {

TEST(ReadReady, NothingYetThenDataThenTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  OwnedFd in(fds[0]), out(fds[1]);
  char buf[16];
  auto none = read_now(in.get(), buf, sizeof buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The wait ends when data arrives from another thread.
  std::thread writer([&] { ASSERT_EQ(::write(out.get(), "ab", 2), 2); });
  EXPECT_FALSE(wait_readable(in.get()));
  writer.join();
  auto two = read_now(in.get(), buf, sizeof buf);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, 2u);
  EXPECT_EQ(std::string_view(buf, 2), "ab");

  out.reset();
  EXPECT_FALSE(wait_readable(in.get()));
  auto end = read_now(in.get(), buf, sizeof buf);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u);
}

TEST(ReadReady, TerminalWithoutSlaveHoldersIsTheEnd) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_FALSE(set_nonblocking(pair->master.get()));
  char buf[16];
  auto none = read_now(pair->master.get(), buf, sizeof buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // On Linux a master whose last slave holder is gone fails reads with EIO, which read_now must
  // report as a count of zero.
  pair->slave.reset();
  EXPECT_FALSE(wait_readable(pair->master.get()));
  auto end = read_now(pair->master.get(), buf, sizeof buf);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u);
}

}  // namespace
}  // namespace qev::platform
