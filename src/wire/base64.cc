#include "wire/base64.h"

#include <array>

#include <fmt/format.h>

namespace qev::wire {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

void encode_into(char* out, const unsigned char* in, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  if (size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

std::string invalid_symbol(unsigned char c, size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  // Grown without filling: every new byte is written by the encoder.
  const size_t at = out.size();
  const size_t size = at + base64_encoded_size(bytes.size());
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    encode_into(p + at, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return size;
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// The checking decoder: every rule in turn, so that a refused text gets the
// exact reason. base64_decode gives canonical texts to the fast path below
// and whatever that path does not take to this one.
std::expected<std::string, std::string> decode_checked(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Where the padding starts, if any; everything before it must be alphabet.
  size_t data_len = n;
  for (size_t i = 0; i < n; ++i) {
    if (kDecode[in[i]] != kBad) continue;
    if (in[i] != '=') return std::unexpected(invalid_symbol(in[i], i));
    data_len = i;
    for (size_t j = i; j < n; ++j) {
      if (in[j] == '=') continue;
      // A stranger after the padding is named itself; a symbol, the padding.
      if (kDecode[in[j]] == kBad) return std::unexpected(invalid_symbol(in[j], j));
      return std::unexpected(invalid_symbol(in[i], i));
    }
    break;
  }
  const size_t pad = n - data_len;
  if (n % 4 != 0) {
    if (pad == 0 && n % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", n));
    return std::unexpected(std::string("Invalid padding"));
  }
  // A complete group holds 2, 3 or 4 symbols; padding fills the rest.
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.resize(data_len / 4 * 3 + (pad == 0 ? 0 : 3 - pad));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t v = (std::uint32_t{kDecode[in[i]]} << 18) | (std::uint32_t{kDecode[in[i + 1]]} << 12) |
                      (std::uint32_t{kDecode[in[i + 2]]} << 6) | kDecode[in[i + 3]];
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  if (pad > 0) {
    std::uint32_t v = (std::uint32_t{kDecode[in[i]]} << 18) | (std::uint32_t{kDecode[in[i + 1]]} << 12);
    if (pad == 1) v |= std::uint32_t{kDecode[in[i + 2]]} << 6;
    // The bits past the last whole byte must be zero in canonical text.
    std::uint32_t unused = pad == 2 ? (v & 0xffff) : (v & 0xff);
    if (unused != 0) {
      size_t last = data_len - 1;
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", in[last], last));
    }
    o[0] = static_cast<unsigned char>(v >> 16);
    if (pad == 1) o[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // One pass over a canonical text: a symbol outside the alphabet (padding
  // in the wrong place too) maps to kBad, whose high bit survives the OR of
  // a group's four values. Anything unusual goes to the checking decoder.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n % 4 != 0) return decode_checked(text);
  size_t pad = 0;
  if (n > 0 && in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
  const size_t whole = pad == 0 ? n : n - 4;  // groups without padding
  std::string out;
  out.resize(n / 4 * 3 - pad);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (size_t i = 0; i < whole; i += 4) {
    const std::uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) & 0x80) return decode_checked(text);
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
    o += 3;
  }
  if (pad > 0) {
    const std::uint32_t a = kDecode[in[whole]], b = kDecode[in[whole + 1]];
    const std::uint32_t c = pad == 1 ? kDecode[in[whole + 2]] : 0;
    if ((a | b | c) & 0x80) return decode_checked(text);
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    // The bits past the last whole byte must be zero in canonical text.
    if ((pad == 2 ? (v & 0xffff) : (v & 0xff)) != 0) return decode_checked(text);
    o[0] = static_cast<unsigned char>(v >> 16);
    if (pad == 1) o[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace qev::wire
