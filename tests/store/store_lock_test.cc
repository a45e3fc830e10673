/*
 * Runs the store lock against a real roster in a temporary home. Several threads each repeat
 * acquire, load, add one member and save, and the distinct keys left in the roster are then
 * counted. A second test checks what acquiring the lock leaves on disk.
 */
#include "store/store_lock.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/roster.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

class StoreLockTest : public testing::TempHomeTest {};

// Without the lock, concurrent load-change-save cycles lose entries (the last
// writer wins); with it, every thread's entries survive.
TEST_F(StoreLockTest, ConcurrentReadChangeWriteLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        // Held to the end of the round, so the load and the save fall under one lock.
        auto lock = StoreLock::acquire();
        ASSERT_TRUE(lock) << lock.error().message();
        RosterStore roster = load_roster();
        // Multiplying by 1000 keeps the threads' keys apart while kRounds is at most 1000: thread
        // 2, round 5 adds 2005.
        upsert_member(roster, "lab", std::to_string(t * 1000 + i), "label", "machine",
                      std::nullopt, "t", 1);
        ASSERT_TRUE(save_roster(roster));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> keys;
  for (const auto& m : load_roster().members) keys.insert(m.pubkey_hex);
  EXPECT_EQ(keys.size(), size_t{kThreads * kRounds});
}

TEST_F(StoreLockTest, CreatesAPrivateIdentityFolder) {
  ASSERT_TRUE(StoreLock::acquire());
  EXPECT_TRUE(std::filesystem::exists(identity() / ".store.lock"));
  testing::expect_mode(identity(), 0700);
}

}  // namespace
}  // namespace qev::store
