// Command templates: expansion, word splitting, and their error texts.

#include "manifest/command_template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qev::manifest {
namespace {

using Words = std::vector<std::string>;

// Checks how a command template becomes a list of argument words: filling in {key} placeholders,
// splitting at white space and quotes, and the two combined, where splitting comes first so that a
// value cannot add words. The tests share this table of values. Its odd entries each settle one
// rule: a brace inside a key, a value holding quotes and a space, and a value that looks like a
// placeholder itself. The last test fixes the texts of the runtime errors.
const TemplateVars kVars{
    {"id", "wall-b"}, {"a{b", "brace"}, {"quoted", "\"x y\""}, {"self", "{id}"}};

// The key is given without its braces, the command as the template's text before any replacement.
RuntimeError missing(std::string key, std::string command) {
  return RuntimeError{RuntimeError::MissingSubstitution{std::move(key), std::move(command)}};
}

TEST(ExpandTemplate, Expands) {
  struct Case {
    std::string text;
    std::string expanded;
  };
  // A closing brace with no open placeholder is plain text: in "}{id}}" the first and last braces
  // stay and only {id} is replaced. A key runs to the first closing brace, so "{a{b}" asks for the
  // key "a{b", not for "b".
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"x}y", "x}y"},
      {"}{id}}", "}wall-b}"},
      {"EID={id}", "EID=wall-b"},
      {"{id}{id}", "wall-bwall-b"},
      {"{a{b}", "brace"},
      {"{self}", "{id}"},  // a value is inserted as it is, never expanded again
      {"é{id}é", "éwall-bé"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_template(c.text, kVars), c.expanded) << c.text;
}

TEST(ExpandTemplate, Fails) {
  struct Case {
    std::string text;
    RuntimeError error;
    std::string display;
  };
  // Keys are case-sensitive, so {ID} does not find id. A placeholder that is never closed is an
  // error even when its text is a known key, as in "run {id". Its reported key is the rest of the
  // text, cut to 16 characters: of the 26 letters, a to p remain.
  const Case cases[] = {
      {"{}", missing("", "{}"), "no value for substitution key {} in command: {}"},
      {"x {nope} {id}", missing("nope", "x {nope} {id}"),
       "no value for substitution key {nope} in command: x {nope} {id}"},
      {"{ID}", missing("ID", "{ID}"), "no value for substitution key {ID} in command: {ID}"},
      {"run {id", missing("id", "run {id"),
       "no value for substitution key {id} in command: run {id"},
      {"{", missing("", "{"), "no value for substitution key {} in command: {"},
      {"{abcdefghijklmnopqrstuvwxyz", missing("abcdefghijklmnop", "{abcdefghijklmnopqrstuvwxyz"),
       "no value for substitution key {abcdefghijklmnop} in command: "
       "{abcdefghijklmnopqrstuvwxyz"},
      // 20 two-byte letters: the cut counts 16 characters, 32 bytes.
      {"{абвгдеёжзийклмнопр", missing("абвгдеёжзийклмно", "{абвгдеёжзийклмнопр"),
       "no value for substitution key {абвгдеёжзийклмно} in command: {абвгдеёжзийклмнопр"},
      // Four-byte characters are cut whole as well.
      {"{😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", missing("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "{😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"),
       "no value for substitution key {😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀} in command: "
       "{😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
      // A long key that is closed is reported whole.
      {"{abcdefghijklmnopqrstuvwxyz}",
       missing("abcdefghijklmnopqrstuvwxyz", "{abcdefghijklmnopqrstuvwxyz}"),
       "no value for substitution key {abcdefghijklmnopqrstuvwxyz} in command: "
       "{abcdefghijklmnopqrstuvwxyz}"},
  };
  for (const Case& c : cases) {
    auto result = expand_template(c.text, kVars);
    // Stops here on an unexpected success, because error() may only be called on a failed result.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
    EXPECT_EQ(result.error().to_string(), c.display) << c.text;
  }
  // size() counts bytes: 16 letters of two bytes each give 32, where a cut after 16 bytes would
  // leave 8 letters.
  EXPECT_EQ(std::get<RuntimeError::MissingSubstitution>(
                expand_template("{абвгдеёжзийклмнопр", kVars).error().value)
                .key.size(),
            32u);
}

TEST(ExpandTemplate, MalformedUtf8IsCutByteWise) {
  // Each stray byte counts as one character; nothing is split mid-sequence.
  const std::string text = "{" + std::string(20, '\xff');
  auto result = expand_template(text, kVars);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<RuntimeError::MissingSubstitution>(result.error().value).key,
            std::string(16, '\xff'));
  // The 15 letters and the lead byte make 16 characters, so the continuation byte after them is
  // dropped.
  const std::string cut_short = "{abcdefghijklmno\xe2\x82";  // a three-byte lead, cut short
  result = expand_template(cut_short, kVars);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<RuntimeError::MissingSubstitution>(result.error().value).key,
            "abcdefghijklmno\xe2");
}

TEST(SplitCommandWords, Splits) {
  struct Case {
    std::string command;
    Words words;
  };
  // Quotes group text and vanish; one left open runs to the end, and an empty pair still makes a
  // word. A backslash escapes nothing: in \"q\" it is kept, and the quotes after it open and close
  // a group, which leaves \q\. Unicode spaces separate words too, but not inside quotes.
  const Case cases[] = {
      {"a  b", {"a", "b"}},
      {"  a ", {"a"}},
      {"", {}},
      {"   ", {}},
      {"a \"b c", {"a", "b c"}},
      {"a \"\"", {"a", ""}},
      {"\"\"", {""}},
      {"ab\"\"cd", {"abcd"}},
      {"x\"y z\"w v", {"xy zw", "v"}},
      {"a\tb\nc\r\vd\fe", {"a", "b", "c", "d", "e"}},
      {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
      {"\"a\u00a0b\"", {"a\u00a0b"}},
      {"back\\slash \\\"q\\\"", {"back\\slash", "\\q\\"}},
      {"cmd /c \"echo EID=%QEV_ENDPOINT_ID%& findstr .\"",
       {"cmd", "/c", "echo EID=%QEV_ENDPOINT_ID%& findstr ."}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_words(c.command), c.words) << c.command;
}

TEST(ExpandCommand, SplitsThenExpands) {
  EXPECT_EQ(expand_command("cmd /c \"echo EID={id}\"", kVars),
            (Words{"cmd", "/c", "echo EID=wall-b"}));
  // A value's spaces and quotes stay inside its word.
  EXPECT_EQ(expand_command("run {quoted} \"{id} x\"", kVars),
            (Words{"run", "\"x y\"", "wall-b x"}));
  // A blank command gives an empty list here, not an error.
  EXPECT_EQ(expand_command("  ", kVars), Words{});
}

TEST(ExpandCommand, ErrorsCarryTheWholeCommand) {
  auto result = expand_command("run {missing} now", kVars);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), missing("missing", "run {missing} now"));
  EXPECT_EQ(result.error().to_string(),
            "no value for substitution key {missing} in command: run {missing} now");

  // The cut key comes from the rest of the word; the command is all of it.
  result = expand_command("run {abcdefghijklmnopqrstuvwxyz tail", kVars);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), missing("abcdefghijklmnop", "run {abcdefghijklmnopqrstuvwxyz tail"));
  // The word ends at the space before its placeholder is looked at, so the key is "ab"; expanding
  // the whole command first would report "ab tail".
  result = expand_command("run {ab tail", kVars);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), missing("ab", "run {ab tail"));
}

TEST(RuntimeErrorText, EveryVariant) {
  using namespace std::chrono_literals;
  EXPECT_EQ(RuntimeError{RuntimeError::EmptyCommand{}}.to_string(),
            "command template produced an empty command");
  EXPECT_EQ(RuntimeError{RuntimeError::MissingRole{"resume"}}.to_string(),
            "manifest declares no [session.resume] role");
  EXPECT_EQ((RuntimeError{RuntimeError::SpawnFailed{
                              std::make_error_code(std::errc::no_such_file_or_directory)}}
                 .to_string()),
            "failed to spawn session: No such file or directory");
  EXPECT_EQ((RuntimeError{RuntimeError::TimedOut{5s, "x"}}.to_string()),
            "bounded invocation timed out after 5s (killed): x");
  // A whole number of seconds prints without a fraction, as 5s above; 1500 ms prints as 1.5s.
  EXPECT_EQ((RuntimeError{RuntimeError::TimedOut{1500ms, "x"}}.to_string()),
            "bounded invocation timed out after 1.5s (killed): x");
}

}  // namespace
}  // namespace qev::manifest
