// Thread starts that fail come back as errors, never as exceptions.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace qev::platform {
namespace {

TEST(StartThread, RunsTheBody) {
  std::promise<int> ran;
  auto thread = start_thread("worker", [&ran] { ran.set_value(7); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(ran.get_future().get(), 7);
}

// A start that fails destroys the body without running it, so what it
// captured is released, and the fault applies to the names it names only.
TEST(StartThread, FailedStartIsAnErrorAndReleasesTheBody) {
  set_thread_start_fault([](std::string_view name) { return name == "doomed"; });
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  auto failed = start_thread("doomed", [held = std::move(held), &ran] { ran = *held == 1; });
  EXPECT_FALSE(failed);
  if (failed) failed->join();
  EXPECT_EQ(failed.error(), std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  auto other = start_thread("spared", [] {});
  EXPECT_TRUE(other);
  if (other) other->join();
  set_thread_start_fault(nullptr);
  auto again = start_thread("doomed", [&ran] { ran = true; });
  ASSERT_TRUE(again);
  again->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qev::platform
