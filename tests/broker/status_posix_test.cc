// Status-file changes that cannot be written for a while (descriptors
// exhausted, a read-only home, a file in the way) are written once they
// can, without any further change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "broker/broker_fixture.h"
#include "broker/status.h"
#include "common/stderr_pipe.h"
#include "store/home.h"
#include "store/info.h"

namespace qev::broker::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfo =
    R"({"id":"x","started":"then","pid":7,"session_id":"s","state":"running"})";

// Each case puts a folder where the update needs a file, which fails the
// update as lack of descriptors or a read-only disk would (and holds for
// root too, whom permission bits do not stop), until the folder goes.
TEST(StatusWriter, ChangeThatCannotBeWrittenYetLandsOnceItCan) {
  qev::testing::StderrPipe err;
  ASSERT_TRUE(err.valid());
  TempDir dir;
  set_home(dir.path() / "home");
  struct Case {
    const char* endpoint;
    const char* obstacle;  // the file of the status folder that is a folder
  };
  for (const Case& k : {Case{"ep-lock-blocked", ".info.lock"}, Case{"ep-info-blocked", "info.json"}}) {
    SCOPED_TRACE(k.obstacle);
    auto folder = store::identity_folder(k.endpoint);
    ASSERT_TRUE(folder);
    fs::create_directories(*folder);
    const bool blocks_info = std::string_view(k.obstacle) == "info.json";
    if (blocks_info) {
      // info.json a link to a folder, so that clearing it below is one
      // rename: a moment without info.json would be a status file gone,
      // which the writer rightly gives up.
      fs::create_directory(*folder / "in-the-way");
      fs::create_directory_symlink("in-the-way", *folder / "info.json");
    } else {
      std::ofstream(*folder / "info.json") << kInfo;
      fs::create_directory(*folder / k.obstacle);
    }

    publish_driven_by(k.endpoint, std::string("landed"));
    // The writer has met the obstacle: it says so, or (wrongly) forgets
    // the change.
    ASSERT_TRUE(eventually([&] {
      err.read_now();
      return err.seen().find("STATUS_RETRY: " + (*folder / k.obstacle).string() + ": ") !=
                 std::string::npos ||
             flush_status(0ms);
    })) << err.seen();
    if (blocks_info) {
      std::ofstream(*folder / "info.json.next") << kInfo;
      fs::rename(*folder / "info.json.next", *folder / "info.json");
    } else {
      fs::remove(*folder / k.obstacle);
    }

    EXPECT_TRUE(eventually(
        [&] {
          auto info = store::read_info(*folder);
          return info && info->driven_by == "landed";
        },
        20s));
    EXPECT_TRUE(flush_status(kDeadline));
  }
}

// A status file that is not there is not made, and nothing waits for it.
TEST(StatusWriter, MissingStatusFileIsLeftAlone) {
  TempDir dir;
  set_home(dir.path() / "home");
  auto folder = store::identity_folder("ep-no-file");
  ASSERT_TRUE(folder);
  fs::create_directories(*folder);
  publish_viewer_count("ep-no-file", 2);
  publish_viewer_count("ep-no-folder", 2);
  EXPECT_TRUE(flush_status(kDeadline));
  EXPECT_FALSE(fs::exists(*folder / "info.json"));
  EXPECT_FALSE(fs::exists(folder->parent_path() / "ep-no-folder"));
}

}  // namespace
}  // namespace qev::broker::testing
