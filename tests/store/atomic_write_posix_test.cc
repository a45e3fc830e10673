// Replacement while readers have the file open: POSIX renames over a file
// that is open; Windows refuses to replace a file that a reader opened
// without FILE_SHARE_DELETE (as <fstream> does), and the writer then gives
// up after its retries.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/atomic_write.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::TempDir;

// Two writers of one target use temporary files of their own: the target
// always holds one writer's whole content.
TEST(AtomicWrite, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  auto target = dir.path() / "roster.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  ASSERT_TRUE(atomic_write(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i) {
      if (!atomic_write(target, content)) failures++;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      std::string got = slurp(target);
      if (got != a && got != b) failures++;
    }
  });
  std::thread wa(writer, a);
  std::thread wb(writer, b);
  wa.join();
  wb.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"roster.json"});
}

}  // namespace
}  // namespace qev::store
