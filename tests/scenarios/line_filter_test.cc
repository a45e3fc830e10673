// The stand-in line filter (qev-line-filter), run as the scenarios run it.
#include "scenarios/line_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/child_process.h"
#include "platform/handle_io.h"

namespace qev::scenarios {
namespace {

using platform::ChildProcess;
using platform::OwnedFd;

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

// What the filter writes for `input`, read until it ends (or fails the test
// after 30 s, killing it).
std::string filtered(const std::string& input) {
  auto child = ChildProcess::spawn_piped(QEV_LINE_FILTER, {"."});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  {
    OwnedFd in = child->take_stdin();
    EXPECT_FALSE(platform::set_nonblocking(in.get()));
    size_t written = 0;
    EXPECT_FALSE(platform::write_pipe_until(in.get(), input,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                  &written));
  }  // the end of the input
  OwnedFd out = child->take_stdout();
  auto reading = std::async(std::launch::async, [fd = out.get()] {
    std::string got;
    char buf[256];
    for (;;) {
      auto n = platform::read_waiting(fd, buf, sizeof buf);
      if (!n || *n == 0) return got;
      got.append(buf, *n);
    }
  });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the filter did not end with its input";
    child->kill();
  }
  std::string got = reading.get();
  auto code = child->wait();
  EXPECT_EQ(code.value_or(-1), 0);
  return got;
}

TEST(LineFilter, WritesBackEveryNonEmptyLine) {
  const std::string n = kLineEnd;
  EXPECT_EQ(filtered("a\n\nbb\nlast"), "a" + n + "bb" + n + "last" + n);
  EXPECT_EQ(filtered(""), "");
  EXPECT_EQ(filtered("\n\n"), "");
  // A long line arrives whole.
  EXPECT_EQ(filtered(std::string(10000, 'x') + "\n"), std::string(10000, 'x') + n);
#ifdef _WIN32
  // Windows lines end in CR LF; a line of nothing but its end is empty.
  EXPECT_EQ(filtered("a\r\n\r\nb\r\n"), "a" + n + "b" + n);
#endif
}

}  // namespace
}  // namespace qev::scenarios
