// One hosted session from spawn to exit: output streams to the spawning
// client, typed input reaches the program, the spawn's environment reaches
// the child, and a subscribe to a dead session is answered, never left
// hanging.
#include <chrono>

#include "scenarios/fixtures.h"
#include "scenarios/scenarios.h"
#include "scenarios/stand_ins.h"
#include "wire/base64.h"

namespace qev::scenarios {

void broker_hosts_pty_child_streams_output_and_accepts_input() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto server = serve_one(broker);
  // These outlive the client's block because they are judged only after the disconnect and the
  // join, so a failure of the server thread is reported ahead of them.
  std::optional<wire::ExitEvent> exit;
  bool echoed = false;
  uint64_t session_id = 0;
  Bytes out;
  {
    Client client = connect_and_hello(name);
    session_id = spawn_and_wait(client, out);
    send_input(client, session_id, std::nullopt, "INJECT-ALPHA\r", true);

    // Searches before it reads, as the marker may already be in `out`. A failed read leaves
    // `echoed` false; the kill is still sent, and the missing echo is reported at the end.
    while (!(echoed = contains_marker(out, "INJECT-ALPHA"))) {
      auto frame = read_one(client);
      if (!frame) break;
      if (frame->kind == "output") collect_output(*frame, out);
    }

    send_record(client, "kill", wire::KillReq{session_id});
    // Output that comes before the exit event is still collected, so a failure message can show
    // all that was read.
    for (;;) {
      auto frame = read_one(client);
      if (!frame) break;
      if (frame->kind == "exit") {
        exit = decode<wire::ExitEvent>(*frame);
        break;
      }
      if (frame->kind == "output") collect_output(*frame, out);
    }
  }
  server.join();

  if (!echoed) fail("injected input must round-trip through the PTY: " + lossy_text(out));
  if (!exit) fail("exit event after kill");
  check_eq(exit->session_id, session_id, "exit names the killed session");
  // Read only after the join: by then the connection's handler has ended. The braces give both
  // sides the exact type that show() needs.
  check_eq(uint64_t{broker.session_count()}, uint64_t{0},
           "session torn down on disconnect");
}

void spawn_env_reaches_child() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto server = serve_one(broker);
  Bytes out;
  bool found = false;
  {
    Client client = connect_and_hello(name);
    // The marker searched for below includes the variable's value, so the variable's name in the
    // output is not enough to pass.
    wire::SpawnReq req = shell_spawn_req(echo_variable_script("ENVCHECK", "QEV_ENDPOINT_ID"));
    req.endpoint = "wall-b";
    req.env = {{"QEV_ENDPOINT_ID", "wall-b"}};
    send_record(client, "spawn", req);

    // This limit is tested between reads. A read that is already waiting ends by the client's own
    // deadline instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    int failed_reads_after_exit = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((found = contains_marker(out, "ENVCHECK=wall-b"))) break;
      auto frame = read_one(client);
      if (!frame) {
        // Exit does not end the loop, since output may still follow it. Failed reads count only
        // once the exit has been seen, and the fifth ends the loop; before that, a failed read is
        // retried after 10 ms until the limit.
        if (exited && ++failed_reads_after_exit >= 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (frame->kind == "output") collect_output(*frame, out);
      else if (frame->kind == "exit") exited = true;
    }
  }
  server.join();
  if (!found) fail("injected SpawnReq.env must reach the child: " + lossy_text(out));
}

void dead_session_subscribe_does_not_hang() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto serving = serve_detached(broker);
  bool answered = false;
  {
    Client client = connect_and_hello(name);
    // The script ends the shell at once, so that the session is dead or dying by the time of the
    // subscribe.
    wire::SpawnReq req = shell_spawn_req("exit");
    req.endpoint = "dead-ep";
    send_record(client, "spawn", req);

    std::optional<uint64_t> session_id;
    // Frames of other kinds are dropped here, and at most 200 are read while waiting for the
    // session id.
    for (int i = 0; i < 200 && !session_id; ++i) {
      auto frame = read_one(client);
      if (!frame) break;
      if (frame->kind == "spawned") session_id = decode<wire::Spawned>(*frame).session_id;
    }
    if (!session_id) fail("spawned");

    // An early subscribe may find the program still running and bring only other frames, so it is
    // repeated, with up to 30 frames read for each attempt. After the client's deadline, reads
    // with nothing to deliver fail at once, and 100 pauses of 20 ms add about 2 s at most.
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
      wire::SubscribeReq sub;
      sub.session_id = *session_id;
      sub.from_seq = 0;
      sub.intent = wire::AttachIntent::Control;
      send_record(client, "subscribe", sub);
      for (int i = 0; i < 30; ++i) {
        auto frame = read_one(client);
        if (!frame) break;
        // Either kind counts as an answer: what matters is that the client is told something.
        if (frame->kind == "exit" || frame->kind == "error") {
          answered = true;
          break;
        }
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!answered) fail("subscribe to a dead session must surface Exit/error promptly, never hang");
}

}  // namespace qev::scenarios
