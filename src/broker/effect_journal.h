// At-most-once application of client operations under (target, op_id) keys.
//
// Effects of kind "pty" are remembered in memory only; every other kind is
// also journalled to an append-only file ("PENDING t o kind" before the work,
// "DONE t o" after it), so a journal opened later on the same file knows them
// as applied. Every record is a whole line: a last line that a crash left
// without its line feed is no record, and opening the journal cuts it off
// before anything is appended after it.
//
// Lock order: the journal lock is a leaf, taken by connection threads and by
// a session's exit watcher; it is never held while an effect runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/append_file.h"

namespace qev::broker {

enum class EffectKind { kPty, kSpool, kRegistry, kNetDial, kNetSend };

// The name a journal line carries: "pty", "spool", "registry", ...
std::string_view effect_kind_name(EffectKind kind);
// Every kind but "pty" is written to the journal file.
bool is_durable(EffectKind kind);

enum class ApplyOutcome { kAppliedNow, kAlreadyApplied };

struct EffectKey {
  uint64_t target = 0;
  uint64_t op_id = 0;
  bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
  size_t operator()(const EffectKey& k) const noexcept {
    return std::hash<uint64_t>()(k.target * 0x9E3779B97F4A7C15ull ^ k.op_id);
  }
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// An effect: work that succeeds or fails with an error text.
using Effect = std::function<std::expected<void, std::string>()>;

struct ReplayResult {
  EffectKeySet applied;
  EffectKeySet pending;
};

// Reads a journal file into its applied and pending sets. A missing file is
// empty; unreadable files and lines that are not UTF-8 fail. What follows
// the last line feed is no record and is left out (the file is not changed).
std::expected<ReplayResult, std::string> replay_journal(const std::filesystem::path& path);

// The same for the text of a journal that ends with a line feed (or is empty).
// `path` is named in the error.
std::expected<ReplayResult, std::string> replay_journal_lines(std::string_view text,
                                                              const std::filesystem::path& path);

class EffectJournal {
 public:
  // Creates missing parent folders, opens the file for appending (creating
  // it), cuts off an unfinished last line (one line on standard error) and
  // replays the rest.
  static std::expected<std::shared_ptr<EffectJournal>, std::string> open(
      const std::filesystem::path& path);

  // Runs `effect` unless (target, op_id) is already applied. The journal lock
  // is not held while the effect runs. A second call for a key whose effect
  // is running waits for it: it is then answered AlreadyApplied, or runs the
  // effect itself when the first one failed. An effect that throws leaves its
  // key pending (a std::exception becomes the error, anything else is thrown
  // on), and waiting callers go on.
  //
  // When the effect succeeded but its "DONE" line cannot be written, the key
  // still counts as applied here (the effect is not run again by this
  // journal) and the answer is AppliedNow; that the record did not reach
  // the file, so a journal opened later would run the effect again, is told
  // in one "EFFECT_JOURNAL:" line on standard error.
  std::expected<ApplyOutcome, std::string> apply_once(uint64_t target, uint64_t op_id,
                                                      EffectKind kind, const Effect& effect);

  // Forgets the input ("pty") keys of a session whose program has ended, so
  // they do not pile up for the broker's life. Session ids are never given
  // out again, so nothing can repeat them. An input of that session still
  // running is not remembered when it ends.
  void forget_session_inputs(uint64_t session_id);

  bool is_applied(uint64_t target, uint64_t op_id) const;
  size_t applied_count() const;
  bool is_pending(uint64_t target, uint64_t op_id) const;
  size_t pending_count() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  EffectJournal(std::filesystem::path path, ReplayResult sets, platform::AppendFile file)
      : path_(std::move(path)),
        applied_(std::move(sets.applied)),
        pending_(std::move(sets.pending)),
        file_(std::move(file)) {}

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable settled_;
  EffectKeySet applied_;
  EffectKeySet pending_;
  EffectKeySet running_;  // keys whose effect runs right now
  // The op ids of the "pty" keys in applied_ or pending_, by session id.
  std::unordered_map<uint64_t, std::vector<uint64_t>> inputs_by_session_;
  platform::AppendFile file_;
};

}  // namespace qev::broker
