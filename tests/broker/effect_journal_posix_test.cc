// The effect journal when its file may not grow (a file size limit, which
// POSIX systems have).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "broker/effect_journal.h"
#include "broker/journal_files.h"
#include "common/file_size_limit.h"
#include "common/stderr_pipe.h"
#include "common/temp_dir.h"
#include "platform/log.h"

namespace qev::broker {
namespace {

using testing::counting;
using testing::read_all;
using qev::testing::TempDir;

// The effect ran but its finish line could not be written (here: the file
// may not grow, or only by a few bytes). The effect must not run again in
// this broker; the lost durability is told on standard error, and no
// partial line is left for later lines to run into.
TEST(EffectJournal, FailedFinishLineStillCountsAsApplied) {
  for (uint64_t room : {0, 3}) {
    SCOPED_TRACE(room);
    TempDir dir;
    auto path = dir.path() / "effects.log";
    auto journal = *EffectJournal::open(path);
    std::optional<qev::testing::FileSizeLimit> capped;
    std::atomic<int> runs = 0;
    std::string err;
    std::expected<ApplyOutcome, std::string> out;
    {
      // Trace lines that earlier tests queued go out first, not into the
      // pipe.
      ASSERT_TRUE(platform::flush_trace(std::chrono::seconds(60)));
      qev::testing::StderrPipe stderr_pipe;
      out = journal->apply_once(0, 5, EffectKind::kNetDial,
                                [&]() -> std::expected<void, std::string> {
                                  ++runs;
                                  capped.emplace(std::filesystem::file_size(path) + room);
                                  return {};
                                });
      capped.reset();
      // The journal's line goes through the log queue.
      ASSERT_TRUE(platform::flush_trace(std::chrono::seconds(60)));
      err = stderr_pipe.text();
    }
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, ApplyOutcome::kAppliedNow);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("DONE 0 5"), std::string::npos) << err;
    EXPECT_EQ(read_all(path), "PENDING 0 5 net-dial\n");
    EXPECT_EQ(*journal->apply_once(0, 5, EffectKind::kNetDial, counting(runs)),
              ApplyOutcome::kAlreadyApplied);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(journal->is_applied(0, 5));
    EXPECT_FALSE(journal->is_pending(0, 5));
    EXPECT_EQ(*journal->apply_once(0, 6, EffectKind::kNetDial, counting(runs)),
              ApplyOutcome::kAppliedNow);
    EXPECT_EQ(read_all(path), "PENDING 0 5 net-dial\nPENDING 0 6 net-dial\nDONE 0 6\n");
  }
}

}  // namespace
}  // namespace qev::broker
