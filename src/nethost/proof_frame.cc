/*
 * Converts admission messages to and from byte bodies, and moves bodies over a stream as
 * length-led frames. The two halves do not depend on each other: the codec sees only a finished
 * body, and the frame functions never look inside one, so the roster exchange sends its own bodies
 * through the same frames.
 */
#include "nethost/proof_frame.h"

#include <cstring>

#include "platform/big_endian.h"
#include "platform/utf8.h"

namespace qev::nethost {
namespace {


// True when [pos, pos + n) lies within `size`, without overflowing.
bool fits(std::size_t pos, std::size_t n, std::size_t size) { return pos <= size && n <= size - pos; }

}  // namespace

std::vector<std::uint8_t> encode_seedproof_msg(const SeedProofMsg& msg) {
  std::vector<std::uint8_t> out;
  if (auto* raw = std::get_if<RawMsg>(&msg)) {
    // Kind byte and 32-byte value.
    out.reserve(33);
    out.push_back(raw->kind);
    out.insert(out.end(), raw->value.begin(), raw->value.end());
  } else if (auto* offer = std::get_if<OfferMsg>(&msg)) {
    // Kind, nonce and count take 1 + 32 + 4 = 37 bytes. The 16 per name is only an estimate;
    // longer names make the vector grow.
    out.reserve(37 + 16 * offer->names.size());
    out.push_back(2);
    out.insert(out.end(), offer->nonce.begin(), offer->nonce.end());
    platform::put_u32(out, static_cast<std::uint32_t>(offer->names.size()));
    for (const auto& n : offer->names) {
      platform::put_u32(out, static_cast<std::uint32_t>(n.size()));
      out.insert(out.end(), n.begin(), n.end());
    }
  } else {
    const auto& proofs = std::get<ProofsMsg>(msg);
    // Exact size: 5 bytes of kind and count, then 8 + 32 per entry, so two entries make 85.
    out.reserve(5 + 40 * proofs.entries.size());
    out.push_back(3);
    platform::put_u32(out, static_cast<std::uint32_t>(proofs.entries.size()));
    for (const auto& [epoch, proof] : proofs.entries) {
      platform::put_u64(out, epoch);
      out.insert(out.end(), proof.begin(), proof.end());
    }
  }
  return out;
}

std::optional<SeedProofMsg> decode_seedproof_msg(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::nullopt;
  const std::uint8_t kind = body[0];
  std::span<const std::uint8_t> rest = body.subspan(1);
  const std::uint8_t* p = rest.data();
  switch (kind) {
    case 0:
    case 1: {
      if (rest.size() != 32) return std::nullopt;
      RawMsg m{kind, {}};
      std::memcpy(m.value.data(), p, 32);
      return m;
    }
    case 2: {
      // The nonce (32) and the count (4) are read without further checks, so both must be there.
      if (rest.size() < 36) return std::nullopt;
      OfferMsg m;
      std::memcpy(m.nonce.data(), p, 32);
      std::uint32_t n = platform::get_u32(p + 32);
      // The count is only the sender's claim, so it reserves at most 64 slots; a count larger than
      // the body can hold fails in the loop.
      m.names.reserve(std::min<std::uint32_t>(n, 64));
      std::size_t pos = 36;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!fits(pos, 4, rest.size())) return std::nullopt;
        std::uint32_t len = platform::get_u32(p + pos);
        pos += 4;
        if (!fits(pos, len, rest.size())) return std::nullopt;
        std::string_view name(reinterpret_cast<const char*>(p + pos), len);
        if (!platform::is_valid_utf8(name)) return std::nullopt;
        m.names.emplace_back(name);
        pos += len;
      }
      if (pos != rest.size()) return std::nullopt;
      return m;
    }
    case 3: {
      if (rest.size() < 4) return std::nullopt;
      std::uint32_t n = platform::get_u32(p);
      // make_proofs yields one entry for the current seed and at most one for the previous.
      if (n > 2) return std::nullopt;
      ProofsMsg m;
      std::size_t pos = 4;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!fits(pos, 40, rest.size())) return std::nullopt;
        ProofEntry e;
        e.first = platform::get_u64(p + pos);
        std::memcpy(e.second.data(), p + pos + 8, 32);
        m.entries.push_back(e);
        pos += 40;
      }
      if (pos != rest.size()) return std::nullopt;
      return m;
    }
    default:
      return std::nullopt;
  }
}

net::Task<ProofFrameRead> read_proof_frame_heard(net::RecvStream& recv, std::size_t limit) {
  ProofFrameRead out;
  std::array<std::uint8_t, 4> len_bytes{};
  auto got = co_await recv.read_exact(len_bytes);
  if (!got) co_return out;
  // Set before the length is judged, so a refused or cut-off body still counts as heard.
  out.length_arrived = true;
  std::uint32_t len = platform::get_u32(len_bytes.data());
  // Checked before the allocation, so a peer's length costs at most `limit` bytes. After a refusal
  // the body is still in the stream, and the next read would not start at a frame.
  if (len == 0 || len > limit) co_return out;
  std::vector<std::uint8_t> body(len);
  auto body_got = co_await recv.read_exact(body);
  if (body_got) out.body = std::move(body);
  co_return out;
}

net::Task<std::optional<std::vector<std::uint8_t>>> read_proof_frame(net::RecvStream& recv, std::size_t limit) {
  ProofFrameRead read = co_await read_proof_frame_heard(recv, limit);
  co_return std::move(read.body);
}

net::Task<bool> write_proof_frame(net::SendStream& send, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> len;
  // Length and body are two writes that form one frame: nothing else may write to this stream
  // between them.
  platform::put_u32(len, static_cast<std::uint32_t>(body.size()));
  auto wrote = co_await send.write_all(len);
  if (!wrote) co_return false;
  auto wrote_body = co_await send.write_all(body);
  co_return wrote_body.has_value();
}

}  // namespace qev::nethost
