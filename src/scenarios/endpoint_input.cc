// Input addressed to a hosted endpoint instead of a session id: it reaches
// the endpoint's program, a miss writes nothing, and a harness brought up
// from an adapter manifest sees its endpoint id and receives events sent to
// it from another client.
#include "manifest/harness_spawn.h"
#include "manifest/manifest.h"
#include "scenarios/fixtures.h"
#include "scenarios/scenarios.h"
#include "scenarios/stand_ins.h"
#include "wire/base64.h"

namespace qev::scenarios {
namespace {

// Only sends: the "endpoint-injected" answer stays in the client's stream until the caller reads
// it.
void send_endpoint_input(const Client& client, std::string endpoint, std::string_view text) {
  send_record(client, "endpoint-input",
              wire::EndpointInputReq{std::move(endpoint), wire::base64_encode(text)});
}

// fmt::format puts harness_command() in place of `{}` and turns `{{id}}` into a literal `{id}`,
// the placeholder that prepare_harness_spawn later fills with the endpoint id.
std::string harness_manifest() {
  return fmt::format(
      "[adapter]\n"
      "name = \"mock\"\n"
      "kind = \"harness\"\n"
      "version = \"1\"\n"
      "min_qev_core_version = \"0\"\n"
      "\n"
      "[session.self]\n"
      "command = '{}'\n"
      "\n"
      "[env.QEV_ENDPOINT_ID]\n"
      "direction = \"inject\"\n"
      "value = \"{{id}}\"\n",
      harness_command());
}

}  // namespace

void endpoint_keyed_inject_reaches_hosted_pty() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto server = serve_one(broker);
  {
    // The client lives in this block so that its connection closes before server.join(), which
    // waits for the connection's handler to end.
    Client client = connect_and_hello(name);
    Bytes out;
    wire::SpawnReq req = findstr_spawn_req();
    req.endpoint = "wall-b";
    send_record(client, "spawn", req);
    for (;;) {
      auto frame = expect_ok(read_one(client), "frame before spawned");
      if (frame.kind == "spawned") break;
      if (frame.kind == "output") collect_output(frame, out);
    }

    send_endpoint_input(client, "wall-b", "ENDPOINT-INJECT-BETA\r");
    // The echo and the acknowledgement may come in either order, so the loop runs until it has
    // seen both. A failed read only ends the loop; the checks after it tell which of the two is
    // missing.
    bool echoed = false;
    std::optional<bool> delivered;
    for (;;) {
      echoed = echoed || contains_marker(out, "ENDPOINT-INJECT-BETA");
      if (echoed && delivered) break;
      auto frame = read_one(client);
      if (!frame) break;
      if (frame->kind == "output") collect_output(*frame, out);
      else if (frame->kind == "endpoint-injected")
        delivered = decode<wire::EndpointInjected>(*frame).delivered;
    }
    check_eq(delivered, std::optional<bool>(true), "ack delivered=true for the hosted endpoint");
    if (!echoed) fail("endpoint-keyed inject must round-trip through the PTY: " + lossy_text(out));

    send_endpoint_input(client, "no-such-endpoint", "SHOULD-NOT-APPEAR\r");
    // `delivered` still holds true from the first request. Unless it is emptied, the loop below
    // ends at once without reading the second answer.
    delivered.reset();
    while (!delivered) {
      auto frame = read_one(client);
      if (!frame) break;
      if (frame->kind == "endpoint-injected")
        delivered = decode<wire::EndpointInjected>(*frame).delivered;
      else if (frame->kind == "output") collect_output(*frame, out);
    }
    check_eq(delivered, std::optional<bool>(false), "unknown endpoint acks delivered=false");
    if (contains_marker(out, "SHOULD-NOT-APPEAR")) fail("a miss writes nothing to any PTY");
  }
  server.join();
}

// Two clients connect here, so the broker needs the detached loop: serve_one accepts a single
// connection. `serving` is declared before both clients, so on leaving they close first and the
// broker stops last.
void wall_b_endpoint_run_env_then_send_reaches_pty() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto serving = serve_detached(broker);

  auto parsed = manifest::Manifest::parse(harness_manifest());
  if (!parsed) fail(parsed.error().debug_string());
  auto plan = expect_ok(
      manifest::prepare_harness_spawn("wall-b", "mock", "sid-1", *parsed, /*resume=*/false),
      "prepare");
  // A missing variable compares as an empty optional and prints as None, instead of dereferencing
  // end().
  auto it = plan.env.find("QEV_ENDPOINT_ID");
  check_eq(it == plan.env.end() ? std::optional<std::string>() : it->second,
           std::optional<std::string>("wall-b"),
           "prepare_harness_spawn fills [env] QEV_ENDPOINT_ID = {id}");

  Client first = connect_and_hello(name);
  // front() and begin() + 1 below need at least one element. An argv of {"p", "a", "b"} becomes
  // program "p" with args {"a", "b"}.
  if (plan.argv.empty()) fail("non-empty command");
  wire::SpawnReq req;
  req.program = plan.argv.front();
  req.args.assign(plan.argv.begin() + 1, plan.argv.end());
  req.rows = 24;
  req.cols = 80;
  req.endpoint = "wall-b";
  req.env = plan.env;
  send_record(first, "spawn", req);

  // The program's output can come before "spawned", and only "spawned" says
  // that the session, and so its endpoint, can be found: input sent to the
  // endpoint any earlier may find no session and be answered undelivered.
  Bytes out;
  bool spawned = false;
  // Both conditions must hold before input is sent. The wait is bounded twice: by 400 frames and
  // by the deadline of `first`.
  for (int i = 0; i < 400 && !(spawned && contains_marker(out, "EID=wall-b")); ++i) {
    auto frame = read_one(first);
    if (!frame) break;
    if (frame->kind == "output") collect_output(*frame, out);
    else if (frame->kind == "spawned") spawned = true;
  }
  if (!contains_marker(out, "EID=wall-b")) {
    fail("the spawned harness must see QEV_ENDPOINT_ID=wall-b (F-013): " + lossy_text(out));
  }
  if (!spawned) fail("spawned");

  // This client only sends. The echo is looked for on `first`, the connection that spawned the
  // session.
  Client second = connect_and_hello(name);
  send_endpoint_input(second, "wall-b",
                      "<EVENT type=\"msg\" from=\"ferro\">wallb-live-send</EVENT>\r");
  // The count of frames starts again at 400, but the deadline does not: it still runs from when
  // `first` connected.
  for (int i = 0; i < 400 && !contains_marker(out, "wallb-live-send"); ++i) {
    auto frame = read_one(first);
    if (!frame) break;
    if (frame->kind == "output") collect_output(*frame, out);
  }
  if (!contains_marker(out, "wallb-live-send")) {
    fail("an inbound `qev send` EVENT must reach the qev-hosted PTY: " + lossy_text(out));
  }
}

}  // namespace qev::scenarios
