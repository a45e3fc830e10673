// Input with an operation id: "applied" answers only acknowledged input,
// and one (session, op id) sent three times is applied exactly once. The
// client work runs on an exchange thread, waited for a little longer than
// its reads' watchdog, so that a broker that never answers fails the
// scenario instead of hanging it.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "scenarios/fixtures.h"
#include "scenarios/scenarios.h"
#include "scenarios/temp_dir.h"

namespace qev::scenarios {
namespace {

// Runs `exchange` on a detached thread and waits for its result a little
// longer than the watchdog of its reads; nothing when it ends without one or
// takes too long.
template <typename Result, typename Fn>
std::optional<Result> run_exchange(Fn exchange) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  std::thread([promise, exchange = std::move(exchange)]() mutable {
    try {
      promise->set_value(exchange());
    } catch (const std::exception& e) {
      fmt::print(stderr, "exchange thread: {}\n", e.what());
    }
  }).detach();
  auto limit = scenario_settings().watchdog + std::chrono::seconds(5);
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the thread ended without a result
  }
}

struct AckGateResult {
  std::optional<uint64_t> first_applied;
  bool noack_echoed = false;
  bool ack_echoed = false;
};

AckGateResult ack_gate_exchange(const std::string& name) {
  Client client = connect_and_hello(name);
  Bytes out;
  uint64_t session_id = spawn_and_wait(client, out);
  send_input(client, session_id, 100, "NOACK-LINE\r", false);
  send_input(client, session_id, 200, "ACK-LINE\r", true);

  AckGateResult r;
  for (int i = 0; i < 4000; ++i) {
    if (r.first_applied == 200u && r.noack_echoed && r.ack_echoed) break;
    auto frame = read_one(client);
    if (!frame) break;
    if (frame->kind == "applied") {
      auto applied = decode<wire::AppliedEvent>(*frame);
      if (!r.first_applied) r.first_applied = applied.op_id;
    } else if (frame->kind == "output") {
      collect_output(*frame, out);
      r.noack_echoed = contains_marker(out, "NOACK-LINE");
      r.ack_echoed = count_occurrences(out, "ACK-LINE") > count_occurrences(out, "NOACK-LINE");
    }
  }
  return r;
}

struct ExactlyOnceResult {
  uint64_t session_id = 0;
  uint64_t echo_count = 0;
  // How often a line sent once shows: its echo and the filter's copy.
  uint64_t sent_once_count = 0;
  std::string output;
};

ExactlyOnceResult exactly_once_exchange(const std::string& name) {
  Client client = connect_and_hello(name);
  Bytes out;
  uint64_t session_id = spawn_and_wait(client, out);
  for (int i = 0; i < 3; ++i) {
    send_input(client, session_id, 77, "ONCE-ONLY-LINE\r", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // A line sent once after the replays: once the filter has written it
  // back (its second showing, after the echo), every copy of the replayed
  // line that the program was given has come out before it.
  send_input(client, session_id, std::nullopt, "SENT-ONCE-LINE\r", false);
  for (int i = 0; i < 2000 && count_occurrences(out, "SENT-ONCE-LINE") < 2; ++i) {
    auto frame = read_one(client);
    if (!frame) break;
    if (frame->kind == "output") collect_output(*frame, out);
  }
  return {session_id, count_occurrences(out, "ONCE-ONLY-LINE"),
          count_occurrences(out, "SENT-ONCE-LINE"), out};
}

}  // namespace

void ack_false_input_suppresses_applied_frame() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto serving = serve_detached(broker);

  auto result = run_exchange<AckGateResult>([name] { return ack_gate_exchange(name); });
  if (!result) fail("ack-gate exchange must resolve within the watchdog, never hang");

  check_eq(result->first_applied, std::optional<uint64_t>(200),
           fmt::format("the acked op (ack=true) must receive a KIND_APPLIED frame, and it must "
                       "be the FIRST applied seen — a no-ack op's applied (the bug) would "
                       "precede it. first_applied={}",
                       show(result->first_applied)));
  if (!result->noack_echoed) {
    fail("the ack=false input must still be DELIVERED to the PTY (only the ack frame is "
         "suppressed)");
  }
  if (!result->ack_echoed) fail("the ack=true input must also reach the PTY");
}

void exactly_once_preserved_on_no_ack_path() {
  auto name = socket_name();
  auto dir = expect_ok(TempDir::make(), "tempdir");
  auto broker =
      expect_ok(bind_broker(name, dir.path() / "effects.log"), "bind broker");
  auto serving = serve_detached(broker);

  auto result = run_exchange<ExactlyOnceResult>([name] { return exactly_once_exchange(name); });
  if (!result) fail("exactly-once exchange must resolve within the watchdog, never hang");

  auto journal = broker.effects();
  if (!journal->is_applied(result->session_id, 77)) {
    fail("the no-ack op must be recorded in the applied-set (exactly-once anchor)");
  }
  check_eq(uint64_t{journal->applied_count()}, uint64_t{1},
           "three replays of the same (session, op_id) with ack=false must apply EXACTLY ONCE — "
           "dedup at the broker's applied-set is unaffected by the ack flag");
  if (result->echo_count == 0) {
    fail(fmt::format(
        "the deduped no-ack write must still reach the PTY at least once (echo_count={})",
        result->echo_count));
  }
  if (result->sent_once_count < 2) {
    fail("a line sent once after the replays must come back (echo and filter copy) within the "
         "watchdog: " + lossy_text(result->output));
  }
  check_eq(result->echo_count, result->sent_once_count,
           fmt::format("the replayed line must reach the PTY exactly once: it shows as often as "
                       "a line sent once (its echo and the filter's copy), never once per "
                       "replay. output: {}",
                       lossy_text(result->output)));
}

}  // namespace qev::scenarios
