/*
 * Plays the responder's half of the ceremony with real SPAKE2 keys and tags, leaving the normal
 * course where its ResponderScript says so. The constructor binds and starts accept_loop, which
 * numbers each connection, picks its script and spawns run(). That coroutine goes from Hello
 * through Announce, Spake1, Spake2, Confirm and Done to Seed and notes in a Seen what the joiner
 * did. Its return paths file the Seen through State::finish, which wakes wait_runs(). Test threads
 * and tasks meet in State under `mu`.
 */
#include "pairing/doubles/responder.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "net/endpoint_helpers.h"
#include "net/waiter.h"
#include "pairing/ceremony.h"
#include "pairing/spake2.h"
#include "pairing/transcript.h"
#include "store/identity.h"

namespace qev::pairing::testing {

using namespace std::chrono_literals;

// Tasks hold it by shared_ptr and may outlive the ScriptedResponder. `own` needs no lock, being
// written before the accept loop starts.
struct ScriptedResponder::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ResponderScript> scripts;
  std::size_t accepted = 0;
  std::vector<Seen> seen;
  int at_seed = 0;
  net::WaitList seed_waiters;
  net::PublicKey own{};

  // Connections past the end of the list get the last script: with {A, B}, connections 0, 1 and 2
  // get A, B and B. The list must not be empty, or at() throws. The script is returned as a copy,
  // so set_scripts() does not alter a run under way.
  ResponderScript script_for(std::size_t index) const {
    std::lock_guard lock(mu);
    return scripts.at(std::min(index, scripts.size() - 1));
  }
  void finish(Seen s) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    }
    cv.notify_all();
  }
};

namespace {

using State = ScriptedResponder::State;

// Frames are built into named locals before a co_await: GCC 12 may destroy
// a temporary of a co_await expression twice.
net::Task<bool> send(net::SendStream& out, const std::vector<std::uint8_t>& body) {
  co_return (co_await write_pair_frame(out, body)).has_value();
}

// Reads until the stream or connection ends; true when it ended cleanly
// (the joiner finished its sending half).
net::Task<bool> drain(net::RecvStream& in) {
  for (;;) {
    auto chunk = co_await in.read_chunk();
    // A failed read means the stream or connection broke; a successful read that holds no chunk is
    // the clean end.
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
  }
}

net::Task<void> abort_with(net::SendStream& out, const std::vector<std::uint8_t>& abort) {
  co_await send(out, abort);
  (void)out.finish();
}

std::vector<std::uint8_t> body_of(PairFrame frame) { return encode_pair_frame(frame); }

// Waits until `wanted` runs have reached the Seed, so that several joiners can be held at the same
// point. After ten seconds it lets the run go on regardless, so a joiner that never comes cannot
// hang the test.
net::Task<void> seed_barrier(std::shared_ptr<State> s, int wanted) {
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::shared_ptr<net::Waiter> waiter;
    {
      std::lock_guard lock(s->mu);
      if (s->at_seed >= wanted) co_return;
      // Registered under the lock that guards the count; otherwise a wake between the check and
      // the wait would be lost.
      waiter = s->seed_waiters.add();
    }
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) co_return;
    co_await net::with_timeout(left, waiter->wait());
  }
}

// Script and record are taken by value because the coroutine runs on after accept_loop has moved
// to the next connection.
net::Task<void> run(std::shared_ptr<State> s, net::Connection conn, ResponderScript script, Seen seen) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return s->finish(std::move(seen));
  auto& out = stream->send;
  auto& in = stream->recv;

  auto frame = co_await read_pair_frame(in);
  if (!frame || !std::holds_alternative<HelloFrame>(*frame)) co_return s->finish(std::move(seen));
  seen.hello = std::get<HelloFrame>(*frame);
  if (script.stall_at_hello) {
    seen.joiner_finished = co_await drain(in);
    co_return s->finish(std::move(seen));
  }
  // If the script sets both, the abort is sent and the body ignored.
  if (script.abort_at_hello || script.body_at_hello) {
    auto body = script.abort_at_hello ? body_of(*script.abort_at_hello) : *script.body_at_hello;
    co_await send(out, body);
    (void)out.finish();
    seen.joiner_finished = co_await drain(in);
    co_return s->finish(std::move(seen));
  }
  auto announce = body_of(AnnounceFrame{script.announce});
  if (!co_await send(out, announce)) co_return s->finish(std::move(seen));

  frame = co_await read_pair_frame(in);
  if (!frame || !std::holds_alternative<Spake1Frame>(*frame)) co_return s->finish(std::move(seen));
  seen.got_spake1 = true;
  if (script.abort_at_spake1) {
    auto abort = body_of(*script.abort_at_spake1);
    co_await abort_with(out, abort);
    seen.joiner_finished = co_await drain(in);
    co_return s->finish(std::move(seen));
  }
  auto msg_a = std::get<Spake1Frame>(*frame).msg;

  // The joiner's identity comes from the connection, not from anything in its frames. Both sides
  // must arrive at the same transcript, since the SPAKE2 identities and the tags are computed over
  // it.
  auto initiator = store::public_identity_from_bytes(seen.joiner);
  auto responder = store::public_identity_from_bytes(s->own);
  if (!initiator || !responder) co_return s->finish(std::move(seen));
  PairingTranscript transcript{seen.hello->subnet, script.announce, seen.hello->step, *initiator, *responder};
  std::string password = script.code;
  // Makes other steps fail just as a wrong code would: with only_step 9, a Hello for step 10 gets
  // a well-formed Spake2 whose tag does not verify, and a retry at step 9 succeeds.
  if (script.only_step && *script.only_step != seen.hello->step) password += " (another step)";
  auto id_a = pairing_identity(transcript, PairingRole::kInitiator);
  auto id_b = pairing_identity(transcript, PairingRole::kResponder);
  auto spake = Spake2::start(SpakeSide::kB,
                             std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
                             id_a, id_b);
  auto msg_b = spake.message();
  auto key = spake.finish(msg_a);
  if (!key) {
    auto abort = body_of(AbortFrame{kAbortWrongCode, 0});
    co_await abort_with(out, abort);
    seen.joiner_finished = co_await drain(in);
    co_return s->finish(std::move(seen));
  }
  Tag tag = confirm_tag(transcript, key->span(), PairingRole::kResponder, msg_a, msg_b);
  // Flips one bit and keeps the length, so the frame still decodes and only the tag comparison can
  // fail.
  if (script.corrupt_tag) tag.back() ^= 0x01;
  auto spake2 = body_of(Spake2Frame{{msg_b.begin(), msg_b.end()}, tag});
  if (!co_await send(out, spake2)) co_return s->finish(std::move(seen));

  frame = co_await read_pair_frame(in);
  if (!frame) co_return s->finish(std::move(seen));
  if (auto* a = std::get_if<AbortFrame>(&*frame)) {
    seen.joiner_abort = *a;
    seen.joiner_finished = co_await drain(in);
    co_return s->finish(std::move(seen));
  }
  // A frame that is neither Abort nor Confirm leaves confirm_ok false and so leads to a Done that
  // refuses.
  if (auto* c = std::get_if<ConfirmFrame>(&*frame)) {
    seen.confirm_ok = verify_confirm_tag(transcript, key->span(), PairingRole::kInitiator, msg_a, msg_b, c->tag);
  }
  // Done is held back until the joiner ends its sending half, so a joiner that left it open after
  // Confirm would get no answer.
  seen.joiner_finished = co_await drain(in);

  if (script.abort_instead_of_done) {
    auto abort = body_of(*script.abort_instead_of_done);
    co_await abort_with(out, abort);
    co_return s->finish(std::move(seen));
  }
  bool accepted = seen.confirm_ok && script.done_accepted;
  auto done = body_of(DoneFrame{accepted});
  if (!co_await send(out, done)) co_return s->finish(std::move(seen));
  if (!accepted) {
    (void)out.finish();
    co_return s->finish(std::move(seen));
  }
  if (script.seed_barrier > 0) {
    {
      std::lock_guard lock(s->mu);
      // Counts this run before it waits, so the last one to arrive releases the others and passes
      // at once. The count is never lowered: later runs with the same barrier go straight through.
      ++s->at_seed;
      s->seed_waiters.wake_all();
    }
    co_await seed_barrier(s, script.seed_barrier);
  }
  if (script.abort_instead_of_seed) {
    auto abort = body_of(*script.abort_instead_of_seed);
    co_await abort_with(out, abort);
    co_return s->finish(std::move(seen));
  }
  SeedFrame seed;
  seed.seed = SecretArray<kTotpSeedLen>(std::span<const std::uint8_t, kTotpSeedLen>(script.seed));
  seed.epoch = script.epoch;
  seed.members = script.members;
  seed.tombstones = script.tombstones;
  auto seed_body = body_of(std::move(seed));
  // True means that the write succeeded, not that the joiner has read the Seed.
  seen.sent_seed = co_await send(out, seed_body);
  (void)out.finish();
  // Filed before the wait below, so a test need not sit through up to ten seconds to see the
  // record.
  s->finish(std::move(seen));
  if (script.close_after_seed) {
    // Closing at once can cut off Seed data still on its way; the other branch leaves the joiner
    // time to read it and close first.
    conn.close(0, "done");
  } else {
    co_await net::with_timeout(std::chrono::seconds(10), conn.closed());
  }
}

net::Task<void> accept_loop(std::shared_ptr<net::Endpoint> ep, std::shared_ptr<State> s, net::Runtime& rt) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    std::size_t index;
    {
      std::lock_guard lock(s->mu);
      index = s->accepted++;
    }
    Seen seen;
    seen.joiner = conn->remote_id();
    // The time of acceptance, before any frame has been read.
    seen.at = std::chrono::steady_clock::now();
    // script_for() locks `mu` itself, so the block above must have released it: the mutex is not
    // recursive.
    rt.spawn(run(s, std::move(*conn), s->script_for(index), std::move(seen)), "responder double");
  }
}

}  // namespace

ScriptedResponder::ScriptedResponder(net::Runtime& rt, std::uint8_t key_byte, ResponderScript script)
    : state_(std::make_shared<State>()) {
  state_->scripts = {std::move(script)};
  std::array<std::uint8_t, 32> secret{};
  // The same key_byte gives the same secret and therefore the same endpoint id.
  secret.fill(key_byte);
  net::EndpointConfig config;
  config.alpns = {std::string(kPairAlpn)};
  auto ep = net::Endpoint::bind(rt, secret, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), config);
  if (!ep) throw std::runtime_error("responder double: " + ep.error());
  endpoint_ = *ep;
  state_->own = endpoint_->id();
  rt.spawn(accept_loop(endpoint_, state_, rt), "responder double accept");
}

ScriptedResponder::~ScriptedResponder() { endpoint_->close(); }

// Takes effect for connections accepted later. The connection count is not reset, so after one
// connection a new list {A, B} begins with B.
void ScriptedResponder::set_scripts(std::vector<ResponderScript> scripts) {
  std::lock_guard lock(state_->mu);
  state_->scripts = std::move(scripts);
}

net::EndpointAddr ScriptedResponder::addr() const { return net::endpoint_local_addr(*endpoint_); }
const net::PublicKey& ScriptedResponder::id() const { return endpoint_->id(); }

std::vector<Seen> ScriptedResponder::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

// Counts finished runs, not connections, and returns false if fewer than `n` are filed by the
// deadline.
bool ScriptedResponder::wait_runs(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, deadline, [&] { return state_->seen.size() >= n; });
}

// Includes connections whose run has not finished, so it can be ahead of seen().size().
std::size_t ScriptedResponder::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

}  // namespace qev::pairing::testing
