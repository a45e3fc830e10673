// A controller subscribes again to its own session, twice in a row, while
// live output goes on: through a ConsumerView every chunk is taken at most
// once and in order, no chunk number is skipped, no marker is lost, and live
// output keeps coming.

#include "scenarios/fixtures.h"
#include "scenarios/scenarios.h"
#include "wire/base64.h"

namespace qev::scenarios {
namespace {

// Unlike collect_output, this passes each chunk through the view, so a chunk whose number was
// already passed is decoded but not added to `out`.
void accept_output(const wire::Envelope& frame, ConsumerView& view, Bytes& out) {
  auto event = decode<wire::OutputEvent>(frame);
  auto bytes = expect_ok(wire::base64_decode(event.data_b64), "decode output data_b64");
  view.accept(event.seq, bytes, out);
}

// Returns without reading an answer, which lets two requests go out back to back.
void subscribe_control(const Client& client, uint64_t session_id, uint64_t from_seq) {
  wire::SubscribeReq sub;
  sub.session_id = session_id;
  sub.from_seq = from_seq;
  sub.intent = wire::AttachIntent::Control;
  send_record(client, "subscribe", sub);
}

}  // namespace

void controller_writer_reorder_consumer_view_stays_monotonic_and_session_live() {
  auto name = socket_name();
  auto broker = expect_ok(bind_broker(name), "bind broker");
  auto server = serve_one(broker);
  {
    Client client = connect_and_hello(name);
    send_record(client, "spawn", findstr_spawn_req());
    uint64_t session_id = 0;
    // One view serves the whole scenario. It remembers what was taken before the new
    // subscriptions, and so drops the chunks they send again.
    ConsumerView view;
    Bytes before;
    for (;;) {
      auto frame = expect_ok(read_one(client), "frame before spawned");
      if (frame.kind == "spawned") {
        session_id = decode<wire::Spawned>(frame).session_id;
        break;
      }
      if (frame.kind == "output") accept_output(frame, view, before);
    }

    // Each marker is awaited before the next input is sent, so the second echo must end in a later
    // chunk than the first. That gives at least two chunks, numbered 0 and 1. The marker is the
    // input without its carriage return: 7 of the 8 characters of "P1C_ONE\r".
    for (std::string_view input : {"P1C_ONE\r", "P1C_TWO\r"}) {
      send_input(client, session_id, std::nullopt, input, false);
      std::string_view marker = input.substr(0, input.size() - 1);
      while (!contains_marker(before, marker)) {
        auto frame = expect_ok(read_one(client), "live output before re-subscribe");
        if (frame.kind == "output") accept_output(frame, view, before);
      }
    }
    // Must come before the next check, as back() on an empty vector is undefined.
    if (view.accepted_seqs.empty()) fail("at least one chunk accepted");
    if (view.accepted_seqs.back() == 0) {
      fail(fmt::format(
          "the ring must hold at least seqs 0 and 1 before the double-subscribe (got highest "
          "accepted seq {})",
          view.accepted_seqs.back()));
    }

    // The second request starts lower than the first, and nothing is read between them. If the
    // view expects 3, resent chunks 1, 2 and then 0, 1, 2 are all dropped, and chunk 3 is the next
    // one taken.
    subscribe_control(client, session_id, 1);
    subscribe_control(client, session_id, 0);
    send_input(client, session_id, std::nullopt, "P1C_LIVE\r", false);

    // Kept apart from `before`, so that finding the marker here shows that new chunks were
    // accepted after the new subscriptions.
    Bytes after;
    while (!contains_marker(after, "P1C_LIVE")) {
      auto frame = read_one(client);
      if (!frame) {
        fail(fmt::format(
            "liveness marker P1C_LIVE must arrive through the re-served controller within the "
            "watchdog — a serve thread that died on a gap (the reorder HANG face) never re-pumps "
            "it. accepted={} ({})",
            view.accepted_text(), frame.error().message));
      }
      if (frame->kind == "output") accept_output(*frame, view, after);
    }

    // The controller has followed the session since its spawn: it must have
    // been given every chunk, numbered from 0 without a gap.
    for (size_t i = 0; i < view.accepted_seqs.size(); ++i) {
      // Accepted numbers only rise, so comparing each with its index is enough: 0, 1, 3 fails at
      // index 2.
      if (view.accepted_seqs[i] != i) {
        fail(fmt::format(
            "the accepted consumer stream must number its chunks 0, 1, 2, ... without a gap — a "
            "skipped sequence number reads as lost output on resume. accepted={}",
            view.accepted_text()));
      }
    }

    Bytes joined = before + after;
    for (std::string_view marker : {"P1C_ONE", "P1C_TWO", "P1C_LIVE"}) {
      if (!contains_marker(joined, marker)) {
        fail("every marker must be present exactly once in the accepted consumer stream — a "
             "dropped lower seq (snap-above byte loss) would lose one");
      }
    }

    // Reads on until the exit event or a failed read; neither is judged here. The client then
    // closes, which the join below relies on.
    send_record(client, "kill", wire::KillReq{session_id});
    for (;;) {
      auto frame = read_one(client);
      if (!frame || frame->kind == "exit") break;
    }
  }
  server.join();
  // Counted after the join, when the connection's handler has ended.
  check_eq(uint64_t{broker.session_count()}, uint64_t{0},
           "session torn down on disconnect");
}

}  // namespace qev::scenarios
