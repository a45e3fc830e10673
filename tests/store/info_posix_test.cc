// The status file's POSIX side: its permission bits, and updates from a
// second process (started with fork).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/info.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::spit;
using testing::TempDir;

constexpr const char* kBaseInfo =
    R"({"id":"a","started":"s","pid":1234,"session_id":"x","state":"idle"})";

class InfoPosixTest : public ::testing::Test {
 protected:
  std::filesystem::path info() const { return dir_.path() / "info.json"; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(InfoPosixTest, ReplacementKeepsTheFilesMode) {
  spit(info(), kBaseInfo);
  ASSERT_EQ(::chmod(info().c_str(), 0640), 0);
  ASSERT_TRUE(set_viewer_count(folder(), 2));
  struct stat st;
  ASSERT_EQ(::stat(info().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Updates from two threads of this process and from a second process, each
// ending with its own field set, all land: no update overwrites another.
TEST_F(InfoPosixTest, ConcurrentUpdatesAllLand) {
  spit(info(), kBaseInfo);
  constexpr int kRounds = 60;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < kRounds; ++i) ok = set_input_backpressure(folder(), i % 2 == 1) && ok;
    ::_exit(ok ? 0 : 1);
  }
  std::atomic<int> failures{0};
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!set_driven_by(folder(), "brain-" + std::to_string(i))) failures++;
    }
  });
  std::thread b([&] {
    for (int i = 1; i <= kRounds; ++i) {
      if (!set_viewer_count(folder(), static_cast<uint32_t>(i))) failures++;
    }
  });
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failures, 0);
  auto got = read_info(folder());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->driven_by, "brain-" + std::to_string(kRounds - 1));
  EXPECT_EQ(got->viewer_count, uint32_t{kRounds});
  EXPECT_EQ(got->input_backpressure, true);
  EXPECT_EQ(got->pid, PidValue(uint32_t{1234}));
}

}  // namespace
}  // namespace qev::store
