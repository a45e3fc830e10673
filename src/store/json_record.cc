/*
 * Parses the store's JSON and gives record readers typed access to the fields. parse_store_json
 * feeds the SAX parser into Builder, which assembles the tree on a stack of open containers,
 * limits the nesting and refuses repeated keys where `record_at` asks for it. record_fields then
 * lines up an object or an array with a field table, and the small typed readers check one value
 * each. Error texts give types, field names and positions, but not the values found.
 */
#include "store/json_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace qev::store {
namespace {

// Builds the document as nlohmann's own DOM parser does, keeping the path
// to the current value so that record objects can refuse repeated keys.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(RecordAt record_at) : record_at_(record_at) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // A key arrives only inside an open object, so there is a frame to look at.
    Frame& f = frames_.back();
    if (f.value.contains(k)) {
      // The key itself is the file's content, which an error text never
      // carries (it may be a seed in a damaged file).
      if (f.record) return fail("a key repeated in one record");
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  // The parser's own message quotes what it last read: only where it
  // stopped is kept.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The position is kept only when no earlier error is set: parse_store_json looks at it first
    // and would otherwise hide the earlier text.
    if (error_.empty()) syntax_error_at_ = position;
    return fail("invalid JSON");
  }

  // The byte offset at which the text stopped parsing, if it did.
  std::optional<std::size_t> syntax_error_at() const { return syntax_error_at_; }

  std::expected<Json, std::string> result() {
    if (!error_.empty()) return std::unexpected(error_);
    if (!done_) return std::unexpected(std::string("incomplete JSON"));
    return std::move(root_);
  }

 private:
  struct Frame {
    // The container built so far; it moves into its parent only when it closes.
    Json value;
    std::string key;  // the key of the member being read, for objects
    bool record = false;
  };

  // The step from the innermost open container to the value about to come.
  JsonStep next_step() const {
    // The count of elements already stored is the index of the next one: after two elements the
    // step is 2.
    const Frame& f = frames_.back();
    if (f.value.is_array()) return JsonStep{true, f.value.size(), {}};
    return JsonStep{false, 0, f.key};
  }

  bool open(Json empty) {
    // Tested before the push, so exactly kMaxJsonDepth containers may be open at once.
    if (frames_.size() >= kMaxJsonDepth) return fail("JSON nested too deeply");
    // The outermost container adds no step, as its path is empty. While anything is open, path_ is
    // one shorter than frames_, and close keeps it so.
    if (!frames_.empty()) path_.push_back(next_step());
    // Must follow the push to path_, because record_at_ expects the path of this very container.
    bool record = empty.is_object() && record_at_(path_);
    frames_.push_back(Frame{std::move(empty), {}, record});
    return true;
  }

  bool close() {
    Json done = std::move(frames_.back().value);
    // The frame goes before put is called, so the finished value lands in its parent, or in root_
    // when no container is left.
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
    return put(std::move(done));
  }

  bool put(Json v) {
    // With nothing open the value is the whole document, which may also be a bare scalar.
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(v));
    } else {
      // A repeated key of an opaque object keeps its first place and its last value.
      f.value[f.key] = std::move(v);
    }
    return true;
  }

  // Returning false makes the parser stop, and the first text given is the one reported.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  RecordAt record_at_;
  std::vector<Frame> frames_;
  std::vector<JsonStep> path_;
  Json root_;
  bool done_ = false;
  std::string error_;
  std::optional<std::size_t> syntax_error_at_;
};

// "line L, column C" (from 1, in bytes) of the byte at `offset`.
std::string position_text(std::string_view text, std::size_t offset) {
  // The offset is capped so the loop stays inside the text. For a newline at offset 1 and an error
  // at offset 4, line is 2, line_start is 2 and the column is 4 - 2 + 1 = 3.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

const char* type_name(const Json& v) {
  // Floats go first because is_number holds for them as well.
  if (v.is_number_float()) return "a float";
  if (v.is_number()) return "an integer";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

std::string wrong_type(const Json& v, std::string_view name, std::string_view expected) {
  return fmt::format("field `{}`: expected {}, found {}", name, expected, type_name(v));
}

}  // namespace

std::expected<Json, std::string> parse_store_json(std::string_view text, RecordAt record_at) {
  Builder builder(record_at);
  // `true` makes text after the value an error, and `false` keeps comments from being accepted.
  bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (auto at = builder.syntax_error_at()) {
    // nlohmann counts the byte it stopped at as read.
    return std::unexpected("invalid JSON at " + position_text(text, *at > 0 ? *at - 1 : 0));
  }
  auto result = builder.result();
  if (!ok && result) return std::unexpected(std::string("invalid JSON"));
  return result;
}

// A scalar has depth 0, [] has 1 and [[1]] has 2.
size_t json_depth(const Json& value) {
  // (value, its depth); an explicit stack, since a value built in memory
  // may be nested far deeper than the call stack allows.
  std::vector<std::pair<const Json*, size_t>> todo{{&value, 0}};
  size_t deepest = 0;
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Gives one pointer per table entry, in table order, with null for an absent field. The pointers
// lead into `value`, which must outlive them and stay unchanged.
std::expected<std::vector<const Json*>, std::string> record_fields(
    const Json& value, std::span<const RecordField> fields, std::string_view what) {
  std::vector<const Json*> out(fields.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == it.key()) out[i] = &it.value();
      }
    }
  } else if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("{}: array of {} values, expected at most {}", what,
                                         value.size(), fields.size()));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < value.size()) {
        out[i] = &value[i];
      } else if (fields[i].rule == FieldRule::kRequired ||
                 fields[i].rule == FieldRule::kOptional) {
        return std::unexpected(fmt::format("{}: array of {} values, expected {}", what,
                                           value.size(), fields.size()));
      }
    }
  } else {
    return std::unexpected(fmt::format("{}: expected an object or an array, found {}", what,
                                       type_name(value)));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].rule == FieldRule::kRequired && out[i] == nullptr) {
      return std::unexpected(fmt::format("{}: missing field `{}`", what, fields[i].name));
    }
    bool optional =
        fields[i].rule == FieldRule::kOptional || fields[i].rule == FieldRule::kTrailingOptional;
    // A null in an optional field counts as absent. In a required field it keeps its pointer, and
    // the typed reader refuses it.
    if (optional && out[i] != nullptr && out[i]->is_null()) {
      out[i] = nullptr;
    }
  }
  return out;
}

std::expected<std::string, std::string> json_string(const Json& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, name, "a string"));
  return v.get<std::string>();
}

std::expected<uint64_t, std::string> json_u64(const Json& v, std::string_view name) {
  // The parser stores non-negative integers as unsigned, but a value built in memory may hold them
  // as signed, so both forms are taken. -1 and 5.0 are refused.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::unexpected(wrong_type(v, name, "an unsigned 64-bit integer"));
}

std::expected<uint32_t, std::string> json_u32(const Json& v, std::string_view name) {
  auto wide = json_u64(v, name);
  // A wrong type and a number that is too large, such as 4294967296, share this error, which names
  // the 32-bit type and not the 64-bit one.
  if (!wide || *wide > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(wrong_type(v, name, "an unsigned 32-bit integer"));
  }
  return static_cast<uint32_t>(*wide);
}

std::expected<bool, std::string> json_bool(const Json& v, std::string_view name) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(v, name, "a boolean"));
  return v.get<bool>();
}

// Object members are matched by key in any order, array elements by position. It recurses once per
// level, so the depth of the values is bounded by the call stack.
bool json_equal_unordered(const Json& a, const Json& b) {
  bool a_int = a.is_number_integer();  // true for unsigned as well
  bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    // An integer never equals a float: 1 and 1.0 differ.
    if (!a_int || !b_int) return false;
    bool a_neg = !a.is_number_unsigned() && a.get<int64_t>() < 0;
    bool b_neg = !b.is_number_unsigned() && b.get<int64_t>() < 0;
    // Signs are compared first, as a signed -1 read as unsigned would equal 18446744073709551615.
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
    return a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so no
    // second pass over `b` is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_unordered(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace qev::store
