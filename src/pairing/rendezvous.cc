/*
 * Finds a responder through ids derived from a subnet name and a step, then connects to it. The
 * derivation is a chain without state: name and step are hashed to a value, the value to a secret
 * key, and that key's public half is the endpoint id of a candidate. rendezvous_meet starts a
 * time-limited meet_probe for each candidate, takes the first address that comes back and dials it
 * for pairing. The coroutines hold the endpoint by shared_ptr and take their other arguments by
 * value, so nothing they use depends on the caller's variables.
 */
#include "pairing/rendezvous.h"

#include <exception>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "pairing/ceremony.h"
#include "pairing/pair_frame.h"
#include "pairing/secret.h"
#include "platform/big_endian.h"

namespace qev::pairing {
namespace {

net::Task<std::expected<net::EndpointAddr, MeetError>> bounded_probe(std::shared_ptr<net::Endpoint> endpoint,
                                                                     net::EndpointAddr candidate,
                                                                     net::AddressLookup lookup,
                                                                     std::chrono::milliseconds limit) {
  // There are two layers here: an empty r is the timeout, while *r is the probe's own result, an
  // address or its error.
  auto r = co_await net::with_timeout(limit, meet_probe(std::move(endpoint), std::move(candidate), std::move(lookup)));
  if (!r) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(*r);
}

}  // namespace

std::string MeetError::display() const {
  return kind == Kind::kEndpoint ? "rendezvous meet: " + endpoint.display()
                                 : "rendezvous meet protocol error: " + text;
}

std::vector<std::uint8_t> rendezvous_value_input(std::string_view name, std::uint64_t step) {
  // Both sides must hash identical bytes. The name "home" gives 30 + 4 + 4 + 8 = 46 bytes,
  // whatever the step.
  std::vector<std::uint8_t> in(kRendezvousValueLabel.begin(), kRendezvousValueLabel.end());
  platform::put_sized(in, name);
  platform::put_u64(in, step);
  return in;
}

RendezvousValue rendezvous_value(std::string_view name, std::uint64_t step) {
  auto in = rendezvous_value_input(name, step);
  RendezvousValue v{};
  crypto_hash_sha256(v.data(), in.data(), in.size());
  return v;
}

std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step) {
  // Step 100 gives 99, 100 and 101. Step 0 is clamped, since subtracting 1 would wrap to the
  // largest 64-bit number; its first two values are then equal.
  return {rendezvous_value(name, step == 0 ? 0 : step - 1), rendezvous_value(name, step),
          rendezvous_value(name, step + 1)};
}

store::IdentityKey rendezvous_secret_key(const RendezvousValue& value) {
  std::vector<std::uint8_t> in(kRendezvousKeyLabel.begin(), kRendezvousKeyLabel.end());
  in.insert(in.end(), value.begin(), value.end());
  SecretArray<32> secret;
  crypto_hash_sha256(secret.data(), in.data(), in.size());
  return store::identity_from_secret(secret.span());
}

net::PublicKey rendezvous_endpoint_id(const RendezvousValue& value) {
  return store::public_key_bytes(store::public_identity(rendezvous_secret_key(value)));
}

std::array<net::EndpointAddr, 3> rendezvous_candidates(std::string_view name, std::uint64_t step) {
  auto window = rendezvous_window(name, step);
  std::array<net::EndpointAddr, 3> out;
  // The address set stays empty because only the id is known here; the lookup supplies addresses
  // when the candidate is dialed.
  for (std::size_t i = 0; i < window.size(); ++i) out[i] = net::EndpointAddr{rendezvous_endpoint_id(window[i]), {}};
  return out;
}

bool rendezvous_reachable(const net::AddressLookup& lookup, std::string_view name, std::uint64_t step) {
  for (auto& candidate : rendezvous_candidates(name, step)) {
    auto completed = net::complete_addr(lookup, std::move(candidate));
    if (!completed) continue;
    for (const auto& t : completed->addrs) {
      // Other kinds of transport address do not count, and one direct address on one candidate is
      // enough.
      if (std::holds_alternative<net::IpAddr>(t)) return true;
    }
  }
  return false;
}

net::Task<std::expected<net::EndpointAddr, MeetError>> meet_probe(std::shared_ptr<net::Endpoint> endpoint,
                                                                  net::EndpointAddr candidate,
                                                                  net::AddressLookup lookup) {
  using Fail = std::unexpected<MeetError>;
  auto conn = co_await net::connect_alpn_with(*endpoint, std::move(candidate), kMeetAlpn, lookup);
  if (!conn) co_return Fail(MeetError::from_endpoint(std::move(conn.error())));
  auto stream = co_await conn->open_bi();
  if (!stream) co_return Fail(MeetError::protocol("open_bi: " + stream.error().text));
  const std::uint8_t probe[] = {kMeetProbeByte};
  if (auto w = co_await stream->send.write_all(probe); !w) {
    co_return Fail(MeetError::protocol("write probe: " + w.error().text));
  }
  // Finishing ends only the sending half; the reply still arrives on recv.
  if (auto f = stream->send.finish(); !f) co_return Fail(MeetError::protocol("finish probe: " + f.error().text));
  std::array<std::uint8_t, 4> len{};
  if (auto r = co_await stream->recv.read_exact(len); !r) {
    co_return Fail(MeetError::protocol("read len: " + r.error().text));
  }
  std::uint32_t n = platform::get_u32(len.data());
  // Checked before the body is allocated. A length of 0 passes here but cannot succeed, as empty
  // input is not valid JSON.
  if (n > kMaxMeetReply) co_return Fail(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  std::vector<std::uint8_t> body(n);
  if (auto r = co_await stream->recv.read_exact(body); !r) {
    co_return Fail(MeetError::protocol("read addr: " + r.error().text));
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    co_return Fail(MeetError::protocol(fmt::format("decode addr: {}", e.what())));
  }
  auto addr = net::endpoint_addr_from_json(parsed);
  if (!addr) co_return Fail(MeetError::protocol("decode addr: " + addr.error()));
  // Closed only after the reply has been read in full, since closing a QUIC connection drops data
  // still on its way.
  conn->close(0, "met");
  co_return std::move(*addr);
}

net::Task<std::expected<net::Connection, MeetError>> rendezvous_meet(std::shared_ptr<net::Endpoint> endpoint,
                                                                     std::string name, std::uint64_t step,
                                                                     MeetOptions options) {
  using Result = std::expected<net::EndpointAddr, MeetError>;
  auto ex = co_await asio::this_coro::executor;
  net::TaskSet<Result> probes(ex);
  for (auto& candidate : rendezvous_candidates(name, step)) {
    probes.spawn(bounded_probe(endpoint, std::move(candidate), options.lookup, options.probe_limit));
  }
  MeetError last = MeetError::protocol("no probe ran");
  while (auto done = co_await probes.next()) {
    // Index 1 holds an exception that escaped the probe, index 0 its normal result. The exception
    // becomes a MeetError, so it counts as one failed probe and the loop goes on to the others.
    if (done->index() == 1) {
      std::string what = "unknown failure";
      try {
        std::rethrow_exception(std::get<1>(*done));
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      last = MeetError::protocol("probe task: " + what);
      continue;
    }
    auto& result = std::get<0>(*done);
    if (!result) {
      last = std::move(result.error());
      continue;
    }
    // From here on the choice is final: if the dial fails, its error is returned and no other
    // probe's answer is tried.
    probes.abort_all();
    auto conn = co_await net::connect_alpn_with(*endpoint, std::move(*result), kPairAlpn, options.lookup);
    if (!conn) co_return std::unexpected(MeetError::from_endpoint(std::move(conn.error())));
    co_return std::move(*conn);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace qev::pairing
