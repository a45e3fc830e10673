// Replacement on Windows: a rename over a file that another program has
// open fails with access denied (5) or a sharing violation (32) until that
// program lets go; those two are waited out, no other error is.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_ops.h"
#include "store/atomic_write.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

std::error_code win_error(int code) { return {code, std::system_category()}; }

TEST(AtomicWriteWin, OnlyAccessDeniedAndSharingViolationAreRetried) {
  struct Case {
    int code;
    int want_attempts;
  };
  // 33 (a lock violation) reads as "busy" to std::errc, like 32: it must
  // still not be retried. 2 and 3: file and path not found; 183: exists.
  const Case cases[] = {{5, 10}, {32, 10}, {33, 1}, {2, 1}, {3, 1}, {183, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_retryable_rename_error(win_error(c.code)), c.want_attempts > 1);
    TempDir dir;
    auto target = dir.path() / "roster.json";
    spit(target, "old");
    int attempts = 0;
    WriteOptions opts;
    opts.rename = [&](const std::filesystem::path&, const std::filesystem::path&) {
      ++attempts;
      return win_error(c.code);
    };
    auto got = atomic_write(target, "new", opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(got.error().code, win_error(c.code));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"roster.json"});
  }
}

// A reader that holds the target open makes the real rename fail; the
// write succeeds once the reader lets go between two attempts.
TEST(AtomicWriteWin, AReaderThatLetsGoInTimeIsWaitedOut) {
  TempDir dir;
  auto target = dir.path() / "peer-addrs.json";
  spit(target, "old");
  std::optional<std::ifstream> reader(std::in_place, target, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::vector<std::error_code> failures;
  WriteOptions opts;
  opts.rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (failures.size() == 3) reader.reset();
    std::error_code err = platform::rename_file(from, to);
    if (err) failures.push_back(err);
    return err;
  };
  ASSERT_TRUE(atomic_write(target, "new", opts));
  ASSERT_EQ(failures.size(), 3u);
  for (const auto& err : failures) {
    EXPECT_TRUE(err == win_error(5) || err == win_error(32)) << err.message();
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"peer-addrs.json"});
}

TEST(AtomicWriteWin, AReaderThatHoldsOnMakesTheWriteFailAndChangesNothing) {
  TempDir dir;
  auto target = dir.path() / "peer-addrs.json";
  spit(target, "old");
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  auto start = std::chrono::steady_clock::now();
  auto got = atomic_write(target, "new");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_retryable_rename_error(got.error().code)) << got.error().message();
  // Ten attempts: nine waits of 2 to 18 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  reader.close();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"peer-addrs.json"});
}

}  // namespace
}  // namespace qev::store
