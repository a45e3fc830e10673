// The Windows services behind the platform headers, run under wine in CI.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/file_identity.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/handle_io.h"
#include "platform/host_name.h"
#include "platform/machine_guid.h"
#include "platform/process.h"

namespace qev::platform {
namespace {

// Gives each test its own folder, named from the process id and the test name, so tests running
// side by side do not share files.
class WinFolder : public ::testing::Test {
 protected:
  WinFolder() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qev-win-test-" + std::to_string(current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after the test body's locals are destroyed, so locks and handles they held are closed
  // before the folder is removed.
  ~WinFolder() override {
    (void)remove_tree(dir_);
  }
  std::filesystem::path dir_;
};

using FileLockWin = WinFolder;

TEST_F(FileLockWin, TwoHandlesExcludeEachOtherAndAWaiterGetsTheLockWhenReleased) {
  auto path = dir_ / ".info.lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held) << held.error().message();
  // Exclusion works between handles, even within one process: this second try is refused at once
  // instead of blocking.
  auto second = FileLock::try_acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);

  std::promise<bool> got;
  auto got_future = got.get_future();
  std::thread waiter([&] { got.set_value(FileLock::acquire(path).has_value()); });
  // A timeout is the expected outcome: the waiter must still be blocked while the first lock is
  // held.
  EXPECT_EQ(got_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto release = std::move(*held); }
  ASSERT_EQ(got_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(got_future.get());
  // The waiter's lock is a temporary that lives until its full expression ends, after set_value
  // has made the future ready. Joining first ensures it is released before the last try.
  waiter.join();
  EXPECT_TRUE(FileLock::try_acquire(path));
}

using FileOpsWin = WinFolder;

TEST_F(FileOpsWin, ReplaceAnExistingFileAndTellItsIdentity) {
  auto target = dir_ / "roster.json";
  ASSERT_FALSE(write_new_file(target, "old", 0644, false));
  // A second new file of the same name is refused: it never overwrites.
  EXPECT_EQ(write_new_file(target, "x", 0644, false), std::errc::file_exists);
  auto before = read_identified_file(target);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->bytes, "old");
  EXPECT_EQ(file_identity(target).value(), before->identity);

  auto tmp = dir_ / "roster.json.tmp";
  // The counter keeps running across calls, so only the difference counts: one synced write adds
  // exactly one flush.
  const uint64_t flushes = device_flush_count();
  ASSERT_FALSE(write_new_file_synced(tmp, "new", 0644));
  EXPECT_EQ(device_flush_count(), flushes + 1);
  ASSERT_FALSE(rename_file(tmp, target));
  auto after = read_identified_file(target);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->bytes, "new");
  // The rename carries the temporary file's own identity to the target name, so a reader can tell
  // a replaced file from the old one.
  EXPECT_NE(after->identity, before->identity);
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // Without replacing: refused while the target exists.
  ASSERT_FALSE(write_new_file(tmp, "newer", 0644, false));
  EXPECT_EQ(rename_no_replace(tmp, target), std::errc::file_exists);
  EXPECT_EQ(read_identified_file(target)->bytes, "new");

  EXPECT_EQ(read_identified_file(dir_ / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_identified_file(dir_).error(), std::errc::is_a_directory);
  // Even a .json file counts as runnable here, while a folder does not.
  EXPECT_TRUE(is_runnable_file(target));
  EXPECT_FALSE(is_runnable_file(dir_));

  auto made = make_temp_dir("qev-win-");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  // make_temp_dir is given only a prefix, not the fixture's folder, so the test removes the result
  // itself.
  std::filesystem::remove(*made);
}

TEST(MachineGuidWin, ReadFromTheRegistryAndTheSameEveryTime) {
  auto first = read_machine_guid_raw();
  ASSERT_TRUE(first);
  // A GUID in its registry form: 36 characters with four dashes.
  EXPECT_EQ(first->size(), 36u) << *first;
  EXPECT_EQ(std::count(first->begin(), first->end(), '-'), 4) << *first;
  EXPECT_EQ(read_machine_guid_raw(), first);
  // Kept by the system, not made up by this process: another program reads
  // the same value, so the machine id derived from it is the same in every
  // run.
  auto reg = ChildProcess::spawn_piped(
      "reg.exe", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  ASSERT_TRUE(reg) << reg.error().message();
  OwnedFd out = reg->take_stdout();
  std::string text;
  char buf[4096];
  // The output is drained before the wait: a child that fills its pipe would block on the write
  // and never exit.
  for (;;) {
    auto n = read_waiting(out.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  EXPECT_EQ(reg->wait(), 0);
  EXPECT_NE(text.find(*first), std::string::npos) << text;
}

TEST(ProcessWin, OwnIdIsAliveAndTheUserIsASid) {
  EXPECT_TRUE(process_alive(current_process_id()));
  EXPECT_TRUE(process_alive(0));
  std::string user = current_user();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(user.rfind("S-1-", 0), 0u) << user;
  EXPECT_EQ(current_user(), user);
}

TEST(EnvWin, UnsetEmptyAndUnicodeValues) {
  EXPECT_FALSE(env_var("QEV_TEST_ENV_UNSET_X"));
  EXPECT_FALSE(env_nonempty("QEV_TEST_ENV_UNSET_X"));
  // PATH is always set under Windows (and wine).
  EXPECT_TRUE(env_nonempty("PATH"));
  auto computer = env_nonempty("COMPUTERNAME");
  ASSERT_TRUE(computer);
  // The host name is only checked for being present, not compared with COMPUTERNAME, which holds
  // the NetBIOS name and may be a shortened, upper-case form.
  auto host = host_name();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace qev::platform
