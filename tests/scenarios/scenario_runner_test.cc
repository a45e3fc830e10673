/*
 * Runs small tables of scenarios that pass, throw or block through run_scenarios, and checks the
 * returned status and the text written to the two streams. The status is 0 when no scenario
 * failed, 101 when one did and 2 when the command line was refused. Tests that read the run
 * counter reset it first, because it is shared by the whole process.
 */
#include "scenarios/scenario_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qev::scenarios {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Atomic because scenarios may run on several threads at once.
std::atomic<int> g_alpha_runs{0};
void alpha() { ++g_alpha_runs; }
void beta_fails() { throw ScenarioFailure("bind broker: address in use"); }
// Not a ScenarioFailure, yet it must be reported as a failure with its what() text.
void gamma_throws_other() { throw std::runtime_error("unexpected"); }
// Its name contains "alpha", which tells a substring match from an exact one.
void alphabet() {}

// The order matters: the list and terse tests expect their output in it.
const Scenario kTable[] = {
    {"alpha", __FILE__, __LINE__, alpha},
    {"beta_fails", __FILE__, __LINE__, beta_fails},
    {"gamma_throws_other", __FILE__, __LINE__, gamma_throws_other},
    {"alphabet", __FILE__, __LINE__, alphabet},
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult run(std::vector<std::string_view> args) {
  std::ostringstream out, err;
  int status = run_scenarios(kTable, args, out, err);
  return {status, out.str(), err.str()};
}

TEST(ScenarioRunner, FailuresAreCountedAndTheOthersGoOn) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    g_alpha_runs = 0;
    RunResult r = run({"--test-threads", threads});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(g_alpha_runs, 1);
    EXPECT_THAT(r.out, HasSubstr("scenario alpha ... ok\n"));
    EXPECT_THAT(r.out, HasSubstr("scenario beta_fails ... FAILED\n"));
    EXPECT_THAT(r.out, HasSubstr("bind broker: address in use\n"));
    EXPECT_THAT(r.out, HasSubstr("---- gamma_throws_other ----\nunexpected\n"));
    EXPECT_TRUE(r.out.ends_with("\n2 passed, 2 failed\n")) << r.out;
  }
}

TEST(ScenarioRunner, FiltersBySubstringOrExactName) {
  // Several filters add up: "beta" and "alphabet" select one failing and one passing scenario,
  // hence 101. A filter that selects nothing still gives 0.
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string summary;
  } cases[] = {
      {{"alpha"}, 0, "2 passed, 0 failed\n"},
      {{"--exact", "alpha"}, 0, "1 passed, 0 failed\n"},
      {{"beta", "alphabet"}, 101, "1 passed, 1 failed\n"},
      {{"nothing-matches"}, 0, "0 passed, 0 failed\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.summary)) << r.out;
  }
}

TEST(ScenarioRunner, ListsWithoutRunning) {
  g_alpha_runs = 0;
  RunResult r = run({"--list", "alpha"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "alpha: scenario\nalphabet: scenario\n2 scenarios\n");
  EXPECT_EQ(g_alpha_runs, 0);
}

TEST(ScenarioRunner, TerseAndJsonFormats) {
  // With one thread the marks follow the table: pass, fail, fail, pass. The calls here also cover
  // both spellings of an option, with a space and with "=".
  RunResult terse = run({"--format", "terse", "--test-threads=1"});
  EXPECT_THAT(terse.out, HasSubstr(".FF.\n"));
  EXPECT_TRUE(terse.out.ends_with("2 passed, 2 failed\n"));

  RunResult json = run({"--format=json", "--exact", "beta_fails"});
  EXPECT_EQ(json.status, 101);
  EXPECT_EQ(json.out,
            "{\"type\":\"suite\",\"event\":\"started\",\"count\":1}\n"
            "{\"type\":\"scenario\",\"name\":\"beta_fails\",\"event\":\"failed\","
            "\"message\":\"bind broker: address in use\"}\n"
            "{\"type\":\"suite\",\"event\":\"failed\",\"passed\":0,\"failed\":1}\n");
}

// A scenario that waits (up to a minute) until the test lets go of the runs
// started so far.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // runs started before this count are let go
  int started = 0;
} g_gate;
void stuck() {
  std::unique_lock lock(g_gate.mu);
  // Numbers the runs across both rounds of the test: the first takes 0 and goes on once released
  // is 1, while the second takes 1 and so still blocks at that value.
  int mine = g_gate.started++;
  g_gate.cv.wait_for(lock, std::chrono::minutes(1), [&] { return g_gate.released > mine; });
}

TEST(ScenarioRunner, AScenarioPastTheTimeLimitFailsAndTheRunGoesOn) {
  const Scenario table[] = {
      {"stuck", __FILE__, __LINE__, stuck},
      {"alpha", __FILE__, __LINE__, alpha},
  };
  // With a single thread, alpha can run only if the runner moves on from the scenario that is
  // still blocked.
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    g_alpha_runs = 0;
    std::ostringstream out, err;
    std::vector<std::string_view> args = {"--time-limit", "1", "--test-threads", threads};
    int status = run_scenarios(table, args, out, err);
    {
      // The run that timed out is still waiting in stuck(), so it is let go here instead of
      // lingering for the full minute. The count changes under the mutex so that the waiter cannot
      // miss it between its check and its sleep.
      std::lock_guard lock(g_gate.mu);
      g_gate.released = g_gate.started;
    }
    g_gate.cv.notify_all();
    EXPECT_EQ(status, 101);
    EXPECT_EQ(g_alpha_runs, 1);
    EXPECT_THAT(out.str(), HasSubstr("scenario stuck ... FAILED\n"));
    EXPECT_THAT(out.str(), HasSubstr("---- stuck ----\nscenario still running after 1 s"));
    EXPECT_TRUE(out.str().ends_with("\n1 passed, 1 failed\n")) << out.str();
  }
}

TEST(ScenarioRunner, BadCommandLinesAreRefusedWithUsage) {
  // Only the first element spells out its type; the nested braces after it deduce nothing and take
  // the same type.
  for (std::vector<std::string_view> args :
       {std::vector<std::string_view>{"--test-threads", "0"}, {"--test-threads", "x"},
        {"--test-threads"}, {"--format", "xml"}, {"--bogus"}, {"--time-limit", "0"},
        {"--time-limit=soon"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("error: "));
    EXPECT_THAT(r.err, HasSubstr("Usage: qev-scenarios"));
    // A refusal must come before the run is announced.
    EXPECT_THAT(r.out, Not(HasSubstr("running")));
  }
  // Asking for help is no error: the text goes to out, whereas a refusal writes its usage to err.
  RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--test-threads N"));
  EXPECT_THAT(help.out, HasSubstr("--time-limit SECS"));
}

}  // namespace
}  // namespace qev::scenarios
