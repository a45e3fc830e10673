/*
 * Exercises the file lock on real files inside a temporary folder that the fixture makes and
 * removes for each test. The tests that hold the lock try it again from a second handle or another
 * process, and check the error that comes back. They release it by moving the held lock into a
 * local whose block ends at once. Futures and pipes put the steps of threads and processes in
 * order.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace qev::platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  FileLockTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-lock-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own mutable
    // buffer.
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~FileLockTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path lock_path() const { return dir_ / ".info.lock"; }
  std::filesystem::path dir_;
};

TEST_F(FileLockTest, TwoHandlesInOneProcessExcludeEachOther) {
  auto held = FileLock::acquire(lock_path());
  ASSERT_TRUE(held);
  auto second = FileLock::try_acquire(lock_path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);

  // A waiter blocks until the holder lets go.
  std::promise<void> got;
  auto got_future = got.get_future();
  std::thread waiter([&] {
    auto lock = FileLock::acquire(lock_path());
    EXPECT_TRUE(lock);
    got.set_value();
  });
  EXPECT_EQ(got_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto release = std::move(*held); }
  EXPECT_EQ(got_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  waiter.join();
  // The waiter signals while it still holds the lock, which goes when its lambda returns. Only the
  // join makes sure that the lock is free here.
  EXPECT_TRUE(FileLock::try_acquire(lock_path()));
}

TEST_F(FileLockTest, ExcludesAnotherProcessAndNeverTruncates) {
  { std::ofstream(lock_path()) << "kept"; }
  auto held = FileLock::acquire(lock_path());
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never runs the fixture's destructor, which would delete
  // the folder under the parent.
  if (child == 0) {
    auto lock = FileLock::try_acquire(lock_path());
    ::_exit(!lock && lock.error() == std::errc::resource_unavailable_try_again ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::filesystem::file_size(lock_path()), 4u);
}

// A child that execs while the lock is held must not keep it alive.
TEST_F(FileLockTest, ExecedChildDoesNotInheritTheLock) {
  auto held = FileLock::acquire(lock_path());
  ASSERT_TRUE(held);
  int to_child[2];
  int execed[2];  // closed by the exec: its end of file says the child has exec'd
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(to_child[0], 0);
    // Waits for the end of its input.
    ::execl("/bin/sh", "sh", "-c", "cat > /dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(execed[1]);
  char byte;
  // The read returns 0 once no write end is left. The parent has closed its own copy and the exec
  // closes the child's.
  while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(execed[0]);
  { auto release = std::move(*held); }
  // This try comes while the child still waits for input. Closing to_child[1] first would let the
  // child exit, and a lock it had inherited would vanish unnoticed.
  auto again = FileLock::try_acquire(lock_path());
  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(again) << "the child kept the lock";
}

TEST_F(FileLockTest, MissingFolderFails) {
  auto lock = FileLock::acquire(dir_ / "gone" / ".info.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qev::platform
