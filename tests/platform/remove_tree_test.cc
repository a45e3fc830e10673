#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/file_ops.h"

namespace qev::platform {
namespace {

using namespace std::chrono_literals;

TEST(RemoveTreeTest, RemovesNestedFoldersAndReadOnlyFiles) {
  auto root = make_temp_dir("qev-remove-tree-");
  ASSERT_TRUE(root) << root.error().message();
  std::filesystem::create_directories(*root / "a" / "b" / "c");
  ASSERT_FALSE(write_new_file(*root / "a" / "b" / "c" / "deep", "x", 0644, false));
  ASSERT_FALSE(write_new_file(*root / "a" / "kept", "y", 0444, false));
  std::filesystem::permissions(*root / "a" / "kept", std::filesystem::perms::owner_read);
  ASSERT_FALSE(write_new_file(*root / "top", "", 0644, false));
  EXPECT_FALSE(remove_tree(*root));
  EXPECT_FALSE(std::filesystem::exists(*root));
  // A missing path is no failure.
  EXPECT_FALSE(remove_tree(*root));
}

// Another thread keeps writing a file into the tree and renaming it into
// place, as the broker's status updates do: names listed in a folder vanish
// before they are removed. The removal still ends, and once the writer
// stops the tree goes.
TEST(RemoveTreeTest, EntriesThatVanishMeanwhileNeverHoldTheRemovalUp) {
  auto root = make_temp_dir("qev-remove-tree-");
  ASSERT_TRUE(root) << root.error().message();
  const auto folder = *root / "home" / "endpoint";
  std::filesystem::create_directories(folder);
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto temp = folder / ("info.json.tmp" + std::to_string(i));
      if (write_new_file(temp, "{}", 0644, false)) continue;  // the folder is gone
      if (!rename_file(temp, folder / "info.json")) replaced.fetch_add(1);
    }
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (replaced.load() < 20 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(replaced.load(), 20);

  // On a thread of its own, so that a removal that never ends fails the
  // test instead of hanging it.
  auto done = std::make_shared<std::promise<std::error_code>>();
  auto removed = done->get_future();
  std::thread([path = *root, done] { done->set_value(remove_tree(path)); }).detach();
  const bool returned = removed.wait_until(until) == std::future_status::ready;
  stop.store(true);
  writer.join();
  ASSERT_TRUE(returned) << "the removal is still going";
  EXPECT_FALSE(remove_tree(*root));
  EXPECT_FALSE(std::filesystem::exists(*root));
}

}  // namespace
}  // namespace qev::platform
