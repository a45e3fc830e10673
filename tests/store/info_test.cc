/*
 * Checks updates to info.json in a session's folder. A setter reads the whole file, changes one
 * field and writes the record back as compact JSON, so most tests write a file, call a setter and
 * compare the exact text or the result of read_info(). A file that is absent or can't be parsed
 * makes the setter fail without creating or changing info.json. The lock file beside it stays
 * behind after an update.
 */
#include "store/info.h"

#include <gtest/gtest.h>

#include <thread>

#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The five fields a file must have, already in compact form, with the pid as a number.
constexpr const char* kBase =
    R"({"id":"a","started":"s","pid":1234,"session_id":"x","state":"idle"})";

class InfoTest : public ::testing::Test {
 protected:
  std::filesystem::path info() const { return dir_.path() / "info.json"; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // Each test gets a new fixture object and so its own folder, which lets names_in() list exactly
  // what the setters left there.
  TempDir dir_;
};

TEST_F(InfoTest, SettersChangeOneFieldAndWriteCompactly) {
  // The input is indented and holds an unknown field and a null one. After the first update the
  // spacing, "extra" and "cwd" are gone, while the pid is still a string.
  spit(info(), "{\n  \"id\": \"a\",\n  \"started\": \"s\",\n  \"pid\": \"1234\",\n"
               "  \"session_id\": \"x\",\n  \"state\": \"idle\",\n  \"extra\": 1,\n"
               "  \"cwd\": null,\n  \"controllable\": true\n}");
  ASSERT_TRUE(set_driven_by(folder(), "brain-1"));
  EXPECT_EQ(slurp(info()),
            R"({"id":"a","started":"s","pid":"1234","session_id":"x","state":"idle",)"
            R"("driven_by":"brain-1","controllable":true})");
  ASSERT_TRUE(set_viewer_count(folder(), 3));
  ASSERT_TRUE(set_input_backpressure(folder(), true));
  // Fields are written in a fixed order, not in the order they were set: viewer_count lands before
  // controllable, which was there first.
  EXPECT_EQ(slurp(info()),
            R"({"id":"a","started":"s","pid":"1234","session_id":"x","state":"idle",)"
            R"("driven_by":"brain-1","viewer_count":3,"controllable":true,)"
            R"("input_backpressure":true})");
  // Setting nothing, 0 or false removes the field instead of writing null, 0 or false.
  ASSERT_TRUE(set_driven_by(folder(), std::nullopt));
  ASSERT_TRUE(set_viewer_count(folder(), 0));
  ASSERT_TRUE(set_input_backpressure(folder(), false));
  EXPECT_EQ(slurp(info()),
            R"({"id":"a","started":"s","pid":"1234","session_id":"x","state":"idle",)"
            R"("controllable":true})");
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{".info.lock", "info.json"}));
}

TEST_F(InfoTest, PidKeepsItsForm) {
  spit(info(), kBase);
  ASSERT_TRUE(set_viewer_count(folder(), 1));
  // The type is compared along with the value: a pid read as the number 1234 must not come back as
  // the string "1234", nor the other way round.
  EXPECT_EQ(read_info(folder())->pid, PidValue(uint32_t{1234}));
  EXPECT_NE(slurp(info()).find(R"("pid":1234,)"), std::string::npos);
}

// Files an update must refuse, leaving them exactly as they were.
TEST_F(InfoTest, UnreadableFilesFailAndStayUntouched) {
  // Each row breaks one rule. 4294967296 is 2^32, one more than a 32-bit pid can hold. Others lack
  // the required state or the error's attempts, repeat a key at the top level or inside the nested
  // object, give a value of the wrong type, or are cut off or empty.
  const char* cases[] = {
      R"({"id":"a","started":"s","pid":-1,"session_id":"x","state":"i"})",
      R"({"id":"a","started":"s","pid":1.5,"session_id":"x","state":"i"})",
      R"({"id":"a","started":"s","pid":true,"session_id":"x","state":"i"})",
      R"({"id":"a","started":"s","pid":4294967296,"session_id":"x","state":"i"})",
      R"({"id":"a","started":"s","pid":1,"session_id":"x"})",
      R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"i",)"
      R"("velmar_host_error":{"reason":"r","ts":"t"}})",
      R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"i","state":"j"})",
      R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"i",)"
      R"("velmar_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"}})",
      R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"i","viewer_count":-2})",
      R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"i","cwd":7})",
      R"(["a","s",1,"x","i",null,null,null])",  // fewer than nine values
      R"({"id":"a")",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    spit(info(), text);
    // The new value is a valid one, so the failure can only come from the file's text.
    auto got = set_driven_by(folder(), "b");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "info.json absent or unreadable");
    EXPECT_EQ(slurp(info()), text);
  }
}

TEST_F(InfoTest, AcceptsTheArrayForm) {
  // Values in the array are matched by position: 5 is parent_pid, the two nulls are absent fields,
  // 9 is last_active_ms, then "old" and 2 are driven_by and viewer_count. The update writes the
  // record back as an object, with "new" in place of "old".
  spit(info(), R"(["a","s","77","x","i",5,null,null,9,"old",2])");
  ASSERT_TRUE(set_driven_by(folder(), "new"));
  EXPECT_EQ(slurp(info()),
            R"({"id":"a","started":"s","pid":"77","session_id":"x","state":"i",)"
            R"("parent_pid":5,"last_active_ms":9,"driven_by":"new","viewer_count":2})");
  // The nested error may be an array even when the outer record is an object.
  spit(info(), R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"i",)"
               R"("velmar_host_error":["r","t",3]})");
  ASSERT_TRUE(set_viewer_count(folder(), 1));
  EXPECT_EQ(read_info(folder())->velmar_host_error, (VelmarHostError{"r", "t", 3}));
}

TEST_F(InfoTest, NeverCreatesInfoJson) {
  auto got = set_input_backpressure(folder(), true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "info.json absent or unreadable");
  // The lock is taken before info.json is read, so its file exists although the update failed.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{".info.lock"});

  // Without the folder even the lock file can't be made, so the error is the system's own, and the
  // folder is not created.
  auto missing = set_input_backpressure(folder() / "gone", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(folder() / "gone"));
}

TEST_F(InfoTest, EncoderFailureLeavesTheFile) {
  spit(info(), kBase);
  // The byte ff never occurs in UTF-8, so the record can't be encoded as JSON. That has to fail
  // before the old file is replaced.
  auto got = set_driven_by(folder(), std::string("\xff"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, std::errc::invalid_argument);
  EXPECT_EQ(slurp(info()), kBase);
}

}  // namespace
}  // namespace qev::store
