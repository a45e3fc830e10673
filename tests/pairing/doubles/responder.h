// A scriptable pairing responder on 127.0.0.1: side B of SPAKE2 and of the
// ceremony, as a subnet member on another machine runs it. Each incoming
// connection follows a script (a list of scripts is used one per connection,
// the last one repeating) and leaves a record of what the joiner sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint_addr.h"
#include "net/quic.h"
#include "net/runtime.h"
#include "pairing/pair_frame.h"

namespace qev::pairing::testing {

struct ResponderScript {
  // The code it holds. With only_step, it holds it only for a Hello at that
  // step; at any other step its password differs, so the tags fail.
  std::string code = "correct horse 42";
  std::optional<std::uint64_t> only_step;
  std::uint64_t announce = 0x0123456789abcdefULL;

  // In place of Announce: an Abort, any frame body, or nothing at all.
  std::optional<AbortFrame> abort_at_hello;
  std::optional<std::vector<std::uint8_t>> body_at_hello;
  bool stall_at_hello = false;
  // In place of Spake2.
  std::optional<AbortFrame> abort_at_spake1;
  // Flips the last byte of its tag.
  bool corrupt_tag = false;
  // Done's value after a good Confirm (a bad one always gets Done false).
  bool done_accepted = true;
  std::optional<AbortFrame> abort_instead_of_done;
  std::optional<AbortFrame> abort_instead_of_seed;

  // The Seed it sends; subnet names of the roster are not sent.
  std::array<std::uint8_t, kTotpSeedLen> seed{};
  std::uint64_t epoch = 3;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  // Holds the Seed back until this many connections wait to send theirs
  // (for joins that must overlap); at most 10 s.
  int seed_barrier = 0;
  // Closes the connection right after the Seed (else waits for the joiner).
  bool close_after_seed = false;
};

// What one connection's joiner did.
struct Seen {
  net::PublicKey joiner{};
  std::optional<HelloFrame> hello;
  bool got_spake1 = false;
  bool confirm_ok = false;  // a Confirm whose tag verified
  std::optional<AbortFrame> joiner_abort;
  bool joiner_finished = false;  // its sending half ended after its last frame
  bool sent_seed = false;
  std::chrono::steady_clock::time_point at;  // when the connection came
};

class ScriptedResponder {
 public:
  ScriptedResponder(net::Runtime& rt, std::uint8_t key_byte, ResponderScript script = {});
  ~ScriptedResponder();
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  void set_scripts(std::vector<ResponderScript> scripts);
  net::EndpointAddr addr() const;
  const net::PublicKey& id() const;
  // Records of the connections whose run has ended, in order of ending.
  std::vector<Seen> seen() const;
  // Waits until `n` runs have ended; false at the deadline.
  bool wait_runs(std::size_t n, std::chrono::milliseconds deadline) const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace qev::pairing::testing
