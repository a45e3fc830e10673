/*
 * Parses JSON text into a tree under the caller's limits, and turns trees back into text or into
 * short descriptions for messages. parse_json runs nlohmann's SAX parser over a DomBuilder, which
 * places each value through a stack of open containers and stops the parse by returning false. The
 * first error text recorded is the one reported. Library exceptions are caught at parsing and
 * dumping and become strings, so callers handle std::expected values.
 */
#include "wire/json.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/quoted_text.h"

namespace qev::wire {
namespace {

using Object = Json::object_t;
using ObjectItems = std::vector<Object::value_type>;  // ordered_map is a vector of pairs

// nlohmann prefixes its texts with "[json.exception.<name>.<id>] ".
std::string strip_exception_id(std::string_view what) {
  // For example, "[json.exception.parse_error.101] parse error" becomes "parse error"; text
  // without the prefix is returned unchanged.
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Positions of an object's keys, hashed, so that building an object with
// many keys stays linear; small objects are searched directly.
class KeyIndex {
 public:
  // The set stores positions instead of pointers to keys, because the items move when the vector
  // grows. The vector object itself must stay at its address, since hashing and comparing go
  // through `items`.
  explicit KeyIndex(const ObjectItems* items)
      : set_(16, Hash{items}, Eq{items}) {
    for (size_t i = 0; i < items->size(); ++i) set_.insert(i);
  }
  std::optional<size_t> find(std::string_view key) const {
    auto it = set_.find(key);
    if (it == set_.end()) return std::nullopt;
    return *it;
  }
  void add(size_t i) { set_.insert(i); }

 private:
  // With is_transparent on both functors, find can look up a string_view without a stored
  // position. The two hash overloads must agree for the same text, so the position one forwards to
  // the other.
  struct Hash {
    using is_transparent = void;
    const ObjectItems* items;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(size_t i) const { return (*this)(std::string_view((*items)[i].first)); }
  };
  struct Eq {
    using is_transparent = void;
    const ObjectItems* items;
    std::string_view key(size_t i) const { return (*items)[i].first; }
    std::string_view key(std::string_view s) const { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a) == key(b);
    }
  };
  std::unordered_set<size_t, Hash, Eq> set_;
};

constexpr size_t kIndexFrom = 16;  // keys before an object gets a KeyIndex

// Builds the DOM from SAX events, counting depth and watching repeated keys.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(const ParseOptions& options) : options_(options) {}

  bool null() override { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return fail("binary value in JSON text"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // The parser reports keys only inside an object, so the stack is not empty and its top is that
    // object.
    Frame& f = stack_.back();
    auto& items = static_cast<ObjectItems&>(*f.container->get_ptr<Object*>());
    std::optional<size_t> at;
    if (f.index) {
      at = f.index->find(k);
    } else {
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].first == k) {
          at = i;
          break;
        }
      }
    }
    // A repeated key reuses its slot: {"a":1,"b":2,"a":3} ends with a = 3, still ahead of b.
    if (at) {
      // One open container means the root object, so only its keys are refused; with the option
      // set, {"a":{"b":1,"b":2}} still passes and b is 2.
      if (stack_.size() == 1 && options_.refuse_repeated_top_keys) {
        return fail(fmt::format("duplicate field `{}`", k));
      }
      pending_ = &items[*at].second;
      return true;
    }
    // Appending to the vector directly skips ordered_map's own linear search, which the lookup
    // above has already replaced. The key may be moved from only now that the lookup is done.
    items.emplace_back(std::move(k), Json());
    // The sixteenth distinct key builds the index over all items, itself included; later keys are
    // added one at a time. Either way the item must already be in the vector, because hashing
    // reads its key from there.
    if (f.index) {
      f.index->add(items.size() - 1);
    } else if (items.size() >= kIndexFrom) {
      f.index = std::make_unique<KeyIndex>(&items);
    }
    pending_ = &items.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = strip_exception_id(ex.what());
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the parent's storage. This holds because a parent gains no elements while a
    // child is open, so its vector cannot reallocate under the pointer.
    Json* container;
    std::unique_ptr<KeyIndex> index;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a value where the parser stands; returns where it went.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back().container;
    // An array takes the value at its end; in an object it goes to the slot that the preceding key
    // chose.
    if (top->is_array()) {
      auto& arr = *top->get_ptr<Json::array_t*>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(Json&& container) {
    // Checked before the container is placed. With a max_depth of 127, 127 nested containers pass
    // and the next is refused; scalars add no depth.
    if (stack_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded");
    Json* at = put(std::move(container));
    stack_.push_back(Frame{at, nullptr});
    return true;
  }

  bool close() {
    // Only the stack entry goes; the finished container already sits in its parent or in root_.
    stack_.pop_back();
    return true;
  }

  // Held by reference, so the options must outlive the builder; parse_json keeps both for the
  // whole parse.
  const ParseOptions& options_;
  Json root_;
  std::vector<Frame> stack_;
  // Valid from a key to its value. A nested container is placed through it before its own keys
  // overwrite it, and the parent's next key sets it again.
  Json* pending_ = nullptr;
  std::string error_;
};

std::string describe_float(double v) {
  if (!std::isfinite(v)) return fmt::format("floating point `{}`", v);
  // In fixed form the largest double has 309 digits and the tiniest ones need under 330
  // characters, so the conversion cannot run out of room.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // Keeps whole floats distinct from integers: 1e3 is written "1000" and becomes "1000.0", while
  // 2.5 stays as it is.
  if (text.find('.') == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, const ParseOptions& options) {
  // nlohmann's parser skips a UTF-8 byte-order mark silently, so it has to be refused before
  // parsing starts.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("byte-order mark before the JSON value at line 1, column 1"));
  }
  DomBuilder builder(options);
  bool ok = false;
  try {
    // sax_parse is strict by default: after the first value only white space may follow.
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const nlohmann::detail::exception& e) {
    return std::unexpected(strip_exception_id(e.what()));
  }
  if (!ok) {
    // The builder's text names the cause; the general one below covers a stop that recorded none.
    if (!builder.error().empty()) return std::unexpected(builder.error());
    return std::unexpected(std::string("invalid JSON text"));
  }
  return builder.take_root();
}

std::expected<std::string, std::string> dump_json(const Json& value) {
  try {
    // dump throws on a string that is not valid UTF-8, so a tree built in memory can fail here.
    return value.dump();
  } catch (const nlohmann::detail::exception& e) {
    return std::unexpected(strip_exception_id(e.what()));
  }
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores non-negative integers as unsigned and negative ones as signed. Reading
    // each by its own type keeps values above the signed range, such as 18446744073709551615,
    // intact.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return "string " + platform::quoted_text(value.get_ref<const std::string&>(), platform::ControlEscape::kBraced);
    // Containers are named by kind only, so the description stays short however much they hold.
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

}  // namespace qev::wire
