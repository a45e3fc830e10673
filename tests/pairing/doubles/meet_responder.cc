/*
 * Listens under the key derived from a rendezvous value and answers probes as its script says. The
 * constructor stores the script, binds and starts accept_loop, which spawns an answer() task for
 * each connection. The tasks share State: the script is set before the loop starts and only read
 * afterwards, while the probe count is atomic because tasks and the test touch it at once.
 */
#include "pairing/doubles/meet_responder.h"

#include <atomic>
#include <stdexcept>

#include "store/identity.h"

namespace qev::pairing::testing {

// Held by shared_ptr in the tasks too, so one still running after the MeetResponder is gone has
// valid state.
struct MeetResponder::State {
  MeetScript script;
  std::atomic<std::size_t> probes{0};
};

namespace {

net::Task<void> answer(std::shared_ptr<MeetResponder::State> s, net::Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto probe = co_await stream->recv.read_to_end(16);
  // A probe is exactly one byte followed by the end of the stream; anything else is neither
  // counted nor answered.
  if (!probe || probe->size() != 1 || (*probe)[0] != kMeetProbeByte) co_return;
  ++s->probes;
  // Comes after the count, so a test can see that a stalled probe did arrive.
  if (s->script.stall) {
    co_await conn.closed();
    co_return;
  }
  std::vector<std::uint8_t> reply;
  if (s->script.raw) {
    reply = *s->script.raw;
  } else {
    auto text = net::to_json(s->script.answer).dump();
    auto n = static_cast<std::uint32_t>(text.size());
    // The JSON follows its length in four big-endian bytes: 300 bytes of text start with 00 00 01
    // 2C.
    reply = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
    reply.insert(reply.end(), text.begin(), text.end());
  }
  if (!co_await stream->send.write_all(reply)) co_return;
  (void)stream->send.finish();
  // Holds the connection so the peer can read the reply and close first, for ten seconds at most.
  co_await net::with_timeout(std::chrono::seconds(10), conn.closed());
}

net::Task<void> accept_loop(std::shared_ptr<net::Endpoint> ep, std::shared_ptr<MeetResponder::State> s,
                            net::Runtime& rt) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    rt.spawn(answer(s, std::move(*conn)), "meet double");
  }
}

}  // namespace

MeetResponder::MeetResponder(net::Runtime& rt, const RendezvousValue& value, MeetScript script)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  auto key = rendezvous_secret_key(value);
  auto secret = store::secret_bytes(key);
  net::EndpointConfig config;
  config.alpns = {std::string(kMeetAlpn)};
  auto ep = net::Endpoint::bind(rt, secret, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), config);
  if (!ep) throw std::runtime_error("meet double: " + ep.error());
  endpoint_ = *ep;
  rt.spawn(accept_loop(endpoint_, state_, rt), "meet double accept");
}

MeetResponder::~MeetResponder() { endpoint_->close(); }

const net::PublicKey& MeetResponder::id() const { return endpoint_->id(); }
asio::ip::udp::endpoint MeetResponder::local() const { return endpoint_->local_addr(); }
std::size_t MeetResponder::probes() const { return state_->probes.load(); }

}  // namespace qev::pairing::testing
