// prepare_harness_spawn: the role it picks, what it expands, and each
// failure text.

#include "manifest/harness_spawn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace qev::manifest {
namespace {

using testing::kPosixScenarioManifest;
using testing::kScenarioManifest;
using testing::parse_ok;

using Words = std::vector<std::string>;

// A Manifest and the caller's endpoint id, adapter name, session id and resume flag go into
// prepare_harness_spawn, and the tests compare the resulting plan or its exact error text. A
// successful plan takes its words from the chosen role's command and its environment from injected
// variables, with placeholders replaced in both. Some manifests are parsed from text, while others
// are built directly so that they can hold combinations chosen for one rule. No test starts a
// process.
TEST(HarnessSpawn, ScenarioManifests) {
  auto plan = prepare_harness_spawn("wall-b", "mock", "sid-1", parse_ok(kScenarioManifest), false);
  ASSERT_TRUE(plan) << plan.error();
  // The quoted part of the command becomes one argument without its quotes. %QEV_ENDPOINT_ID% is
  // left for cmd to expand from the environment set here; only names in braces are replaced in the
  // plan.
  EXPECT_EQ(*plan, (HarnessSpawnPlan{
                       .argv = {"cmd", "/c", "echo EID=%QEV_ENDPOINT_ID%& findstr ."},
                       .env = {{"QEV_ENDPOINT_ID", "wall-b"}},
                       .translation_binary = std::nullopt,
                   }));

  plan = prepare_harness_spawn("wall-b", "mock", "sid-1", parse_ok(kPosixScenarioManifest), false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->argv,
            (Words{"/bin/sh", "-c", "echo EID=$QEV_ENDPOINT_ID; exec grep --line-buffered ."}));
  EXPECT_EQ(plan->env, (std::map<std::string, std::string>{{"QEV_ENDPOINT_ID", "wall-b"}}));
}

// Builds a manifest without the parser, leaving out any role passed as nullopt. Its adapter name
// differs from the "mock" given to prepare_harness_spawn, which reveals which of the two names is
// used.
Manifest harness(std::optional<std::string> self, std::optional<std::string> resume) {
  Manifest m;
  m.adapter = Adapter{.name = "manifest-name", .version = "1", .min_qev_core_version = "0"};
  if (self) m.session.self = SessionRole{.command = *self};
  if (resume) m.session.resume = SessionRole{.command = *resume};
  return m;
}

// Resuming prefers the resume role and falls back to self. The fallback does not run the other
// way: a fresh start with only a resume role fails.
TEST(HarnessSpawn, RoleChoice) {
  struct Case {
    std::optional<std::string> self;
    std::optional<std::string> resume;
    bool resuming;
    std::string expected;  // the program, or the failure text
  };
  const std::string no_role =
      "adapter 'mock' declares no [session.self] \u2014 nothing to bring up";
  const Case cases[] = {
      {"self", "resume", false, "self"},
      {"self", "resume", true, "resume"},
      {"self", std::nullopt, true, "self"},
      {std::nullopt, "resume", true, "resume"},
      {std::nullopt, "resume", false, no_role},
      {std::nullopt, std::nullopt, true, no_role},
      {std::nullopt, std::nullopt, false, no_role},
  };
  for (const Case& c : cases) {
    auto plan = prepare_harness_spawn("e", "mock", "s", harness(c.self, c.resume), c.resuming);
    // Folds success and failure into one string, so a single table covers both outcomes.
    const std::string got = plan ? plan->argv.at(0) : plan.error();
    EXPECT_EQ(got, c.expected) << c.self.value_or("-") << " " << c.resume.value_or("-") << " "
                               << c.resuming;
  }
  EXPECT_EQ(missing_role_error("mock"), no_role);
}

TEST(HarnessSpawn, Variables) {
  // {session_name} expands to the endpoint id, not the session id, so wall-b appears twice in the
  // words. {adapter_name} takes the caller's mock, not the manifest's own name.
  Manifest m = harness("run {id} {adapter_name} {session_id} {session_name}", std::nullopt);
  m.env["A"] = EnvVar{.direction = EnvDirection::kInject, .value = "{session_name}"};
  m.env["B"] = EnvVar{.direction = EnvDirection::kInject, .value = "{session_id}"};
  // A read variable is neither exported nor expanded, so its unknown placeholder does not cause a
  // failure.
  m.env["C"] = EnvVar{.direction = EnvDirection::kRead, .value = "{nope}"};
  m.env["D"] = EnvVar{.direction = EnvDirection::kRead};
  m.env["E"] = EnvVar{.direction = EnvDirection::kInject};  // invalid, but handled: left out
  m.message_idle_translation_binary = IdleTranslationBinary{" "};
  auto plan = prepare_harness_spawn("wall-b", "mock", "sid-1", m, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->argv, (Words{"run", "wall-b", "mock", "sid-1", "wall-b"}));
  EXPECT_EQ(plan->env, (std::map<std::string, std::string>{{"A", "wall-b"}, {"B", "sid-1"}}));
  EXPECT_EQ(plan->translation_binary, " ");  // copied as written
}

TEST(HarnessSpawn, Failures) {
  struct Case {
    Manifest manifest;
    std::string message;
  };
  // The self role is usable, so the adapter kind is the only cause of failure.
  Manifest shell = harness("run", std::nullopt);
  shell.adapter.kind = AdapterKind::kShell;
  // Whitespace alone yields no words, so it gives the same error as an empty command.
  Manifest blank = harness(" \t ", std::nullopt);
  Manifest bad_command = harness("run {nope}", std::nullopt);
  // Both the command and this variable hold unknown keys. The expected error names {nope}, which
  // shows that the command is expanded before the environment.
  bad_command.env["A"] = EnvVar{.direction = EnvDirection::kInject, .value = "{bad}"};
  Manifest bad_env = harness("run {id}", std::nullopt);
  bad_env.env["Z"] = EnvVar{.direction = EnvDirection::kInject, .value = "{later}"};
  // Z is added first, but the error is about A, because variables are visited in name order. The
  // unclosed brace is reported as the key {first}, followed by the text as written.
  bad_env.env["A"] = EnvVar{.direction = EnvDirection::kInject, .value = "x {first"};
  const Case cases[] = {
      {shell,
       "adapter 'mock' is kind=Shell, not a harness \u2014 `qev endpoint run` brings up harness "
       "endpoints"},
      {blank, "empty session command"},
      {harness("", std::nullopt), "empty session command"},
      {bad_command, "no value for substitution key {nope} in command: run {nope}"},
      {bad_env, "no value for substitution key {first} in command: x {first"},
  };
  for (const Case& c : cases) {
    auto plan = prepare_harness_spawn("wall-b", "mock", "sid-1", c.manifest, false);
    ASSERT_FALSE(plan) << c.message;
    EXPECT_EQ(plan.error(), c.message);
  }
}

// The parser accepts a session role beside a shell section, so the refusal has to come from
// prepare_harness_spawn. With resume requested, the self role would otherwise serve as the
// fallback. The message quotes the caller's given-name rather than the manifest's sh.
TEST(HarnessSpawn, ShellAdapterFailsEvenWithASelfRole) {
  const Manifest m = parse_ok(
      "[adapter]\nname = 'sh'\nkind = 'shell'\nversion = '1'\nmin_qev_core_version = '0'\n"
      "[shell]\nspawn = 'sh'\n[session.self]\ncommand = 'run'\n");
  auto plan = prepare_harness_spawn("e", "given-name", "s", m, true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(),
            "adapter 'given-name' is kind=Shell, not a harness \u2014 `qev endpoint run` brings "
            "up harness endpoints");
}

}  // namespace
}  // namespace qev::manifest
