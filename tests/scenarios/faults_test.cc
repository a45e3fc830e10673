// The scenarios against brokers broken on purpose: each fault they exist to
// catch makes the matching scenario fail with its message, and no scenario
// hangs on any of them (each ends within its watchdog, well before the
// runner's last-resort limit, and the summary is printed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenarios/fixtures.h"
#include "scenarios/scenarios.h"
#include "wire/json.h"

namespace qev::scenarios {
namespace {

using ::testing::HasSubstr;

// Long enough for a sound exchange on a loaded machine, short enough that a
// scenario waiting in vain ends soon.
constexpr auto kTestWatchdog = std::chrono::seconds(10);
// The runner's limit: a scenario still running then ignored its watchdog.
constexpr std::string_view kTimeLimit = "60";

struct FaultCase {
  std::string name;
  bool broker::BrokerFaults::*flag;
  // The scenarios that must fail, with a part of each one's message.
  std::map<std::string, std::string> failures;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ScenarioFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  void TearDown() override { set_scenario_settings(ScenarioSettings{}); }
};

TEST_P(ScenarioFaults, TheMatchingScenarioFailsWithItsMessageAndNoneHangs) {
  const FaultCase& c = GetParam();
  ScenarioSettings settings;
  settings.faults.*c.flag = true;
  settings.watchdog = kTestWatchdog;
  set_scenario_settings(settings);

  std::ostringstream out, err;
  std::vector<std::string_view> args = {"--format", "json", "--time-limit", kTimeLimit};
  int status = scenarios::run_scenarios(scenario_table(), args, out, err);
  EXPECT_EQ(status, 101) << out.str();

  std::map<std::string, std::string> failed;  // name -> message
  bool summary = false;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    auto event = wire::Json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << line;
    if (event["type"] == "suite" && event["event"] != "started") summary = true;
    if (event["type"] == "scenario" && event["event"] == "failed") {
      failed[event["name"].get<std::string>()] = event["message"].get<std::string>();
    }
  }
  EXPECT_TRUE(summary) << out.str();
  for (const auto& [name, message] : failed) {
    EXPECT_THAT(message, ::testing::Not(HasSubstr("scenario still running after")))
        << name << " ignored its watchdog";
  }
  for (const auto& [name, part] : c.failures) {
    auto it = failed.find(name);
    ASSERT_NE(it, failed.end()) << name << " passed against a broker that " << c.name << "\n"
                                << out.str();
    EXPECT_THAT(it->second, HasSubstr(part)) << name;
  }
}

using Faults = broker::BrokerFaults;

INSTANTIATE_TEST_SUITE_P(
    Broken, ScenarioFaults,
    ::testing::Values(
        FaultCase{"skips sequence numbers",
                  &Faults::skip_sequence_numbers,
                  {{"controller_writer_reorder_consumer_view_stays_monotonic_and_session_live",
                    "must number its chunks 0, 1, 2, ... without a gap"}}},
        FaultCase{"loses exit",
                  &Faults::lose_exit,
                  {{"broker_hosts_pty_child_streams_output_and_accepts_input",
                    "exit event after kill"}}},
        FaultCase{"applies a repeated op id again",
                  &Faults::reapply_op_ids,
                  {{"exactly_once_preserved_on_no_ack_path",
                    "the replayed line must reach the PTY exactly once"}}},
        FaultCase{"loses endpoint input",
                  &Faults::lose_endpoint_input,
                  {{"endpoint_keyed_inject_reaches_hosted_pty",
                    "endpoint-keyed inject must round-trip through the PTY"},
                   {"wall_b_endpoint_run_env_then_send_reaches_pty",
                    "an inbound `qev send` EVENT must reach the qev-hosted PTY"}}},
        FaultCase{"drops the spawn environment",
                  &Faults::drop_spawn_env,
                  {{"spawn_env_reaches_child", "injected SpawnReq.env must reach the child"},
                   {"wall_b_endpoint_run_env_then_send_reaches_pty",
                    "the spawned harness must see QEV_ENDPOINT_ID=wall-b"}}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name;
      for (char ch : info.param.name) name += (ch == ' ') ? '_' : ch;
      return name;
    });

// A sound broker may put a new session into its map well after the
// program's first output reached the client ("spawned" comes after both): no
// scenario may address a session, or its endpoint, before "spawned".
class ScenarioTiming : public ::testing::Test {
 protected:
  void TearDown() override { set_scenario_settings(ScenarioSettings{}); }
};

TEST_F(ScenarioTiming, EveryScenarioPassesWhenSessionsEnterTheMapLate) {
  ScenarioSettings settings;
  settings.faults.late_session_insert = true;
  settings.watchdog = kTestWatchdog;
  set_scenario_settings(settings);
  std::ostringstream out, err;
  std::vector<std::string_view> args = {"--time-limit", kTimeLimit};
  int status = scenarios::run_scenarios(scenario_table(), args, out, err);
  EXPECT_EQ(status, 0) << out.str();
}

}  // namespace
}  // namespace qev::scenarios
