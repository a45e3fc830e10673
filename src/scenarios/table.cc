/*
 * Holds the fixed table that ties each scenario's name to its function and source path.
 */
#include "scenarios/scenarios.h"

namespace qev::scenarios {

// The name comes from the function's identifier, so the text that filters match follows a rename.
// The path is typed by hand, and the line stays 0.
#define QEV_SCENARIO(fn, file) \
  scenarios::Scenario { #fn, file, 0, fn }

std::span<const scenarios::Scenario> scenario_table() {
  // Static, so the returned span stays valid. A new scenario runs only once it has an entry here.
  static const scenarios::Scenario kTable[] = {
      QEV_SCENARIO(ack_false_input_suppresses_applied_frame, "src/scenarios/at_most_once.cc"),
      QEV_SCENARIO(broker_hosts_pty_child_streams_output_and_accepts_input,
                   "src/scenarios/lifecycle.cc"),
      QEV_SCENARIO(controller_writer_reorder_consumer_view_stays_monotonic_and_session_live,
                   "src/scenarios/resubscribe.cc"),
      QEV_SCENARIO(dead_session_subscribe_does_not_hang, "src/scenarios/lifecycle.cc"),
      QEV_SCENARIO(endpoint_keyed_inject_reaches_hosted_pty, "src/scenarios/endpoint_input.cc"),
      QEV_SCENARIO(exactly_once_preserved_on_no_ack_path, "src/scenarios/at_most_once.cc"),
      QEV_SCENARIO(spawn_env_reaches_child, "src/scenarios/lifecycle.cc"),
      QEV_SCENARIO(wall_b_endpoint_run_env_then_send_reaches_pty,
                   "src/scenarios/endpoint_input.cc"),
  };
  return kTable;
}

#undef QEV_SCENARIO

}  // namespace qev::scenarios
