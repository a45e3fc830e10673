// Decoding manifests that are well formed: defaults, every record in its
// table and array forms, enumeration forms, maps, lists and free tables.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_util.h"

namespace qev::manifest {
namespace {

using testing::kAdapter;
using testing::kScenarioManifest;
using testing::parse_ok;
using testing::with_adapter;
using testing::with_adapter_keys;
using testing::with_shell_adapter;

// Manifest text goes through the parser and comes back as a Manifest, which is checked field by
// field or against another Manifest. Where a record has several spellings, each document is parsed
// separately and the results are compared as whole values, so a stray or lost field shows up even
// if no assertion names it. The tests share no mutable state and need no order among themselves.
// Most inputs are fragments joined to a small adapter section by the test helpers, so a fragment
// starts with its own table header or a key that is valid where the helper leaves off.
TEST(ManifestDecode, ScenarioManifest) {
  const Manifest m = parse_ok(kScenarioManifest);
  Manifest expected;
  // Only fields that differ from the defaults are set here. The final comparison covers the whole
  // Manifest, so a field the parser fills in unexpectedly fails the test too.
  expected.adapter = Adapter{
      .name = "mock", .kind = AdapterKind::kHarness, .version = "1", .min_qev_core_version = "0"};
  expected.session.self =
      SessionRole{.command = "cmd /c \"echo EID=%QEV_ENDPOINT_ID%& findstr .\""};
  // The placeholder stays as written after decoding. It is replaced with the endpoint id later,
  // when prepare_harness_spawn builds the environment.
  expected.env["QEV_ENDPOINT_ID"] = EnvVar{.direction = EnvDirection::kInject, .value = "{id}"};
  EXPECT_EQ(m, expected);
}

// Pins the actual default values, which the whole-value comparisons elsewhere rely on without
// naming. Session is a plain member, so it is compared with an empty Session, while the optional
// records must be absent altogether.
TEST(ManifestDecode, SmallestManifestTakesEveryDefault) {
  const Manifest m = parse_ok(kAdapter);
  EXPECT_EQ(m.adapter.kind, AdapterKind::kHarness);
  EXPECT_TRUE(m.adapter.hostable_types.empty());
  EXPECT_FALSE(m.adapter.shortcut_basename);
  EXPECT_EQ(m.session, Session{});
  EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty());
  EXPECT_TRUE(m.hints.empty());
  EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary ||
               m.identity || m.update || m.shell);
}

// Unknown content is skipped without looking at its type: the integer command under
// session.unknown_role would be wrong for a real role, yet it causes no error. The input mixes
// unknown tables, arrays of tables and nested keys with known ones, to show that skipping does not
// disturb the neighbours.
TEST(ManifestDecode, UnknownKeysAreSkippedAtEveryLevel) {
  const Manifest m = parse_ok(
      "description = 'top'\n"
      "[extra]\nanything = [1, 'two', { three = 3 }]\n"
      "[[more]]\nx = 1\n"
      "[adapter]\nname = 'mock'\nversion = '1'\nmin_qev_core_version = '0'\n"
      "Kind = 'shell'\ndescription = 'x'\n"
      "[adapter.nested]\ndeep = { deeper = true }\n"
      "[session.self]\n\"command\" = 'run'\n[session.self.extra]\nz = 1\n"
      "[session.unknown_role]\ncommand = 5\n"
      "[message_idle_translation_binary]\npath = '/bin/t'\n"
      "[update]\navenue = 'delegated'\ncommand = 'up'\nmirror = 'm'\n");
  // Key names are case sensitive. The input says Kind = 'shell', which is an unknown key, so the
  // kind keeps its default.
  EXPECT_EQ(m.adapter.kind, AdapterKind::kHarness);
  ASSERT_TRUE(m.session.self);
  // A quoted TOML key is the same key as the bare one, so "command" in quotes still sets the
  // field.
  EXPECT_EQ(m.session.self->command, "run");
  // The recognised key is spelled with hyphens, message-idle-translation-binary. The underscore
  // spelling matches the C++ member but is unknown to the decoder, so the record stays absent even
  // though its path looks usable.
  EXPECT_FALSE(m.message_idle_translation_binary);
  ASSERT_TRUE(m.update);
  EXPECT_EQ(m.update->command, "up");
}

// The names are declared out of order to show that iteration follows byte comparison, not document
// order. Upper case sorts before lower case, a prefix before its extensions, and the empty name,
// which is accepted, before everything. AB precedes ALPHA because B is less than L.
TEST(ManifestDecode, MapsAreOrderedByNameBytes) {
  const Manifest m = parse_ok(with_adapter(
      "[env.ZED]\ndirection = 'read'\n[env.alpha]\ndirection = 'read'\n"
      "[env.ALPHA]\ndirection = 'read'\n[env.AB]\ndirection = 'read'\n[env.A]\ndirection = 'read'\n"
      "[env.\"\"]\ndirection = 'read'\n"));
  std::string order;
  // The brackets keep the empty name visible: it contributes "[]" where a plain separator could be
  // overlooked.
  for (const auto& [name, var] : m.env) order += "[" + name + "]";
  EXPECT_EQ(order, "[][A][AB][ALPHA][ZED][alpha]");
  EXPECT_FALSE(m.env.at("ZED").value);
  EXPECT_FALSE(m.env.at("ZED").channel);
}

// Hints are a list, so their order carries over. The first text sorts after the second, which
// means sorting by text would swap them and fail the test.
TEST(ManifestDecode, HintsKeepDocumentOrder) {
  const Manifest m =
      parse_ok(with_adapter("[[hints]]\ntext = 'second-by-name'\n[[hints]]\ntext = 'a'\nkeywords = "
                            "['k']\nregex = true\n"));
  ASSERT_EQ(m.hints.size(), 2u);
  // Only text was given for this entry, so keywords and regex show their defaults.
  EXPECT_EQ(m.hints[0], (Hint{.keywords = {}, .text = "second-by-name", .regex = false}));
  EXPECT_EQ(m.hints[1], (Hint{.keywords = {"k"}, .text = "a", .regex = true}));
  // An empty inline array is accepted in place of the [[hints]] headers and gives no entries.
  EXPECT_TRUE(parse_ok(with_adapter("hints = []\n")).hints.empty());
}

// Profiles and strings have no fixed schema, so values keep their TOML types: an integer stays
// distinct from a float, and dates, times, arrays and nested tables survive. Despite its name, the
// strings table accepts values that are not strings.
TEST(ManifestDecode, FreeTablesKeepEveryValue) {
  const Manifest m = parse_ok(
      with_adapter("[profiles.fast]\nx = 1\ny = [1.5, 'two']\nwhen = 1979-05-27T07:32:00-08:00\n"
                   "[strings]\nb = 'text'\na = 3\nc = { z = false, y = 07:32:00 }\n"));
  // The offset is held in minutes, with its sign: -08:00 becomes -8 * 60 = -480.
  const TomlValue::Table fast{
      {"x", TomlValue{std::int64_t{1}}},
      {"y", TomlValue{TomlValue::Array{TomlValue{1.5}, TomlValue{std::string("two")}}}},
      {"when",
       TomlValue{TomlDateTime{TomlDate{1979, 5, 27}, TomlTime{7, 32, 0, 0}, std::int16_t{-480}}}},
  };
  EXPECT_EQ(m.profiles.at("fast"), TomlValue{fast});
  EXPECT_EQ(m.strings.at("a"), TomlValue{std::int64_t{3}});
  EXPECT_EQ(m.strings.at("b"), TomlValue{std::string("text")});
  // A bare time has neither date nor offset, so both of those parts are left empty. The document
  // writes z before y while this table lists y first, so equality must not depend on the written
  // order.
  const TomlValue::Table c{{"y", TomlValue{TomlDateTime{{}, TomlTime{7, 32, 0, 0}, {}}}},
                           {"z", TomlValue{false}}};
  EXPECT_EQ(m.strings.at("c"), TomlValue{c});
}

TEST(ManifestDecode, ShellSectionDefaults) {
  const Manifest m = parse_ok(with_shell_adapter("[shell]\nspawn = 'sh'\n"));
  ASSERT_TRUE(m.shell);
  // This comparison takes its defaults from the Shell struct itself, so it would still pass if one
  // of those defaults were changed. The assertions below name the values and catch that.
  EXPECT_EQ(*m.shell, Shell{.spawn = "sh"});
  EXPECT_EQ(m.shell->require_approval, ShellApproval::kNone);
  EXPECT_EQ(m.shell->over_cap, OverCap::kReject);
  // Absent is a different state from Broadcast::kNone, which a document gets by writing broadcast
  // = 'none'.
  EXPECT_FALSE(m.shell->broadcast);
  EXPECT_FALSE(m.shell->max_instances_per_owner);
  EXPECT_EQ(m.shell->tunnel, Tunnel{});
}

// Uses the upper ends of the ranges: 4294967295 is 2^32 - 1, and 9223372036854775807 is 2^63 - 1,
// the largest value a signed 64-bit TOML integer can hold. A narrower or signed 32-bit conversion
// on the way would change them.
TEST(ManifestDecode, ShellValues) {
  const Manifest m = parse_ok(with_shell_adapter(
      "[shell]\nspawn = 'sh'\nbroadcast = 'none'\nmax_instances_per_owner = 4294967295\n"
      "close_timeout_ms = 9223372036854775807\n"
      "[shell.capabilities.zeta]\n[shell.capabilities.Alpha]\nargs = ['-x']\n"
      "[shell.capabilities.alpha]\nrequire_approval = 'always'\nclass_key = 'k'\n"
      "[shell.sensory]\ntypes = []\n"));
  ASSERT_TRUE(m.shell);
  EXPECT_EQ(m.shell->broadcast, Broadcast::kNone);
  EXPECT_EQ(m.shell->max_instances_per_owner, 4294967295u);
  EXPECT_EQ(m.shell->close_timeout_ms, 9223372036854775807u);
  std::string order;
  for (const auto& [name, cap] : m.shell->capabilities) order += name + " ";
  // Written as zeta, Alpha, alpha, but iterated in byte order. Names that differ only in case are
  // separate capabilities.
  EXPECT_EQ(order, "Alpha alpha zeta ");
  // A bare header with no keys still creates the entry, with every field at its default.
  EXPECT_EQ(m.shell->capabilities.at("zeta"), ShellCapability{});
  EXPECT_EQ(m.shell->capabilities.at("alpha").require_approval, ShellApproval::kAlways);
  EXPECT_EQ(parse_ok(with_shell_adapter("[shell]\nspawn = 'x'\nbroadcast = 'same-node'\n"))
                .shell->broadcast,
            Broadcast::kSameNode);
}

// The digest gives only extractor, source and window_turns. The two remaining settings must come
// back absent, so that later code can tell "not set" from an explicit value.
TEST(ManifestDecode, OptionalValuesStayAbsent) {
  const Manifest m =
      parse_ok(with_adapter("[history]\nstrategy = 'native'\n"
                            "[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 2\n"));
  EXPECT_FALSE(m.digest->arg_truncation);
  EXPECT_FALSE(m.digest->sprint_collapse);  // absent, not false
}

// Each record written in its array form decodes like its table form.
struct FormPair {
  // The complete document text, also printed when the two forms disagree.
  std::string array_form;
  std::string table_form;
};

// Array elements fill a record's keys by position. For digest, ['ex', 'src', 3, 4, true] sets
// extractor, source, window_turns = 3, arg_truncation = 4 and sprint_collapse = true. Elements
// left off the end take their defaults, and surplus ones such as 'ignored' are skipped. Records
// nest the same way: the third element of session = ['a', 'b', ['c']] is the self role, whose
// first element is its command. Adding a key anywhere but at the end of a record would shift the
// meaning of existing arrays.
TEST(ManifestDecode, ArrayFormMatchesTableForm) {
  // The second adapter pair appends bare keys to kAdapter, so that constant has to end inside its
  // [adapter] table. In the long shell array, [['s']] is a record whose first key, types, is the
  // list ['s'], which explains the double brackets.
  const FormPair cases[] = {
      FormPair{"adapter = ['mock', 'harness', '1', '0', ['t'], 'sc', ['b'], 'ignored']\n",
               "[adapter]\nname = 'mock'\nversion = '1'\nmin_qev_core_version = '0'\n"
               "hostable_types = ['t']\nshortcut_basename = 'sc'\nhost_binaries = ['b']\n"},
      FormPair{"adapter = ['mock', 'harness', '1', '0', [], 'sc']\n",
               std::string(kAdapter) + "x = 1\nshortcut_basename = 'sc'\n"},
      FormPair{with_adapter("hooks.h = ['fired', ['a'], true]\n"),
               with_adapter("[hooks.h]\nfires = 'fired'\nreads = ['a']\ncan_inject = true\n")},
      FormPair{with_adapter("session = ['a', 'b', ['c']]\n"),
               with_adapter("[session]\ncommune_dir = 'a'\nsignoff_dir = 'b'\n"
                            "[session.self]\ncommand = 'c'\n")},
      FormPair{with_adapter("session.self = ['run', '/tmp', 'G', true, ['X'], ['k'], 'extra']\n"),
               with_adapter("[session.self]\ncommand = 'run'\ncwd = '/tmp'\n"
                            "recursion_guard_env = 'G'\ndetach = true\nenv_remove = ['X']\n"
                            "keys = ['k']\n")},
      FormPair{with_adapter("session.resume = ['run']\n"),
               with_adapter("[session.resume]\ncommand = 'run'\n")},
      FormPair{with_adapter("env.X = ['read', 'v', 'ch']\n"),
               with_adapter("[env.X]\ndirection = 'read'\nvalue = 'v'\nchannel = 'ch'\n")},
      FormPair{with_adapter("history = ['native']\n"),
               with_adapter("[history]\nstrategy = 'native'\n")},
      FormPair{with_adapter("history = ['locate_normalize', 'f', 'l', 'n', 'x']\n"),
               with_adapter("[history]\nstrategy = 'locate_normalize'\nfetcher = 'f'\n"
                            "locate_template = 'l'\nnormalize_command = 'n'\n")},
      FormPair{with_adapter("digest = ['ex', 'src', 3, 4, true]\n"),
               with_adapter("[digest]\nextractor = 'ex'\nsource = 'src'\nwindow_turns = 3\n"
                            "arg_truncation = 4\nsprint_collapse = true\n")},
      FormPair{with_adapter("inject = [['pty'], ['http', 'hook']]\n"),
               with_adapter("[inject]\nactivity = ['pty']\nidle = ['http', 'hook']\n")},
      FormPair{with_adapter("message-idle-translation-binary = ['/bin/t']\n"),
               with_adapter("[message-idle-translation-binary]\npath = '/bin/t'\n")},
      FormPair{with_adapter("identity = ['uuid_inject', 'p', 'ignored']\n"),
               with_adapter("[identity]\nsession_id_source = 'uuid_inject'\n"
                            "parent_ancestor_name = 'p'\n")},
      FormPair{with_adapter("identity = ['uuid_inject']\n"),
               with_adapter("[identity]\nsession_id_source = 'uuid_inject'\n")},
      FormPair{with_adapter("update = ['gh_release', 'c', 'r', 'p', 'a', 'k', true, true, 'u']\n"),
               with_adapter("[update]\navenue = 'gh_release'\ncommand = 'c'\nrepo = 'r'\n"
                            "path_regex = 'p'\nasset = 'a'\nsigning_key = 'k'\n"
                            "self_verifies = true\nversion_check = true\nuninstall = 'u'\n")},
      FormPair{with_adapter("hints = [[['deploy', 'release'], 'ship it', true]]\n"),
               with_adapter("[[hints]]\nkeywords = ['deploy', 'release']\ntext = 'ship it'\n"
                            "regex = true\n")},
      FormPair{with_shell_adapter(
                   "shell = ['sp', true, 'same-node', 'stdin', 'pc', 5, true, 'wake', true, "
                   "'always', 3, 'approve', { c = [['a'], 'remembered', 'k'] }, [['s']], "
                   "[['d']], [true, 'quic'], 'ignored']\n"),
               with_shell_adapter(
                   "[shell]\nspawn = 'sp'\nephemeral = true\nbroadcast = 'same-node'\n"
                   "command_receipt = 'stdin'\npre_close = 'pc'\nclose_timeout_ms = 5\n"
                   "persistent = true\nwake_command = 'wake'\ncan_shutdown = true\n"
                   "require_approval = 'always'\nmax_instances_per_owner = 3\n"
                   "over_cap = 'approve'\n"
                   "[shell.capabilities.c]\nargs = ['a']\nrequire_approval = 'remembered'\n"
                   "class_key = 'k'\n[shell.sensory]\ntypes = ['s']\n[shell.drive]\n"
                   "types = ['d']\n[shell.tunnel]\nenable = true\nprotocol = 'quic'\n")},
      FormPair{with_shell_adapter("shell = ['sp']\n"),
               with_shell_adapter("[shell]\nspawn = 'sp'\n")},
      // Records without a required key accept an empty array.
      FormPair{with_shell_adapter("[shell]\nspawn = 'sp'\ncapabilities.c = []\nsensory = []\n"
                                  "drive = []\ntunnel = []\n"),
               with_shell_adapter("[shell]\nspawn = 'sp'\n[shell.capabilities.c]\n")},
      FormPair{with_adapter("inject = []\n"), with_adapter("[inject]\n")}};
  for (const FormPair& c : cases) {
    const Manifest from_array = parse_ok(c.array_form);
    EXPECT_EQ(from_array, parse_ok(c.table_form)) << c.array_form;
    // Equality alone would also hold if both forms were skipped as unknown keys. Requiring a
    // difference from the bare adapter shows that the record was really decoded. Even inject = []
    // passes, because a present but empty Inject differs from an absent one.
    EXPECT_NE(from_array, parse_ok(kAdapter)) << "the pair must differ from the defaults";
  }
}

// Holds for records whose absence cannot be told from their default, such as session, drive and
// tunnel. It does not hold for inject, where an empty array makes the record present.
TEST(ManifestDecode, EmptyArrayOrTableOrAbsenceGiveTheSameRecord) {
  const Manifest absent = parse_ok(with_adapter("session = []\n"));
  EXPECT_EQ(absent, parse_ok(kAdapter));
  EXPECT_EQ(absent, parse_ok(with_adapter("[session]\n")));
  // Ends inside the [shell] table, so an appended bare key such as drive = [] belongs to shell,
  // while the header forms spell out the full path.
  const std::string shell = "[shell]\nspawn = 'sp'\n";
  const Manifest plain = parse_ok(with_shell_adapter(shell));
  EXPECT_EQ(plain, parse_ok(with_shell_adapter(shell + "drive = []\n")));
  EXPECT_EQ(plain, parse_ok(with_shell_adapter(shell + "[shell.drive]\n")));
  EXPECT_EQ(plain, parse_ok(with_shell_adapter(shell + "[shell.tunnel]\n")));
}

// Such a value is not rejected for its type. Its single key is skipped like other unknown keys,
// leaving an empty record: fine for inject and session, which require nothing.
TEST(ManifestDecode, DateTimeWhereARecordStandsIsATableOfOneUnknownKey) {
  EXPECT_EQ(parse_ok(with_adapter("inject = 1979-05-27\n")).inject, Inject{});
  EXPECT_EQ(parse_ok(with_adapter("session = 07:32:00\n")).session, Session{});
  // Identity has a required key, so the same treatment ends in a missing-field error rather than a
  // complaint about a date.
  EXPECT_EQ(testing::parse_error(with_adapter("identity = 1979-05-27\n")).message,
            "missing field `session_id_source`");
}

// An enumeration value may be a string or a table whose one key is the name and whose content is
// an empty table or array. A header such as [adapter.kind.shell] builds that same table.
TEST(ManifestDecode, EnumerationForms) {
  struct Case {
    std::string text;
    AdapterKind kind;
  };
  // These keys carry no header and must land in [adapter]. In the fourth case they therefore come
  // before [adapter.kind.shell]; after it they would belong to that table instead.
  const std::string rest = "name = 'sh'\nversion = '1'\nmin_qev_core_version = '0'\n";
  const std::string shell = "[shell]\nspawn = 's'\n";
  const Case cases[] = {
      {"[adapter]\nkind = 'shell'\n" + rest + shell, AdapterKind::kShell},
      {"[adapter]\nkind = { shell = {} }\n" + rest + shell, AdapterKind::kShell},
      {"[adapter]\nkind = { shell = [] }\n" + rest + shell, AdapterKind::kShell},
      {"[adapter]\n" + rest + "[adapter.kind.shell]\n" + shell, AdapterKind::kShell},
      {"[adapter]\nkind = { harness = {} }\n" + rest, AdapterKind::kHarness},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).adapter.kind, c.kind) << c.text;

  // Both forms may be mixed within one list.
  const Manifest m = parse_ok(with_adapter("[inject]\nactivity = ['pty', { http = {} }]\n"));
  EXPECT_EQ(m.inject->activity, (std::vector{InjectMethod::kPty, InjectMethod::kHttp}));
}

// Decodes names from text first, then checks the opposite direction through spelling(). Word
// separators are not uniform: locate_normalize has an underscore but same-node has a hyphen, so
// the text cannot be derived from the enumerator by one rule.
TEST(ManifestDecode, EveryEnumerationSpelling) {
  const Manifest m = parse_ok(with_adapter(
      "[env.A]\ndirection = 'inject'\nvalue = 'v'\n[env.B]\ndirection = 'read'\n"
      "[history]\nstrategy = 'locate_normalize'\nlocate_template = 'l'\nnormalize_command = 'n'\n"
      "[inject]\nactivity = ['pty', 'hook', 'relay', 'http']\n"
      "[identity]\nsession_id_source = 'uuid_inject'\n"
      "[update]\navenue = 'file_pull'\nrepo = 'r'\nsigning_key = 'k'\n"));
  EXPECT_EQ(m.env.at("A").direction, EnvDirection::kInject);
  EXPECT_EQ(m.env.at("B").direction, EnvDirection::kRead);
  EXPECT_EQ(m.history->strategy, HistoryStrategy::kLocateNormalize);
  EXPECT_EQ(m.inject->activity, (std::vector{InjectMethod::kPty, InjectMethod::kHook,
                                             InjectMethod::kRelay, InjectMethod::kHttp}));
  EXPECT_EQ(m.identity->session_id_source, SessionIdSource::kUuidInject);
  EXPECT_EQ(m.update->avenue, UpdateAvenue::kFilePull);
  EXPECT_EQ(spelling(Broadcast::kSameNode), "same-node");
  EXPECT_EQ(spelling(CommandReceipt::kStdin), "stdin");
  EXPECT_EQ(spelling(OverCap::kApprove), "approve");
  // The debug name is capitalised, unlike the 'shell' accepted in manifests. The harness spawn
  // failure text shows this form as kind=Shell.
  EXPECT_EQ(debug_name(AdapterKind::kShell), "Shell");
}

}  // namespace
}  // namespace qev::manifest
