#include "wire/canonical_body.h"

#include <cstdint>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QEV_CANONICAL_SSE2 1
#endif
#include <limits>

namespace qev::wire {
namespace {

constexpr size_t kMaxKeys = 16;  // beyond this the general reader's index pays off

// Whether every byte is printable ASCII (0x20..0x7e) other than the
// backslash. Strings of data (base64 text) are long, so eight bytes are
// tested at a time: a byte below 0x20, above 0x7e or equal to 0x5c sets the
// high bit of its lane in `bad`.
bool printable_without_escapes(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  size_t i = 0;
  std::uint64_t bad = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t below = (w - kOnes * 0x20) & ~w;  // a lane below 0x20
    const std::uint64_t above = w + kOnes * 0x01;          // a lane above 0x7e (or a carry from one)
    const std::uint64_t slash = w ^ (kOnes * 0x5c);
    const std::uint64_t is_slash = (slash - kOnes) & ~slash;  // a lane equal to 0x5c
    bad |= below | above | w | is_slash;
  }
  if (bad & kHigh) return false;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  bool literal(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }

  // A whole number as the general reader would take it: no sign, no
  // leading zero, no fraction or exponent (the caller's next literal fails
  // on those), within 64 bits.
  std::optional<std::uint64_t> whole_number() {
    size_t start = i_;
    std::uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++i_;
    }
    size_t n = i_ - start;
    if (n == 0 || (n > 1 && s_[start] == '0')) return std::nullopt;
    return v;
  }

  // A string of printable ASCII without escapes.
  std::optional<std::string_view> plain_string() {
    if (peek() != '"') return std::nullopt;
    const size_t start = ++i_;
    size_t end = start;
#ifdef QEV_CANONICAL_SSE2
    // Sixteen bytes at a time: the closing quote, and anything before it
    // that is not printable ASCII or is a backslash (signed, the bytes from
    // 0x80 up are below 0x20 too).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end + 16 <= s_.size(); end += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + end));
      const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(c, space),
                                       _mm_or_si128(_mm_cmpeq_epi8(c, del), _mm_cmpeq_epi8(c, backslash)));
      const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, quote)));
      const unsigned odds = static_cast<unsigned>(_mm_movemask_epi8(odd));
      if (quotes != 0) {
        const unsigned at = static_cast<unsigned>(std::countr_zero(quotes));
        if (odds & ((1u << at) - 1)) return std::nullopt;
        end += at;
        i_ = end + 1;
        return s_.substr(start, end - start);
      }
      if (odds != 0) return std::nullopt;
    }
#endif
    const size_t checked = end;
    const void* quote_at = std::memchr(s_.data() + end, '"', s_.size() - end);
    if (!quote_at) return std::nullopt;
    end = static_cast<size_t>(static_cast<const char*>(quote_at) - s_.data());
    if (!printable_without_escapes(s_.substr(checked, end - checked))) return std::nullopt;
    i_ = end + 1;
    return s_.substr(start, end - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<Json> flat_value(Scanner& in) {
  char c = in.peek();
  if (c == '"') {
    auto s = in.plain_string();
    if (!s) return std::nullopt;
    return Json(std::string(*s));
  }
  if (c >= '0' && c <= '9') {
    auto n = in.whole_number();
    if (!n) return std::nullopt;
    return Json(*n);
  }
  if (in.literal("true")) return Json(true);
  if (in.literal("false")) return Json(false);
  if (in.literal("null")) return Json(nullptr);
  return std::nullopt;
}

std::optional<Json> flat_object(Scanner& in) {
  if (!in.literal("{")) return std::nullopt;
  Json obj = Json::object();
  if (in.literal("}")) return obj;
  auto& items = obj.get_ref<Json::object_t&>();
  for (;;) {
    auto key = in.plain_string();
    if (!key || !in.literal(":")) return std::nullopt;
    // A repeated key, or many keys, go the general way.
    if (items.size() == kMaxKeys) return std::nullopt;
    for (const auto& [k, v] : items) {
      if (k == *key) return std::nullopt;
    }
    auto value = flat_value(in);
    if (!value) return std::nullopt;
    items.emplace(std::string(*key), std::move(*value));
    if (in.literal("}")) return obj;
    if (!in.literal(",")) return std::nullopt;
  }
}

}  // namespace

std::optional<Envelope> decode_canonical_body(std::string_view body) {
  Scanner in(body);
  if (!in.literal(R"({"protocol_version":)")) return std::nullopt;
  auto version = in.whole_number();
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!in.literal(R"(,"kind":)")) return std::nullopt;
  auto kind = in.plain_string();
  if (!kind || !in.literal(R"(,"payload":)")) return std::nullopt;
  Json payload;
  if (!in.literal("null")) {
    auto obj = flat_object(in);
    if (!obj) return std::nullopt;
    payload = std::move(*obj);
  }
  if (!in.literal("}") || !in.done()) return std::nullopt;
  Envelope e(std::string(*kind), std::move(payload));
  e.protocol_version = static_cast<std::uint32_t>(*version);
  return e;
}

}  // namespace qev::wire
