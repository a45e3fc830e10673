// A small runner for a static table of named scenario functions: name
// filters, worker threads, one result line per scenario and a summary.
#pragma once

#include <chrono>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qev::scenarios {

struct Scenario {
  std::string_view name;
  std::string_view file;  // where the scenario function is defined
  int line = 0;
  void (*run)() = nullptr;  // stops with an exception to fail
};

// What a scenario throws when one of its checks fails.
class ScenarioFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the runner waits for one scenario before it fails it and goes on.
inline constexpr std::chrono::seconds kDefaultScenarioTimeLimit{60};

// Runs the scenarios the command line selects and prints their results to
// `out` (usage errors go to `err`). Returns the process exit status: 0 when
// every selected scenario passed, 101 when any failed, 2 for a bad command
// line. Options: [FILTER...] (substring of the name; with --exact the whole
// name), --exact, --test-threads N, --format pretty|terse|json,
// --time-limit SECS, --list, --help. Each scenario runs on a thread of its
// own; one still running after the time limit fails ("scenario still
// running after ...") and the others go on.
int run_scenarios(std::span<const Scenario> scenarios, std::span<const std::string_view> args,
                  std::ostream& out, std::ostream& err);

// Flushes the standard streams and ends the process at once: a scenario
// past its time limit is left running on its thread, and nothing waits
// for it.
[[noreturn]] void exit_now(int status);

}  // namespace qev::scenarios
