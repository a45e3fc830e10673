// Every decoding error of a manifest, byte for byte, and which one wins when
// several could be reported.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_util.h"

namespace qev::manifest {
namespace {

using testing::kAdapter;
using testing::parse_error;
using testing::with_adapter;
using testing::with_adapter_keys;
using testing::with_shell_adapter;

// Feeds faulty TOML manifests to the parser and compares the error it gives, first the message
// alone, then its line and column. Small manifests with one fault fix the wording for each part of
// the format; others hold several faults and show which is reported, following the order of the
// text and putting decoding before validation. Helpers place a fragment beside or inside a valid
// adapter table, so that the fragment is the only cause of the error. The last test covers how the
// error types print themselves.
struct ErrorCase {
  // The whole manifest, in most cases built by a helper from a valid adapter table and the
  // fragment under test. Cases about the adapter table itself write it out in full, since there
  // the required keys are what is missing or wrong.
  std::string text;
  // The message without its position. It quotes the faulty value by type: strings in double quotes
  // with inner quotes and backslashes escaped, numbers, booleans and datetimes in backticks, and
  // arrays and tables only as "sequence" and "map". A float keeps its fraction, so 2.0 is not
  // shown as 2.
  std::string message;
};

// A struct may also be written as an array, its elements taken in field order. The length in such
// an error is the position of the first required element that is absent, not the size of the
// array: ['mock'] has one element but reports 2, because the second, kind, may be left out and
// version at index 2 may not. With three elements the next gap is at index 3. An empty hint
// reports 1 for the same reason: keywords at index 0 is optional, text is not.
TEST(ManifestDecodeErrors, ExactTexts) {
  // An enumeration takes a string, or a table with exactly one key whose value is empty; none or
  // two keys give the "wanted exactly 1 element" text. Names match by exact case and spacing. Two
  // variants are listed with "or", three or more with "one of". An integer that does not fit its
  // field is an "invalid value", while a wrong type is an "invalid type": 4294967296 is one more
  // than a u32 holds. A bare date in place of the adapter table is read like a table without the
  // known keys, hence "missing field `name`".
  const ErrorCase cases[] = {
      // Root.
      ErrorCase{"", "missing field `adapter`"},
      ErrorCase{"[Adapter]\nname = 'x'\nversion = '1'\nmin_qev_core_version = '0'\n",
                "missing field `adapter`"},
      ErrorCase{with_adapter("hooks = 'x'\n"), "invalid type: string \"x\", expected a map"},
      ErrorCase{with_adapter("env = []\n"), "invalid type: sequence, expected a map"},
      ErrorCase{with_adapter("profiles = 1\n"), "invalid type: integer `1`, expected a map"},
      ErrorCase{with_adapter("strings = true\n"), "invalid type: boolean `true`, expected a map"},
      ErrorCase{with_adapter("[hints]\ntext = 'x'\n"), "invalid type: map, expected a sequence"},
      // Adapter.
      ErrorCase{"[adapter]\nname = 'x'\nversion = '1'\n", "missing field `min_qev_core_version`"},
      ErrorCase{"[adapter]\nmin_qev_core_version = '0'\n", "missing field `name`"},
      ErrorCase{"[adapter]\nname = 'x'\nmin_qev_core_version = '0'\n", "missing field `version`"},
      ErrorCase{"[adapter]\nname = 'x'\n", "missing field `version`"},
      ErrorCase{"adapter = 'mock'\n", "invalid type: string \"mock\", expected struct Adapter"},
      ErrorCase{"adapter = 'a\"b\\c'\n",
                "invalid type: string \"a\\\"b\\\\c\", expected struct Adapter"},
      ErrorCase{"adapter = 1.5\n", "invalid type: floating point `1.5`, expected struct Adapter"},
      ErrorCase{"adapter = 2.0\n", "invalid type: floating point `2.0`, expected struct Adapter"},
      ErrorCase{"adapter = []\n", "invalid length 0, expected struct Adapter with 7 elements"},
      ErrorCase{"adapter = ['mock']\n",
                "invalid length 2, expected struct Adapter with 7 elements"},
      ErrorCase{"adapter = ['mock', 'harness']\n",
                "invalid length 2, expected struct Adapter with 7 elements"},
      ErrorCase{"adapter = ['mock', 'harness', '1']\n",
                "invalid length 3, expected struct Adapter with 7 elements"},
      ErrorCase{"adapter = 1979-05-27\n", "missing field `name`"},
      ErrorCase{"[adapter]\nname = 1979-05-27T07:32:00Z\n",
                "invalid type: datetime `1979-05-27T07:32:00Z`, expected a string"},
      ErrorCase{"[adapter]\nname = 5\n", "invalid type: integer `5`, expected a string"},
      ErrorCase{with_adapter_keys("hostable_types = 'x'\n"),
                "invalid type: string \"x\", expected a sequence"},
      ErrorCase{with_adapter_keys("host_binaries = ['a', 1]\n"),
                "invalid type: integer `1`, expected a string"},
      ErrorCase{with_adapter_keys("shortcut_basename = []\n"),
                "invalid type: sequence, expected a string"},
      // AdapterKind, and the forms of every enumeration.
      ErrorCase{with_adapter_keys("kind = 'Harness'\n"),
                "unknown variant `Harness`, expected `harness` or `shell`"},
      ErrorCase{with_adapter_keys("kind = 'shell '\n"),
                "unknown variant `shell `, expected `harness` or `shell`"},
      ErrorCase{with_adapter_keys("kind = 1\n"),
                "invalid type: integer `1`, expected a string or table for enum AdapterKind"},
      ErrorCase{with_adapter_keys("kind = ['shell']\n"),
                "invalid type: sequence, expected a string or table for enum AdapterKind"},
      ErrorCase{with_adapter_keys("kind = {}\n"),
                "wanted exactly 1 element, found 0 elements for enum AdapterKind"},
      ErrorCase{with_adapter_keys("kind = { shell = {}, harness = {} }\n"),
                "wanted exactly 1 element, found 2 elements for enum AdapterKind"},
      ErrorCase{with_adapter_keys("kind = { shell = 1 }\n"),
                "invalid type: integer `1`, expected an empty table or array for unit "
                "variant `shell` of enum AdapterKind"},
      ErrorCase{with_adapter_keys("kind = { shell = [1] }\n"),
                "invalid type: non-empty sequence, expected an empty table or array for "
                "unit variant `shell` of enum AdapterKind"},
      ErrorCase{with_adapter_keys("kind = { Shell = {} }\n"),
                "unknown variant `Shell`, expected `harness` or `shell`"},
      // Hook.
      ErrorCase{with_adapter("[hooks.h]\nreads = []\n"), "missing field `fires`"},
      ErrorCase{with_adapter("hooks.h = []\n"),
                "invalid length 0, expected struct Hook with 3 elements"},
      ErrorCase{with_adapter("hooks.h = 'x'\n"),
                "invalid type: string \"x\", expected struct Hook"},
      ErrorCase{with_adapter("[hooks.h]\nfires = 'x'\ncan_inject = 'yes'\n"),
                "invalid type: string \"yes\", expected a boolean"},
      // Session and SessionRole.
      ErrorCase{with_adapter("session = 5\n"),
                "invalid type: integer `5`, expected struct Session"},
      ErrorCase{with_adapter("[session]\ncommune_dir = 5\n"),
                "invalid type: integer `5`, expected a string"},
      ErrorCase{with_adapter("[session.self]\ncwd = 'x'\n"), "missing field `command`"},
      ErrorCase{with_adapter("[session]\nself = 'x'\n"),
                "invalid type: string \"x\", expected struct SessionRole"},
      ErrorCase{with_adapter("[session]\nself = []\n"),
                "invalid length 0, expected struct SessionRole with 6 elements"},
      ErrorCase{with_adapter("[session.resume]\ncommand = 'x'\ndetach = 'yes'\n"),
                "invalid type: string \"yes\", expected a boolean"},
      ErrorCase{with_adapter("[session.notif]\ncommand = 'x'\nenv_remove = 'A'\n"),
                "invalid type: string \"A\", expected a sequence"},
      ErrorCase{with_adapter("[session.signoff]\ncommand = 'x'\nkeys = [1]\n"),
                "invalid type: integer `1`, expected a string"},
      // EnvVar.
      ErrorCase{with_adapter("[env.X]\nvalue = 'v'\n"), "missing field `direction`"},
      ErrorCase{with_adapter("[env.X]\ndirection = 'write'\n"),
                "unknown variant `write`, expected `inject` or `read`"},
      ErrorCase{with_adapter("env.X = []\n"),
                "invalid length 0, expected struct EnvVar with 3 elements"},
      // History.
      ErrorCase{with_adapter("[history]\nfetcher = 'x'\n"), "missing field `strategy`"},
      ErrorCase{with_adapter("[history]\nstrategy = 'Native'\n"),
                "unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, "
                "`native`"},
      ErrorCase{with_adapter("history = []\n"),
                "invalid length 0, expected struct History with 4 elements"},
      ErrorCase{with_adapter("history = 'native'\n"),
                "invalid type: string \"native\", expected struct History"},
      // Digest.
      ErrorCase{with_adapter("[digest]\nsource = 'x'\n"), "missing field `extractor`"},
      ErrorCase{with_adapter("[digest]\nextractor = 'x'\nwindow_turns = -1\n"),
                "invalid value: integer `-1`, expected u64"},
      ErrorCase{with_adapter("[digest]\nextractor = 'x'\nwindow_turns = '3'\n"),
                "invalid type: string \"3\", expected u64"},
      ErrorCase{with_adapter("[digest]\nextractor = 'x'\narg_truncation = 1.5\n"),
                "invalid type: floating point `1.5`, expected u64"},
      ErrorCase{with_adapter("[digest]\nextractor = 'x'\nsprint_collapse = 0\n"),
                "invalid type: integer `0`, expected a boolean"},
      ErrorCase{with_adapter("digest = []\n"),
                "invalid length 0, expected struct Digest with 5 elements"},
      // Inject.
      ErrorCase{with_adapter("inject = 'x'\n"),
                "invalid type: string \"x\", expected struct Inject"},
      ErrorCase{with_adapter("[inject]\nactivity = ['pty', 'carrier']\n"),
                "unknown variant `carrier`, expected one of `pty`, `hook`, `relay`, `http`"},
      ErrorCase{with_adapter("[inject]\nidle = 'pty'\n"),
                "invalid type: string \"pty\", expected a sequence"},
      ErrorCase{with_adapter("[inject]\nidle = [1]\n"),
                "invalid type: integer `1`, expected a string or table for enum InjectMethod"},
      // IdleTranslationBinary.
      ErrorCase{with_adapter("[message-idle-translation-binary]\n"), "missing field `path`"},
      ErrorCase{with_adapter("message-idle-translation-binary = []\n"),
                "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
      ErrorCase{with_adapter("message-idle-translation-binary = '/bin/t'\n"),
                "invalid type: string \"/bin/t\", expected struct IdleTranslationBinary"},
      ErrorCase{with_adapter("[message-idle-translation-binary]\npath = 1\n"),
                "invalid type: integer `1`, expected a string"},
      // Identity.
      ErrorCase{with_adapter("[identity]\nparent_ancestor_name = 'x'\n"),
                "missing field `session_id_source`"},
      ErrorCase{with_adapter("[identity]\nsession_id_source = 'POST_SPAWN'\n"),
                "unknown variant `POST_SPAWN`, expected `post_spawn` or `uuid_inject`"},
      ErrorCase{with_adapter("identity = []\n"),
                "invalid length 0, expected struct Identity with 2 elements"},
      // Update.
      ErrorCase{with_adapter("[update]\nrepo = 'x'\ncommand = 'y'\nsigning_key = 'k'\n"),
                "missing field `avenue`"},
      ErrorCase{with_adapter("[update]\navenue = 'GH_RELEASE'\n"),
                "unknown variant `GH_RELEASE`, expected one of `delegated`, `file_pull`, "
                "`gh_release`"},
      ErrorCase{with_adapter("update = []\n"),
                "invalid length 0, expected struct Update with 9 elements"},
      ErrorCase{with_adapter("[update]\navenue = 'delegated'\nself_verifies = 1\n"),
                "invalid type: integer `1`, expected a boolean"},
      // Hint.
      ErrorCase{with_adapter("[[hints]]\nkeywords = []\n"), "missing field `text`"},
      ErrorCase{with_adapter("hints = [[['deploy']]]\n"),
                "invalid length 1, expected struct Hint with 3 elements"},
      ErrorCase{with_adapter("hints = [[]]\n"),
                "invalid length 1, expected struct Hint with 3 elements"},
      ErrorCase{with_adapter("hints = ['x']\n"),
                "invalid type: string \"x\", expected struct Hint"},
      // Shell and its parts.
      ErrorCase{with_adapter("[shell]\nephemeral = true\n"), "missing field `spawn`"},
      ErrorCase{with_adapter("shell = []\n"),
                "invalid length 0, expected struct Shell with 16 elements"},
      ErrorCase{with_adapter("shell = 'x'\n"), "invalid type: string \"x\", expected struct Shell"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nbroadcast = 'same_node'\n"),
                "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\ncommand_receipt = 'pipe'\n"),
                "unknown variant `pipe`, expected one of `http`, `stdin`, `relay`"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nrequire_approval = 'sometimes'\n"),
                "unknown variant `sometimes`, expected one of `none`, `remembered`, `always`"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nover_cap = 'deny'\n"),
                "unknown variant `deny`, expected `reject` or `approve`"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nmax_instances_per_owner = 4294967296\n"),
                "invalid value: integer `4294967296`, expected u32"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nmax_instances_per_owner = -1\n"),
                "invalid value: integer `-1`, expected u32"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nclose_timeout_ms = -5\n"),
                "invalid value: integer `-5`, expected u64"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\ncapabilities = []\n"),
                "invalid type: sequence, expected a map"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\ncapabilities.c = 5\n"),
                "invalid type: integer `5`, expected struct ShellCapability"},
      ErrorCase{with_adapter("[shell.capabilities.c]\nrequire_approval = 'Always'\n"),
                "unknown variant `Always`, expected one of `none`, `remembered`, `always`"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nsensory = ['a']\n"),
                "invalid type: string \"a\", expected a sequence"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\nsensory = 'a'\n"),
                "invalid type: string \"a\", expected struct Sensory"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\n[shell.drive]\ntypes = [1]\n"),
                "invalid type: integer `1`, expected a string"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\n[shell.tunnel]\nenable = 1\n"),
                "invalid type: integer `1`, expected a boolean"},
      ErrorCase{with_adapter("[shell]\nspawn = 's'\ntunnel = true\n"),
                "invalid type: boolean `true`, expected struct Tunnel"}};
  // Only the message is compared, so a case need not know at which line the helper puts its
  // fragment. The manifest is printed on a mismatch, as many cases expect texts that differ only
  // in the struct's name.
  for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c.text).message, c.message) << c.text;
}

// Lines and columns count from 1, and the adapter text in front of each fragment takes up four
// lines, which the expected numbers below include.
TEST(ManifestDecodeErrors, CarryWhereInTheTextTheyLie) {
  // A wrong value points at the value.
  ParseError error = parse_error(std::string(kAdapter) + "[session.self]\ncommand = 7\n");
  EXPECT_EQ(error.line, 6u);
  // "command = " fills columns 1 to 10, so the value 7 stands in column 11; pointing at the key
  // would give 1.
  EXPECT_EQ(error.column, 11u);
  // to_string() is the message followed by the position, which is why the message can be tested
  // without it elsewhere.
  EXPECT_EQ(error.to_string(), "invalid type: integer `7`, expected a string at line 6, column 11");

  // A missing key points at its table.
  error = parse_error(std::string(kAdapter) + "\n[session.self]\ncwd = 'x'\n");
  // The cwd key is valid, so the table decodes up to the check for required keys and fails there.
  EXPECT_EQ(error.message, "missing field `command`");
  EXPECT_EQ(error.line, 6u);

  // Syntax errors are the TOML reader's own, a key written twice included.
  error = parse_error("[adapter]\nname = 'a'\nname = 'b'\n");
  // The wording belongs to the TOML library, so the test asks only that the repeated key is named.
  EXPECT_NE(error.message.find("name"), std::string::npos) << error.message;
  EXPECT_EQ(error.line, 3u);
  error = parse_error("[adapter\n");
  EXPECT_EQ(error.line, 1u);
  // An unclosed header has no key to look for, so having some text is enough.
  EXPECT_FALSE(error.message.empty());
}

// The order is that of the text, not of the keys' names or the struct's fields. Since the library
// hands out keys sorted, the decoder has to go by where each key was written to keep this rule.
TEST(ManifestDecodeErrors, FirstErrorInDocumentOrderWins) {
  struct Case {
    // Holds at least two faults in most cases, each with a different message, so that the result
    // shows which one was reached first.
    std::string text;
    // The one message expected; the other faults in the text must not show up in it.
    std::string message;
  };
  // In the first case version = 1 is written before name = 2, so the message quotes `1`; visiting
  // the keys sorted would reach name first and quote `2`. The second case swaps the lines and
  // expects `2`, which rules out a fixed order. Required keys are checked only after a table's
  // present keys have decoded: kind = 1 is reported although version is missing too. In the case
  // with [hooks.z], the hooks table has no header of its own and takes its place from that one,
  // ahead of [adapter].
  const Case cases[] = {
      // toml++ keeps keys sorted; the text has version before name.
      {"[adapter]\nversion = 1\nname = 2\n", "invalid type: integer `1`, expected a string"},
      {"[adapter]\nname = 2\nversion = 1\n", "invalid type: integer `2`, expected a string"},
      // At the root: [update] is written before [adapter].
      {"[update]\navenue = 'x'\n[adapter]\nname = 1\n",
       "unknown variant `x`, expected one of `delegated`, `file_pull`, `gh_release`"},
      // Map entries: B is written first.
      {std::string(kAdapter) + "[env.B]\ndirection = 'bad'\n[env.A]\ndirection = 'worse'\n",
       "unknown variant `bad`, expected `inject` or `read`"},
      // A wrong value is reported before a missing key.
      {"[adapter]\nname = 'x'\nkind = 1\n",
       "invalid type: integer `1`, expected a string or table for enum AdapterKind"},
      // Every present key is decoded before a missing adapter is noticed.
      {"[session.self]\ncwd = 'x'\n", "missing field `command`"},
      // Of several missing keys, the first in declaration order.
      {"[adapter]\nmin_qev_core_version = '0'\n", "missing field `name`"},
      // Inline tables keep their order too.
      {"adapter = { version = 1, name = 2 }\n", "invalid type: integer `1`, expected a string"},
      // A table first named through a dotted header counts from there.
      {"[hooks.z]\nfires = 1\n[adapter]\nname = 2\n",
       "invalid type: integer `1`, expected a string"},
  };
  // The two integers or the two bad variants in a case differ on purpose, so equal messages cannot
  // hide a wrong order.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text).message, c.message) << c.text;
}

// Parsing has two stages, decoding the text into a manifest and then checking the values for
// sense. The second needs a complete manifest, so a failure in the first ends the parse.
TEST(ManifestDecodeErrors, ValidationNeverRunsAfterADecodingError) {
  // Broken both ways: kind "Shell" fails to decode, so the blank name is
  // never looked at.
  auto manifest = Manifest::parse(
      "[adapter]\nname = ' '\nkind = 'Shell'\nversion = '1'\n"
      "min_qev_core_version = '0'\n");
  // Must hold before error() is called on the next line.
  ASSERT_FALSE(manifest);
  // The blank name would give a Validation error if the checks ran; the Parse variant shows that
  // decoding stopped first.
  EXPECT_TRUE(std::holds_alternative<ManifestError::Parse>(manifest.error().value));
}

// The debug form is the variant's name with its text in quotes and parentheses. It tells apart
// errors of different variants even when their texts are alike.
TEST(ManifestErrorText, DebugFormNamesTheVariant) {
  EXPECT_EQ(
      (ManifestError{ManifestError::Validation{"adapter.name must not be empty"}}.debug_string()),
      "Validation(\"adapter.name must not be empty\")");
  // Only the profile's name is shown here, without a sentence around it.
  EXPECT_EQ((ManifestError{ManifestError::UnknownProfile{"fast"}}.debug_string()),
            "UnknownProfile(\"fast\")");
  // The inner parse error is written with its own to_string(), so its position ends up inside the
  // quotes.
  EXPECT_EQ((ManifestError{ManifestError::Parse{ParseError{"missing field `name`", 1, 1}}}
                 .debug_string()),
            "Parse(\"missing field `name` at line 1, column 1\")");
  EXPECT_EQ((ParseError{"x", 0, 0}.to_string()), "x");
}

}  // namespace
}  // namespace qev::manifest
