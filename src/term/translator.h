// The translation binary: a child process that turns text addressed to an
// endpoint into key commands. We write ToBinary lines to its standard input;
// a reader thread turns each line of its standard output into a KeyCmd and
// sends it on a channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/channel.h"
#include "platform/child_process.h"
#include "platform/owned_fd.h"
#include "platform/thread_group.h"

namespace qev::term {

// Messages to the binary, one compact JSON object per line, tagged "type".
struct InitMessage {  // {"type":"init","endpoint_id":...,"node":... or null}
  std::string endpoint_id;
  std::optional<std::string> node;
};
struct EventMessage {  // {"type":"event","envelope":...}
  std::string envelope;
};
struct InputMessage {};  // {"type":"input"}
using ToBinary = std::variant<InitMessage, EventMessage, InputMessage>;

// The JSON text of a message, without the line feed. Fails on text that is
// not valid UTF-8.
std::expected<std::string, std::string> encode_to_binary(const ToBinary& message);

// Commands from the binary. A line is tried as each alternative in this
// order; the first that fits wins.
struct Key {
  std::string key;  // a key name for parse_key_name
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Delay {
  std::uint64_t delay_ms = 0;
  bool operator==(const Delay&) const = default;
};
struct Commit {
  bool commit = false;
  bool operator==(const Commit&) const = default;
};
using KeyCmd = std::variant<Key, Text, Delay, Commit>;

// Decodes one (trimmed) line. Error: the decoder's message; a JSON value
// that fits no alternative gives one that begins "data did not match any
// variant of untagged enum KeyCmd".
std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line);

// A write to the binary's input that cannot finish within this time fails:
// a binary that stops reading must not wedge its writers.
inline constexpr std::chrono::milliseconds kTranslatorWriteTimeout{1000};
// The longest line taken from the binary, in bytes (without the line feed).
// A longer one is reported as a bad line and skipped up to its line feed.
inline constexpr std::size_t kMaxTranslatorLine = 1 << 20;
// How much of the binary's output one read takes.
inline constexpr std::size_t kTranslatorReadSize = 64 << 10;
// Shutdown gives the binary this long to exit after its input closes,
// checking at this interval, before it is killed.
inline constexpr std::chrono::milliseconds kTranslatorExitGrace{500};
inline constexpr std::chrono::milliseconds kTranslatorExitPoll{20};

class Translator {
 public:
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;
  // Runs shutdown().
  ~Translator();

  std::optional<std::uint32_t> pid() const { return pid_; }

  // Writes the message and a line feed under the stdin lock. Succeeds
  // without writing once the input has been closed. Fails with the write's
  // error (EPIPE when the binary has gone; ETIMEDOUT when it has not taken
  // the line within kTranslatorWriteTimeout). A failed write that got part
  // of its line out leaves the binary's input cut mid-line: every later send
  // fails with EPROTO (std::errc::protocol_error) and writes nothing, so the
  // caller's next "event" fails and the binary is treated as faulty.
  std::error_code send(const ToBinary& message);

  // Closes the binary's input (end of input for it).
  void close_stdin();

  // Closes the input, polls every 20 ms for up to 500 ms for the binary to
  // exit, then kills it and waits. Safe to call more than once.
  void shutdown();

 private:
  friend std::expected<std::shared_ptr<Translator>, std::error_code> spawn_translator(
      const std::string& path, platform::Sender<KeyCmd> commands, platform::ThreadGroup* threads);
  Translator(std::optional<std::uint32_t> pid, platform::ChildProcess child, platform::OwnedFd in)
      : pid_(pid), child_(std::move(child)), stdin_(std::move(in)) {}

  const std::optional<std::uint32_t> pid_;
  std::mutex child_mu_;
  std::optional<platform::ChildProcess> child_;
  std::mutex stdin_mu_;
  platform::OwnedFd stdin_;    // invalid once closed
  bool part_written_ = false;  // a line went out in part; guarded by stdin_mu_
};

// Starts the binary at `path` (no arguments; stdin and stdout piped, stderr
// inherited) and its reader thread, which sends every decoded line on
// `commands` and never gets joined; it counts in `threads`, when given. The
// error is the start's.
std::expected<std::shared_ptr<Translator>, std::error_code> spawn_translator(
    const std::string& path, platform::Sender<KeyCmd> commands,
    platform::ThreadGroup* threads = nullptr);

// The reader thread's body: lines (LF-ended, a CR before it dropped) are
// trimmed, empty ones skipped, bad ones reported as
// "TRANSLATION_BIN_BAD_LINE: {message}: {line}" on standard error. A line
// longer than kMaxTranslatorLine is reported with its first bytes only
// ("TRANSLATION_BIN_BAD_LINE: line longer than 1048576 bytes, skipped to the
// next line feed: {head}…") and skipped. Ends at end of output, on a read
// error or a line that is not UTF-8, or when the channel's receiver is gone.
void translator_read_loop(platform::OwnedFd output, platform::Sender<KeyCmd> commands);

}  // namespace qev::term
