#include "store/atomic_write.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/info.h"
#include "store/peer_addrs.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

std::error_code err(std::errc e) { return std::make_error_code(e); }

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "roster.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  spit(dir.path() / "roster.json.tmp", "stale");  // left by an earlier crash
  ASSERT_TRUE(atomic_write(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"roster.json", "roster.json.tmp"}));
}

// A crash between creating the temporary file and renaming it leaves the
// temporary behind; the next write of the same file removes those of
// processes that have ended, and nothing else.
TEST(AtomicWrite, NextWriteRemovesTemporariesOfEndedProcesses) {
  TempDir dir;
  auto target = dir.path() / "roster.json";
  const std::string live = std::to_string(platform::current_process_id());
  // 2147483647 is above every pid_max Linux allows and no Windows process id
  // (a multiple of 4): no such process.
  std::vector<std::string> left = {
      "roster.json.tmp.2147483647.0",  // ended: removed
      "roster.json.tmp.2147483647.17",  // ended: removed
      "roster.json.tmp." + live + ".999",  // this process: kept
      "roster.json.tmp",  // another scheme: kept
      "roster.json.tmp.2147483647",  // no counter: kept
      "roster.json.tmp.2147483647.1.x",  // more after the counter: kept
      "roster.json.tmp.x2147483647.1",  // not a number: kept
      "roster.json.tmp.99999999999999999999.1",  // beyond any pid: kept
      "roster.json.tmp.0.1",  // no process has id 0: kept
      "subnet.json.tmp.2147483647.0",  // another file's: kept until it is written
      "roster.jsonx.tmp.2147483647.0",  // another name: kept
  };
  // Another process that runs: init on POSIX systems. (Windows has no
  // process every test run can name.)
  if (!kWindows) left.push_back("roster.json.tmp.1.3");
  for (const auto& name : left) spit(dir.path() / name, "stale");
  ASSERT_TRUE(atomic_write(target, "new"));
  std::vector<std::string> want(left.begin() + 2, left.end());
  want.push_back("roster.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir.path()), want);
  EXPECT_EQ(slurp(target), "new");
  ASSERT_TRUE(atomic_write(dir.path() / "subnet.json", "s"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "subnet.json.tmp.2147483647.0"));
}

// Flushed writes wait for the device twice (the file, then its folder);
// buffered ones never do.
TEST(AtomicWrite, DurabilityDecidesTheFlushes) {
  const std::pair<Durability, uint64_t> cases[] = {{Durability::kFlushed, 2},
                                                   {Durability::kBuffered, 0}};
  for (auto [durability, flushes] : cases) {
    TempDir dir;
    auto target = dir.path() / "f.json";
    uint64_t before = platform::device_flush_count();
    ASSERT_TRUE(atomic_write(target, "x", WriteOptions{.durability = durability}));
    EXPECT_EQ(platform::device_flush_count() - before, flushes);
    EXPECT_EQ(slurp(target), "x");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.json"});
  }
}

// What each file's writer chose: the status file, rewritten on every
// change of a session's controller or viewers, never waits on the device;
// seeds, the roster and peer addresses always do (the machine id: see
// machine_id_file_test.cc).
TEST(AtomicWrite, EachStoreFileHasItsDurability) {
  TempDir dir;
  auto status = dir.path() / "corvik" / "agent";
  spit(status / "info.json",
       R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"idle"})");
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"info.json", [&] { return set_viewer_count(status, 2).has_value(); }},
      {"subnet.json",
       [&] { return save_subnets_to(SubnetStore{}, dir.path() / "subnet.json").has_value(); }},
      {"roster.json",
       [&] { return save_roster_to(RosterStore{}, dir.path() / "roster.json").has_value(); }},
      {"peer-addrs.json",
       [&] { return record_peer_addr(dir.path() / "peer-addrs.json", "k", Json(1)).has_value(); }},
  };
  for (const auto& [name, write] : cases) {
    uint64_t before = platform::device_flush_count();
    ASSERT_TRUE(write()) << name;
    EXPECT_EQ(platform::device_flush_count() - before, name == std::string("info.json") ? 0u : 2u)
        << name;
  }
}

TEST(AtomicWrite, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  auto got = atomic_write(dir.path() / "nope" / "roster.json", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, CreatesWithTheGivenMode) {
  TempDir dir;
  auto target = dir.path() / "subnet.json";
  ASSERT_TRUE(atomic_write(target, "{}", WriteOptions{kPrivateFileMode, {}}));
  testing::expect_mode(target, 0600);
}

TEST(AtomicWrite, TemporaryNameFollowsTheTarget) {
  EXPECT_EQ(temp_path_stem("/d/roster.json"), "/d/roster.json.tmp");
  EXPECT_EQ(temp_path_stem(std::filesystem::path("/d") / testing::not_unicode_name()),
            "/d/epoch.tmp");
  EXPECT_EQ(temp_path_stem("/d/"), "/d/epoch.tmp");
  EXPECT_EQ(temp_path_stem("/d/.."), "/d/epoch.tmp");
}

TEST(AtomicWrite, NonUtf8TargetIsWrittenThroughEpochTemporary) {
  TempDir dir;
  auto target = dir.path() / testing::not_unicode_name();
  // NTFS holds any UTF-16 name; wine keeps names as UTF-8 on the Linux side
  // and cannot.
  if (platform::write_new_file(target, "", 0644, false) || !std::filesystem::exists(target)) {
    GTEST_SKIP() << "this file system cannot hold a name that is not valid Unicode";
  }
  std::filesystem::remove(target);
  std::vector<std::string> seen;
  WriteOptions opts;
  opts.rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    seen.push_back(platform::path_to_utf8_lossy(from.filename()));
    std::filesystem::rename(from, to);
    return std::error_code();
  };
  ASSERT_TRUE(atomic_write(target, "7", opts));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("epoch.tmp.")) << seen[0];
  EXPECT_EQ(slurp(target), "7");
}

TEST(AtomicWrite, OnlyRetryableRenameFailuresAreRetried) {
  struct Case {
    std::errc failure;
    int fail_times;     // failures before a success (100: always)
    int want_attempts;
    bool want_ok;
  };
  const Case cases[] = {
      {std::errc::permission_denied, 100, 10, false},
      {std::errc::device_or_resource_busy, 100, 10, false},  // sharing violation
      {std::errc::operation_not_permitted, 3, 4, true},
      {std::errc::no_such_file_or_directory, 100, 1, false},
      {std::errc::cross_device_link, 100, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    TempDir dir;
    auto target = dir.path() / "peer-addrs.json";
    spit(target, "old");
    int attempts = 0;
    WriteOptions opts;
    opts.rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
      if (++attempts <= c.fail_times) return err(c.failure);
      std::filesystem::rename(from, to);
      return std::error_code();
    };
    auto start = std::chrono::steady_clock::now();
    auto got = atomic_write(target, "new", opts);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(got.has_value(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(got.error().code, err(c.failure));
      EXPECT_EQ(slurp(target), "old");
    } else {
      EXPECT_EQ(slurp(target), "new");
    }
    // The temporary file never outlives the write.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"peer-addrs.json"});
    if (c.want_attempts == 10) {
      EXPECT_GE(waited, std::chrono::milliseconds(90));
    }
  }
}

TEST(AtomicWrite, BackoffGrowsAndIsCapped) {
  const std::pair<int, int> cases[] = {{1, 2}, {2, 4}, {9, 18}, {25, 50}, {26, 50}, {1000, 50}};
  for (auto [n, ms] : cases) EXPECT_EQ(rename_backoff(n), std::chrono::milliseconds(ms)) << n;
  EXPECT_TRUE(is_retryable_rename_error(err(std::errc::permission_denied)));
  EXPECT_FALSE(is_retryable_rename_error(err(std::errc::file_exists)));
}

}  // namespace
}  // namespace qev::store
