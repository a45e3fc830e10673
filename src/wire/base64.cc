#include "wire/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The decoding table pre-shifted for each place in a group of four, so that
// a group is the OR of four look-ups; a symbol outside the alphabet sets bit
// 24, above the group's 24 bits.
constexpr std::uint32_t kBadBit = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_group_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      t[place][c] = kDecode[c] == kBad ? kBadBit : std::uint32_t{kDecode[c]} << (18 - 6 * place);
    }
  }
  return t;
}
constexpr auto kGroup = make_group_tables();

// Two symbols for each 12 bits, in text order.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr auto kPairs = make_pair_table();

#if defined(__GNUC__) && defined(__x86_64__)
#define QEV_BASE64_SSSE3 1

// Sixteen symbols at a time with SSSE3 (the nibble look-up decoder of Muła
// and Lemire): each block of 16 symbols becomes 12 bytes, stored as 16, so
// the caller leaves room behind. Stops before the first block that holds a
// symbol outside the alphabet; the symbols taken, a multiple of 16.
__attribute__((target("ssse3"))) size_t decode_blocks_ssse3(const unsigned char* in, size_t n,
                                                            unsigned char* out) {
  // Per low nibble and per high nibble, bit sets that share a bit exactly
  // when the symbol is outside the alphabet.
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                       0x1b, 0x1b, 0x1b, 0x1a);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10);
  // What to add to a symbol, by its high nibble ('/' one place down).
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask_2f = _mm_set1_epi8(0x2f);
  const __m128i zero = _mm_setzero_si128();
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(text, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(text, mask_2f);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)) != 0xffff) break;
    const __m128i eq_2f = _mm_cmpeq_epi8(text, mask_2f);
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
    const __m128i values = _mm_add_epi8(text, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, pack_pairs);  // a << 6 | b
    const __m128i quads = _mm_madd_epi16(pairs, pack_quads);      // ab << 12 | cd
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(quads, order));
    out += 12;
  }
  return i;
}

// The same decoder thirty-two symbols at a time with AVX2: each 128-bit
// lane decodes its sixteen symbols as above, and the two lanes' twelve
// bytes are packed together, 24 bytes stored as 32: the caller leaves room
// for 8 more behind. Same stopping rule; the symbols taken, a multiple of
// 32.
__attribute__((target("avx2"))) size_t decode_blocks_avx2(const unsigned char* in, size_t n,
                                                          unsigned char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                          0x1a, 0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                          0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                            19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                         5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), zero))) !=
        0xffffffffu) {
      break;
    }
    const __m256i eq_2f = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, pack_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    out += 24;
  }
  return i;
}

// Twelve bytes to sixteen symbols at a time with SSSE3 (Muła's encoder):
// the bytes of each group of three are spread over a 32-bit lane, the four
// 6-bit values cut out by multiplies, and each value mapped to its symbol
// by adding the offset of its range. Loads 16 bytes per 12 taken, so it
// stops 4 bytes early; the bytes taken, a multiple of 12.
__attribute__((target("ssse3"))) size_t encode_blocks_ssse3(const unsigned char* in, size_t n, char* out) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i mask_ac = _mm_set1_epi32(0x0fc0fc00);
  const __m128i mul_ac = _mm_set1_epi32(0x04000040);
  const __m128i mask_bd = _mm_set1_epi32(0x003f03f0);
  const __m128i mul_bd = _mm_set1_epi32(0x01000010);
  const __m128i fifty_one = _mm_set1_epi8(51);
  const __m128i twenty_six = _mm_set1_epi8(26);
  const __m128i thirteen = _mm_set1_epi8(13);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    const __m128i bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(bytes, mask_ac), mul_ac);
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(bytes, mask_bd), mul_bd);
    const __m128i values = _mm_or_si128(ac, bd);
    // 0..25 -> 13, 26..51 -> 0, 52..63 -> 1..12: the place of its offset.
    __m128i range = _mm_subs_epu8(values, fifty_one);
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(twenty_six, values), thirteen));
    const __m128i symbols = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), symbols);
    out += 16;
  }
  return i;
}

bool have_ssse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

void encode_into(char* out, const unsigned char* in, size_t n) {
  size_t i = 0;
#ifdef QEV_BASE64_SSSE3
  if (n >= 16 && have_ssse3()) {
    i = encode_blocks_ssse3(in, n, out);
    out += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xfff].data(), 2);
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
  // Grown without filling: every new byte is written by the encoder. The
  // size is returned as computed here: g++ 12's library hands the callback
  // the capacity, not the size asked.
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
  // in the wrong place too) sets kBadBit. Anything unusual goes to the
  // checking decoder for its reason.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n % 4 != 0) return decode_checked(text);
  size_t pad = 0;
  if (n > 0 && in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
  const size_t whole = pad == 0 ? n : n - 4;  // groups without padding
  bool bad = false;
  std::string out;
  const size_t size = n / 4 * 3 - pad;
  out.resize_and_overwrite(size, [&](char* start, size_t) {
    auto* o = reinterpret_cast<unsigned char*>(start);
    auto group = [&](size_t i) {
      return kGroup[0][in[i]] | kGroup[1][in[i + 1]] | kGroup[2][in[i + 2]] | kGroup[3][in[i + 3]];
    };
    size_t i = 0;
    std::uint32_t seen = 0;
#ifdef QEV_BASE64_SSSE3
    // Blocks of 32 while 12 more symbols of whole groups follow, which
    // overwrite the 8 spare bytes each block stores; then blocks of 16
    // while 8 more follow, over the 4 spare bytes of those.
    if (whole >= 44 && have_avx2()) {
      i = decode_blocks_avx2(in, whole - 12, o);
      o += i / 4 * 3;
    }
    if (whole >= i + 24 && have_ssse3()) {
      const size_t k = decode_blocks_ssse3(in + i, whole - 8 - i, o);
      i += k;
      o += k / 4 * 3;
    }
#endif
    // Four bytes stored per group of three while a whole group follows.
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= whole; i += 4) {
        const std::uint32_t v = group(i);
        seen |= v;
        const std::uint32_t be = std::byteswap(v << 8);
        std::memcpy(o, &be, 4);
        o += 3;
      }
    }
    for (; i < whole; i += 4) {
      const std::uint32_t v = group(i);
      seen |= v;
      o[0] = static_cast<unsigned char>(v >> 16);
      o[1] = static_cast<unsigned char>(v >> 8);
      o[2] = static_cast<unsigned char>(v);
      o += 3;
    }
    if (pad > 0) {
      const std::uint32_t v = kGroup[0][in[whole]] | kGroup[1][in[whole + 1]] |
                              (pad == 1 ? kGroup[2][in[whole + 2]] : 0);
      seen |= v;
      // The bits past the last whole byte must be zero in canonical text.
      if ((pad == 2 ? (v & 0xffff) : (v & 0xff)) != 0) seen |= kBadBit;
      o[0] = static_cast<unsigned char>(v >> 16);
      if (pad == 1) o[1] = static_cast<unsigned char>(v >> 8);
    }
    bad = (seen & kBadBit) != 0;
    return size;
  });
  if (bad) return decode_checked(text);
  return out;
}

}  // namespace qev::wire
