/*
 * Exercises the effect journal on real files in temporary folders: a test seeds a journal text or
 * starts without one, opens it, runs effects through apply_once, then compares counts, keys and
 * often the exact file text. A journalled effect leaves a PENDING line before it runs and a DONE
 * line once it succeeds, so a replay can tell finished keys from interrupted ones. A key is a
 * target plus an op id; once it is applied, later calls are answered without running their effect.
 * Opening the same path a second time plays the part of a restart.
 */
#include "broker/effect_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "broker/journal_files.h"
#include "common/temp_dir.h"

namespace qev::broker {
namespace {

using testing::counting;
using testing::read_all;
using qev::testing::TempDir;
using testing::write_all;

TEST(EffectJournal, MissingFileOpensEmptyAndCreatesFolders) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so open has to make both folders. The file is there right
  // after open, before any effect has written a line.
  auto path = dir.path() / "a" / "b" / "effects.log";
  auto journal = EffectJournal::open(path);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ((*journal)->applied_count(), 0u);
  EXPECT_EQ((*journal)->pending_count(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(read_all(path), "");
}

// One journal text and the keys a replay of it must yield. A key belongs in one list at most: the
// tests compare both list sizes with the journal's counts, then look up the listed keys, so a
// surplus key fails as well as a missing one.
struct ReplayCase {
  const char* name;
  std::string text;
  std::vector<EffectKey> applied;
  std::vector<EffectKey> pending;
};

TEST(EffectJournal, ReplayCases) {
  // DONE wins over PENDING for the same key in either order. A line that does not parse is skipped
  // without failing the open, and the effect kind may be missing, as in "PENDING +1 +2". The
  // numbers are unsigned 64-bit: 18446744073709551616 is 2^64, one too many, so its line is
  // dropped, while 2^64 - 1 on the next line is kept.
  const std::vector<ReplayCase> cases = {
      {"empty", "", {}, {}},
      {"pending then done", "PENDING 0 5 net-dial\nDONE 0 5\n", {{0, 5}}, {}},
      {"pending alone", "PENDING 0 5 net-dial\n", {}, {{0, 5}}},
      {"done alone", "DONE 3 4\n", {{3, 4}}, {}},
      {"done then pending", "DONE 3 4\nPENDING 3 4 net-send\n", {{3, 4}}, {}},
      {"bad numbers skipped",
       "PENDING 0 x net-dial\nPENDING -1 2 net-dial\nPENDING 7\nDONE 1 a\n",
       {},
       {}},
      {"other case and words skipped", "pending 1 2 pty\nDone 1 2\nWHAT 1 2\n\n   \n", {}, {}},
      {"spaces, tabs and CRLF", "  DONE\t 9   10 \t extra\r\nPENDING +1 +2\r\n", {{9, 10}}, {{1, 2}}},
      {"no final newline", "DONE 1 1", {}, {}},
      {"unicode spaces split fields", "DONE\u00a011\u300012\n", {{11, 12}}, {}},
      {"overflow skipped", "DONE 18446744073709551616 1\nDONE 18446744073709551615 1\n",
       {{18446744073709551615ull, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "effects.log";
    write_all(path, c.text);
    auto journal = EffectJournal::open(path);
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ((*journal)->applied_count(), c.applied.size());
    EXPECT_EQ((*journal)->pending_count(), c.pending.size());
    for (auto k : c.applied) EXPECT_TRUE((*journal)->is_applied(k.target, k.op_id));
    for (auto k : c.pending) EXPECT_TRUE((*journal)->is_pending(k.target, k.op_id));
  }
}

TEST(EffectJournal, InvalidUtf8FailsOpen) {
  // Unlike a line with bad numbers, bad bytes in a finished line fail the whole open, even when a
  // good record such as "DONE 1 2" comes before them. The samples are bytes that occur nowhere in
  // UTF-8, a lead byte without its continuation, and an encoded surrogate.
  for (std::string bad : {std::string("DONE 1 2\n\xff\xfe\n"), std::string("DONE 1 \xc3\n"),
                          std::string("PENDING 1 2 \xed\xa0\x80\n")}) {
    TempDir dir;
    auto path = dir.path() / "effects.log";
    write_all(path, bad);
    auto journal = EffectJournal::open(path);
    ASSERT_FALSE(journal);
    EXPECT_NE(journal.error().find("UTF-8"), std::string::npos) << journal.error();
  }
}

TEST(EffectJournal, PendingKeyFromReplayRunsAgainAndIsJournalled) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  // A start line without a finish line does not tell whether the effect took place, so the key
  // counts as pending and the next call runs the effect.
  write_all(path, "PENDING 0 5 net-dial\n");
  auto journal = EffectJournal::open(path);
  ASSERT_TRUE(journal);
  std::atomic<int> runs = 0;
  auto out = (*journal)->apply_once(0, 5, EffectKind::kNetDial, counting(runs));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ApplyOutcome::kAppliedNow);
  EXPECT_EQ(runs, 1);
  // The rerun writes a start line of its own instead of relying on the replayed one, hence PENDING
  // twice. The single DONE settles the key for both.
  EXPECT_EQ(read_all(path), "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n");
  EXPECT_FALSE((*journal)->is_pending(0, 5));
}

TEST(EffectJournal, SequentialRepeatsRunOnceAndSurviveReopen) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  std::atomic<int> runs = 0;
  {
    auto journal = EffectJournal::open(path);
    ASSERT_TRUE(journal);
    std::vector<ApplyOutcome> outcomes;
    for (int i = 0; i < 3; ++i) {
      // The first pass runs the effect and writes both lines; the next two find the key applied,
      // so they neither run it nor add to the file.
      auto out = (*journal)->apply_once(0, 7, EffectKind::kNetSend, counting(runs));
      ASSERT_TRUE(out);
      outcomes.push_back(*out);
    }
    EXPECT_EQ(outcomes, (std::vector<ApplyOutcome>{ApplyOutcome::kAppliedNow,
                                                   ApplyOutcome::kAlreadyApplied,
                                                   ApplyOutcome::kAlreadyApplied}));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ((*journal)->applied_count(), 1u);
  }
  EXPECT_EQ(read_all(path), "PENDING 0 7 net-send\nDONE 0 7\n");
  auto reopened = EffectJournal::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->is_applied(0, 7));
  // The kind differs from the first run (net-dial, not net-send) and the answer is still "already
  // applied": the kind is no part of the key.
  auto out = (*reopened)->apply_once(0, 7, EffectKind::kNetDial, counting(runs));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ApplyOutcome::kAlreadyApplied);
  EXPECT_EQ(runs, 1);
}

TEST(EffectJournal, PtyEffectsStayInMemory) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  std::atomic<int> runs = 0;
  {
    auto journal = EffectJournal::open(path);
    ASSERT_TRUE(journal);
    // Repeats of a pty effect are caught while this journal object lives, but no line reaches the
    // file.
    EXPECT_EQ(*(*journal)->apply_once(4, 100, EffectKind::kPty, counting(runs)),
              ApplyOutcome::kAppliedNow);
    EXPECT_EQ(*(*journal)->apply_once(4, 100, EffectKind::kPty, counting(runs)),
              ApplyOutcome::kAlreadyApplied);
    // Targets are part of the key.
    EXPECT_EQ(*(*journal)->apply_once(5, 100, EffectKind::kPty, counting(runs)),
              ApplyOutcome::kAppliedNow);
    EXPECT_EQ((*journal)->applied_count(), 2u);
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(read_all(path), "");
  auto reopened = EffectJournal::open(path);
  ASSERT_TRUE(reopened);
  // The reopened journal read an empty file and knows nothing of key (4, 100), so the effect runs
  // once more: two runs before, three now.
  EXPECT_EQ(*(*reopened)->apply_once(4, 100, EffectKind::kPty, counting(runs)),
            ApplyOutcome::kAppliedNow);
  EXPECT_EQ(runs, 3);
}

TEST(EffectJournal, FailedEffectStaysPendingAndRunsAgain) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  auto journal = EffectJournal::open(path);
  ASSERT_TRUE(journal);
  auto out = (*journal)->apply_once(0, 9, EffectKind::kNetDial,
                                    []() -> std::expected<void, std::string> {
                                      return std::unexpected(std::string("dial refused"));
                                    });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "dial refused");
  // The effect's own error text comes back unchanged, and the key stays pending rather than
  // applied, which is what lets a later call try again.
  EXPECT_FALSE((*journal)->is_applied(0, 9));
  EXPECT_TRUE((*journal)->is_pending(0, 9));
  EXPECT_EQ(read_all(path), "PENDING 0 9 net-dial\n");
  std::atomic<int> runs = 0;
  EXPECT_EQ(*(*journal)->apply_once(0, 9, EffectKind::kNetDial, counting(runs)),
            ApplyOutcome::kAppliedNow);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_all(path), "PENDING 0 9 net-dial\nPENDING 0 9 net-dial\nDONE 0 9\n");
}

// A second caller with the same key while the first effect runs waits for
// it, and is answered by its outcome instead of running the effect twice.
TEST(EffectJournal, ConcurrentSameKeyRunsOnce) {
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "first fails" : "first succeeds");
    TempDir dir;
    auto journal = *EffectJournal::open(dir.path() / "effects.log");
    std::promise<void> started;
    std::promise<void> release;
    // The first effect blocks on this until the test lets go, which keeps its key running for as
    // long as the checks below need.
    auto release_future = release.get_future().share();
    std::atomic<int> runs = 0;
    auto first = std::async(std::launch::async, [&] {
      return journal->apply_once(0, 1, EffectKind::kNetSend,
                                 [&]() -> std::expected<void, std::string> {
                                   ++runs;
                                   // A promise can be set once. That holds in the failing round
                                   // too, because the rerun comes from the second caller, whose
                                   // effect is a plain counter.
                                   started.set_value();
                                   release_future.wait();
                                   if (first_fails) return std::unexpected(std::string("boom"));
                                   return {};
                                 });
    });
    // The first effect must be running before the second caller starts; otherwise the second could
    // claim the key and the expected outcomes would swap.
    started.get_future().wait();
    std::atomic<bool> second_done = false;
    auto second = std::async(std::launch::async, [&] {
      auto out = journal->apply_once(0, 1, EffectKind::kNetSend, counting(runs));
      second_done = true;
      return out;
    });
    // Other keys are not held up by the running effect.
    std::atomic<int> other_runs = 0;
    // This runs on the test's own thread while the first effect is still blocked. If the journal
    // held one lock across a running effect, the call would not return and release below would not
    // be reached.
    EXPECT_EQ(*journal->apply_once(0, 2, EffectKind::kNetSend, counting(other_runs)),
              ApplyOutcome::kAppliedNow);
    // Holds whether the second thread is already waiting or has not yet been scheduled, so a slow
    // machine cannot make it fail.
    EXPECT_FALSE(second_done);
    // Has to come before the two get calls, since both callers depend on the first effect ending.
    release.set_value();
    auto a = first.get();
    auto b = second.get();
    if (first_fails) {
      EXPECT_FALSE(a);
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, ApplyOutcome::kAppliedNow);
      // One run by the first caller, which failed, and one by the second, which took the key over
      // once it was free. The first caller's failure is not handed to the second.
      EXPECT_EQ(runs, 2);
    } else {
      ASSERT_TRUE(a);
      ASSERT_TRUE(b);
      EXPECT_EQ(*a, ApplyOutcome::kAppliedNow);
      EXPECT_EQ(*b, ApplyOutcome::kAlreadyApplied);
      EXPECT_EQ(runs, 1);
    }
    EXPECT_TRUE(journal->is_applied(0, 1));
  }
}

// A crash can cut the last line short. What follows the last line feed is
// no record: it neither counts nor stays in the file, so the next line
// starts on a line of its own and every later replay reads it.
TEST(EffectJournal, UnfinishedLastLineIsCutOff) {
  // "DONE 0 5" may be the start of "DONE 0 57"; taken as a record it would mark key (0, 5) as
  // applied although its effect never ran. The lone lead byte in a later case would fail the open
  // if it stood in a finished line, so the cut has to come before the UTF-8 check can reject it.
  const std::vector<ReplayCase> cases = {
      {"finish line without its line feed", "PENDING 2 5 net-dial\nDONE 2 5", {}, {{2, 5}}},
      {"cut inside the op id", "PENDING 0 57 net-send\nDONE 0 5", {}, {{0, 57}}},
      {"cut start line", "DONE 1 1\nPENDING 0 9 net-d", {{1, 1}}, {}},
      {"cut inside a character", "DONE 1 1\nPENDING 0 9 \xc3", {{1, 1}}, {}},
      {"nothing whole", "DONE 2 5", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "effects.log";
    write_all(path, c.text);
    // Keeps everything up to and including the last line feed: for "DONE 1 1\nPENDING 0 9 net-d"
    // that is the first 9 characters. With no line feed, rfind gives npos, adding 1 wraps to 0,
    // and the result is empty.
    const std::string whole = c.text.substr(0, c.text.rfind('\n') + 1);
    {
      auto journal = EffectJournal::open(path);
      ASSERT_TRUE(journal) << journal.error();
      EXPECT_EQ((*journal)->applied_count(), c.applied.size());
      EXPECT_EQ((*journal)->pending_count(), c.pending.size());
      for (auto k : c.applied) EXPECT_TRUE((*journal)->is_applied(k.target, k.op_id));
      for (auto k : c.pending) EXPECT_TRUE((*journal)->is_pending(k.target, k.op_id));
      // The tail is gone from the file as soon as open returns, before anything is appended.
      EXPECT_EQ(read_all(path), whole);
      std::atomic<int> runs = 0;
      EXPECT_EQ(*(*journal)->apply_once(0, 7, EffectKind::kNetSend, counting(runs)),
                ApplyOutcome::kAppliedNow);
      // Had the tail stayed, the first case would now hold "DONE 2 5PENDING 0 7 net-send" on one
      // line.
      EXPECT_EQ(read_all(path), whole + "PENDING 0 7 net-send\nDONE 0 7\n");
    }
    auto reopened = EffectJournal::open(path);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE((*reopened)->is_applied(0, 7));
    // Key (0, 7) occurs in none of the seeded texts, so it adds exactly one to the applied count.
    EXPECT_EQ((*reopened)->applied_count(), c.applied.size() + 1);
    EXPECT_EQ((*reopened)->pending_count(), c.pending.size());
  }
}

// However the effect ends, even by throwing something that is no
// std::exception, its key stops running: the next call with that key goes
// ahead instead of waiting for good.
TEST(EffectJournal, EffectThatThrowsLeavesTheKeyFree) {
  // `rethrown` tells whether the exception leaves apply_once or is turned into its error result.
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool rethrown;
  };
  // A std::exception comes back as an error holding its what() text; the thrown int passes through
  // to the caller with its type intact.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, false},
      {"anything else", [] { throw 42; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::shared_ptr<EffectJournal> journal = *EffectJournal::open(dir.path() / "effects.log");
    Effect throwing = [&]() -> std::expected<void, std::string> {
      c.raise();
      return {};
    };
    if (c.rethrown) {
      EXPECT_THROW((void)journal->apply_once(0, 3, EffectKind::kNetDial, throwing), int);
    } else {
      auto out = journal->apply_once(0, 3, EffectKind::kNetDial, throwing);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "boom");
    }
    // A throw counts as a failure in both cases, so the key goes back to pending.
    EXPECT_TRUE(journal->is_pending(0, 3));
    // On a thread of its own, so a call that waits for good fails the test
    // instead of hanging it.
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Shared, like the journal and the counter, because the detached thread may still be using
    // them when a timed-out wait makes the test return. A future from std::async would not do: its
    // destructor waits for the thread.
    auto done = std::make_shared<std::promise<std::expected<ApplyOutcome, std::string>>>();
    auto outcome = done->get_future();
    std::thread([journal, runs, done] {
      done->set_value(journal->apply_once(0, 3, EffectKind::kNetDial, counting(*runs)));
    }).detach();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto again = outcome.get();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ApplyOutcome::kAppliedNow);
    EXPECT_EQ(*runs, 1);
  }
}

TEST(EffectJournal, UnreadableJournalFailsOpen) {
  TempDir dir;
  // A folder where the file should be cannot be replayed.
  auto path = dir.path() / "effects.log";
  // Makes "effects.log" itself a folder. The open has to fail here: starting empty instead would
  // forget applied keys and let their effects run again.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(EffectJournal::open(path));
}

}  // namespace
}  // namespace qev::broker
