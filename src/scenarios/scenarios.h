// The eight end-to-end scenarios and the table the executable runs.
#pragma once

#include <span>

#include "scenarios/scenario_runner.h"

namespace qev::scenarios {

void ack_false_input_suppresses_applied_frame();
void broker_hosts_pty_child_streams_output_and_accepts_input();
void controller_writer_reorder_consumer_view_stays_monotonic_and_session_live();
void dead_session_subscribe_does_not_hang();
void endpoint_keyed_inject_reaches_hosted_pty();
void exactly_once_preserved_on_no_ack_path();
void spawn_env_reaches_child();
void wall_b_endpoint_run_env_then_send_reaches_pty();

// All eight, in order of their names.
std::span<const scenarios::Scenario> scenario_table();

}  // namespace qev::scenarios
