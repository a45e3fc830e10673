// qev-scenarios: runs the end-to-end scenarios against brokers bound inside
// this process.
#include <iostream>
#include <string_view>
#include <vector>

#include "scenarios/scenario_runner.h"
#include "scenarios/scenarios.h"
#include "scenarios/stand_ins.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Never silently: the scenarios then drive another program than they name.
  if (auto stand_in = qev::scenarios::line_filter_stand_in()) {
    std::cerr << "qev-scenarios: " << qev::scenarios::kLineFilterVariable << ": " << *stand_in
              << " stands in for the system's line filter\n";
  }
  int status = qev::scenarios::run_scenarios(qev::scenarios::scenario_table(), args, std::cout,
                                            std::cerr);
  // Brokers' detached threads and the sessions they host outlive the
  // scenarios by design; end at once rather than wait for them.
  qev::scenarios::exit_now(status);
}
