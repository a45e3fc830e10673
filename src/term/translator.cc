/*
 * Exchanges lines of JSON with a child process. spawn_translator divides the work in two: the
 * Translator keeps the child and its input, while a detached thread in translator_read_loop owns
 * the output and the command channel, so neither refers to the other. On the way out, send encodes
 * a message and writes it under stdin_mu_. On the way back, the loop cuts the output into lines,
 * and decode_key_cmd picks the command that fits the values TopLevel collected. Lines that do not
 * decode are logged and passed over.
 */
#include "term/translator.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/handle_io.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "term/line_splitter.h"

namespace qev::term {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- KeyCmd decoding -------------------------------------------------------

// One value directly inside the top-level object or array.
struct Value {
  enum class Type { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kObject, kArray };
  Type type = Type::kNull;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
};

// Collects the top level of a JSON value: the object's members in order
// (repeated names kept, unlike a parsed json object) or the array's items.
class TopLevel : public nlohmann::json_sax<json> {
 public:
  enum class Shape { kScalar, kObject, kArray };
  Shape shape = Shape::kScalar;
  std::vector<std::pair<std::string, Value>> entries;
  std::string error;

  bool null() override { return add({}); }
  bool boolean(bool v) override {
    Value x;
    x.type = Value::Type::kBool;
    x.boolean = v;
    return add(std::move(x));
  }
  // The value of a negative number is dropped: delay_ms takes only kUnsigned, so the type alone
  // refuses it.
  bool number_integer(number_integer_t) override { return add(typed(Value::Type::kSigned)); }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.type = Value::Type::kUnsigned;
    x.number = v;
    return add(std::move(x));
  }
  bool number_float(number_float_t, const string_t&) override { return add(typed(Value::Type::kFloat)); }
  bool string(string_t& v) override {
    Value x;
    x.type = Value::Type::kString;
    x.text = std::move(v);
    return add(std::move(x));
  }
  bool binary(binary_t&) override { return add(typed(Value::Type::kArray)); }
  bool start_object(std::size_t) override { return open(Shape::kObject, Value::Type::kObject); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Shape::kArray, Value::Type::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  static Value typed(Value::Type t) {
    Value x;
    x.type = t;
    return x;
  }
  // Keeps only direct children of the top level. Other values still return true, so the parser
  // goes on and a syntax error later in the line is found.
  bool add(Value v) {
    if (depth_ == 1) entries.emplace_back(shape == Shape::kObject ? std::move(key_) : std::string(), std::move(v));
    return true;
  }
  // A nested container is recorded in its parent before depth_ goes up: {"key":{"a":1}} yields one
  // entry, key as kObject, and the 1, met at depth 2, is dropped.
  bool open(Shape top, Value::Type nested) {
    if (depth_ == 0) shape = top;
    else add(typed(nested));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

// The one value an alternative with the single field `name` reads: from an
// object, the member of that name (missing or repeated: nothing); from an
// array, its only item.
const Value* field(const TopLevel& top, std::string_view name) {
  // Items have no names, so position in the order of attempts and type decide: [5] becomes a
  // Delay, and ["a"] a Key, never a Text.
  if (top.shape == TopLevel::Shape::kArray) {
    return top.entries.size() == 1 ? &top.entries[0].second : nullptr;
  }
  if (top.shape != TopLevel::Shape::kObject) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : top.entries) {
    if (k != name) continue;
    // With {"key":"a","key":"b","text":"c"} key finds nothing, and decode_key_cmd goes on to
    // return Text c.
    if (found) return nullptr;
    found = &v;
  }
  return found;
}

// ---- Reading from the binary ----------------------------------------------

void report_line(std::string&& line) { platform::event_line(std::move(line)); }

// "line longer than 1048576 bytes, ...: {"text":"xxxx…": never the line
// itself, which may be huge.
void report_too_long(std::string_view head) {
  // Such lines arrive before the UTF-8 check, so the head may hold malformed bytes.
  report_line(fmt::format(
      "TRANSLATION_BIN_BAD_LINE: line longer than {} bytes, skipped to the next line feed: {}…\n",
      kMaxTranslatorLine, platform::utf8_lossy(head)));
}

void handle_line(std::string_view raw, platform::Sender<KeyCmd>& commands, bool* receiver_gone) {
  std::string_view line = platform::trim_unicode_space(raw);
  if (line.empty()) return;
  auto cmd = decode_key_cmd(line);
  if (!cmd) {
    report_line(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}\n", cmd.error(), line));
    return;
  }
  if (!commands.send(std::move(*cmd))) *receiver_gone = true;
}

}  // namespace

// A member of the wrong type does not end the search: {"key":1,"text":"a"} gives Text a. Members
// that no alternative names are ignored. The last argument of sax_parse is its strict flag, which
// makes anything after the value an error.
std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line) {
  TopLevel top;
  if (!json::sax_parse(line, &top, json::input_format_t::json, true)) {
    return std::unexpected(top.error.empty() ? std::string("invalid JSON") : top.error);
  }
  if (const Value* v = field(top, "key"); v && v->type == Value::Type::kString) return Key{v->text};
  if (const Value* v = field(top, "text"); v && v->type == Value::Type::kString) return Text{v->text};
  if (const Value* v = field(top, "delay_ms"); v && v->type == Value::Type::kUnsigned) return Delay{v->number};
  if (const Value* v = field(top, "commit"); v && v->type == Value::Type::kBool) return Commit{v->boolean};
  return std::unexpected(std::string("data did not match any variant of untagged enum KeyCmd"));
}

std::expected<std::string, std::string> encode_to_binary(const ToBinary& message) {
  // dump throws on malformed UTF-8; the catch below turns that into the returned error.
  try {
    return std::visit(
        [](const auto& m) -> std::string {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, InitMessage>) {
            return fmt::format(R"({{"type":"init","endpoint_id":{},"node":{}}})", json(m.endpoint_id).dump(),
                               m.node ? json(*m.node).dump() : "null");
          } else if constexpr (std::is_same_v<M, EventMessage>) {
            // The envelope goes out as a JSON string, not as nested JSON. Line feeds inside it are
            // escaped, which keeps the message on one line.
            return fmt::format(R"({{"type":"event","envelope":{}}})", json(m.envelope).dump());
          } else {
            return R"({"type":"input"})";
          }
        },
        message);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Translator::~Translator() { shutdown(); }

std::error_code Translator::send(const ToBinary& message) {
  auto text = encode_to_binary(message);
  // Nothing has been written yet, so a message that cannot be encoded leaves the input usable for
  // the next send.
  if (!text) return std::make_error_code(std::errc::invalid_argument);
  text->push_back('\n');
  std::lock_guard lock(stdin_mu_);
  if (!stdin_) return {};
  if (part_written_) return std::make_error_code(std::errc::protocol_error);
  std::size_t written = 0;
  // The lock is held through the write so that lines of two senders cannot mix. The deadline
  // starts once the lock is held, so time spent waiting for another sender does not count against
  // it.
  std::error_code ec = platform::write_pipe_until(stdin_.get(), *text, Clock::now() + kTranslatorWriteTimeout, &written);
  // Half a line stays in the pipe: whatever came next would be glued onto it.
  if (ec && written > 0) part_written_ = true;
  return ec;
}

void Translator::close_stdin() {
  std::lock_guard lock(stdin_mu_);
  stdin_.reset();
}

// The input closes first, since its end is the binary's cue to exit. child_mu_ is then held to the
// end: a second caller waits, then finds child_ empty.
void Translator::shutdown() {
  close_stdin();
  std::lock_guard lock(child_mu_);
  if (!child_) return;
  auto deadline = Clock::now() + kTranslatorExitGrace;
  for (;;) {
    auto exited = child_->try_wait();
    if (!exited) break;
    if (*exited) {
      child_.reset();
      return;
    }
    // Tested after try_wait, so a binary that has already exited is reaped without a kill.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTranslatorExitPoll);
  }
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

std::expected<std::shared_ptr<Translator>, std::error_code> spawn_translator(
    const std::string& path, platform::Sender<KeyCmd> commands, platform::ThreadGroup* threads) {
  auto child = platform::ChildProcess::spawn_piped(path);
  if (!child) return std::unexpected(child.error());
  // Read now, because child is moved from below.
  std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(child->pid());
  platform::OwnedFd out = child->take_stdout();
  platform::OwnedFd in = child->take_stdin();
  // Writes wait with poll up to their deadline instead of blocking forever.
  if (std::error_code ec = platform::set_nonblocking(in.get())) return std::unexpected(ec);
  // Should the thread not start, `child` goes here, which kills and reaps
  // the binary.
  auto reading = platform::start_thread(
      "translation_reader",
      platform::counted_in(threads, [out = std::move(out), commands = std::move(commands)]() mutable {
        translator_read_loop(std::move(out), std::move(commands));
      }));
  if (!reading) return std::unexpected(reading.error());
  // The thread owns all it uses, so it may outlive the Translator.
  reading->detach();
  // The constructor is private and open to this friend only, which rules out make_shared.
  return std::shared_ptr<Translator>(new Translator(pid, std::move(*child), std::move(in)));
}

void translator_read_loop(platform::OwnedFd output, platform::Sender<KeyCmd> commands) {
  try {
    LineSplitter lines(kMaxTranslatorLine);
    std::vector<char> buf(kTranslatorReadSize);
    bool receiver_gone = false;
    // False when the loop must end: a line that is not UTF-8, or nobody
    // left to take commands.
    auto handle = [&](const LineSplitter::Event& event) {
      if (event.kind == LineSplitter::Event::Kind::kTooLong) {
        report_too_long(event.text);
        return true;
      }
      if (!platform::is_valid_utf8(event.text)) return false;
      handle_line(event.text, commands, &receiver_gone);
      return !receiver_gone;
    };
    for (;;) {
      auto n = platform::read_waiting(output.get(), buf.data(), buf.size());
      // End of output and a read error both lead to finish(), which hands over an unfinished last
      // line.
      if (!n || *n == 0) break;
      lines.feed(std::string_view(buf.data(), *n));
      // One read may complete several lines or none.
      while (auto event = lines.next()) {
        if (!handle(*event)) return;
      }
    }
    // A last line without a line feed still counts.
    if (auto last = lines.finish()) handle(*last);
  } catch (const std::exception& e) {
    platform::event_line(fmt::format("translation reader thread failed: {}\n", e.what()));
  } catch (...) {
    platform::event_line("translation reader thread failed\n");
  }
}

}  // namespace qev::term
