/*
 * Runs an effect under a (target, op_id) key and remembers the outcome, in memory for every kind
 * and also in a line-based file for the durable ones. Opening a journal turns the file's text into
 * two key sets, applied and pending, and apply_once moves keys from the second to the first as
 * effects succeed. Only the applied set stops a repeat: a pending key, whether replayed or left by
 * a failed effect, may run again. One mutex guards the sets and the appends, and a condition
 * variable makes callers with the same key take turns.
 */
#include "broker/effect_journal.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/decimal.h"
#include "platform/file_identity.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/utf8.h"

namespace qev::broker {
namespace {

// Splits a line into fields at runs of Unicode white space; nothing when the
// line is not valid UTF-8.
std::optional<std::vector<std::string_view>> split_fields(std::string_view line) {
  // The fields are views into `line`, so they are usable only while its text lives. While the scan
  // is between fields, `start` is npos; otherwise it holds the offset of the current field's first
  // byte.
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    size_t at = i;
    size_t len = 0;
    auto cp = platform::decode_utf8(line.substr(i), &len);
    if (!cp) return std::nullopt;
    i += len;
    if (platform::is_unicode_space(*cp)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// Fields after the third are ignored, so "PENDING 7 1 spool" and "DONE 7 1" both give the key {7,
// 1}. The kind is therefore not checked on replay.
std::optional<EffectKey> parse_key(const std::vector<std::string_view>& fields) {
  if (fields.size() < 3) return std::nullopt;
  auto target = platform::parse_decimal(fields[1], platform::LeadingPlus::kAllowed);
  auto op_id = platform::parse_decimal(fields[2], platform::LeadingPlus::kAllowed);
  if (!target || !op_id) return std::nullopt;
  return EffectKey{*target, *op_id};
}

// Runs a function when the scope ends, however it ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  // A copy would run the function a second time when it went out of scope.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

std::string_view effect_kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::kPty: return "pty";
    case EffectKind::kSpool: return "spool";
    case EffectKind::kRegistry: return "registry";
    case EffectKind::kNetDial: return "net-dial";
    case EffectKind::kNetSend: return "net-send";
  }
  // Reached only by a value outside the enumerators.
  return "pty";
}

bool is_durable(EffectKind kind) { return kind != EffectKind::kPty; }

std::expected<ReplayResult, std::string> replay_journal(const std::filesystem::path& path) {
  auto file = platform::read_identified_file(path);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return ReplayResult{};
    return std::unexpected(
        fmt::format("read {}: {}", platform::path_to_utf8_lossy(path), file.error().message()));
  }
  std::string& text = file->bytes;
  size_t whole = text.rfind('\n');
  // For "DONE 7 1\nDONE 7" the last line feed is at offset 8, so 9 bytes stay and the tail is
  // dropped. With no line feed at all, nothing stays.
  text.resize(whole == std::string::npos ? 0 : whole + 1);
  return replay_journal_lines(text, path);
}

std::expected<ReplayResult, std::string> replay_journal_lines(std::string_view text,
                                                              const std::filesystem::path& path) {
  ReplayResult sets;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split_fields(line);
    if (!fields) {
      return std::unexpected(
          fmt::format("read {}: stream did not contain valid UTF-8", platform::path_to_utf8_lossy(path)));
    }
    // Blank lines are passed over, which also makes the access to field 0 below valid.
    if (fields->empty()) continue;
    if ((*fields)[0] == "PENDING") {
      // A key once applied stays applied: "PENDING 7 1", "DONE 7 1", "PENDING 7 1" ends with {7,
      // 1} in the applied set only. A line whose key does not parse is skipped without an error.
      if (auto key = parse_key(*fields); key && !sets.applied.contains(*key)) {
        sets.pending.insert(*key);
      }
    } else if ((*fields)[0] == "DONE") {
      if (auto key = parse_key(*fields)) {
        // A DONE counts even when no PENDING came before it; the erase then does nothing.
        sets.pending.erase(*key);
        sets.applied.insert(*key);
      }
    }
  }
  return sets;
}

std::expected<std::shared_ptr<EffectJournal>, std::string> EffectJournal::open(
    const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(fmt::format("create {}: {}", platform::path_to_utf8_lossy(parent), ec.message()));
    }
  }
  auto file = platform::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  // A line the last writer could not finish (a crash, a power cut) goes
  // before anything is appended after it: otherwise the two would make one
  // line that no replay reads.
  auto lines = file->cut_unfinished_line();
  if (!lines) return std::unexpected(lines.error());
  if (lines->cut > 0) {
    platform::event_line(fmt::format("EFFECT_JOURNAL: {}: cut off an unfinished last line ({} bytes); "
                                     "it is no record\n",
                                     platform::path_to_utf8_lossy(path), lines->cut));
  }
  // One line that is not UTF-8 makes the whole open fail, although an unfinished tail has already
  // been cut by then.
  auto sets = replay_journal_lines(lines->text, path);
  if (!sets) return std::unexpected(sets.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<EffectJournal>(
      new EffectJournal(path, std::move(*sets), std::move(*file)));
}

std::expected<ApplyOutcome, std::string> EffectJournal::apply_once(uint64_t target,
                                                                   uint64_t op_id,
                                                                   EffectKind kind,
                                                                   const Effect& effect) {
  const EffectKey key{target, op_id};
  std::unique_lock lock(mu_);
  // A key whose effect is running elsewhere is settled by that run first.
  settled_.wait(lock, [&] { return !running_.contains(key); });
  // Must follow the wait, which releases the lock: the run waited for may have just applied this
  // key.
  if (applied_.contains(key)) return ApplyOutcome::kAlreadyApplied;
  if (is_durable(kind)) {
    // The record has to be written before the effect starts, so that a run cut short leaves a
    // trace. If the write fails, the effect does not run and the sets stay as they were.
    auto written = file_.append_synced(
        fmt::format("PENDING {} {} {}\n", target, op_id, effect_kind_name(kind)));
    if (!written) return std::unexpected(written.error());
  }
  // The insert reports false for a key still pending from an earlier failure. If op 5 of session 3
  // fails and is tried again, 5 is thus listed once, not twice.
  if (pending_.insert(key).second && !is_durable(kind)) {
    inputs_by_session_[target].push_back(op_id);
  }
  // Marked before the unlock, so no other caller can slip in and start the same effect.
  running_.insert(key);
  lock.unlock();

  std::expected<void, std::string> result;
  {
    // However the effect ends (even by a throw that is no std::exception),
    // the key stops running and the callers waiting for it go on.
    ScopeExit settle([&] {
      // The lock is taken back and stays held after this scope. Callers woken by the notify below
      // cannot look at applied_ until it is released, so they never see the key as neither running
      // nor applied after a success.
      if (!lock.owns_lock()) lock.lock();
      running_.erase(key);
      settled_.notify_all();
    });
    try {
      result = effect();
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
  }
  // The journal lock is held again here.
  if (!result) return std::unexpected(result.error());
  std::string lost;
  if (is_durable(kind)) {
    auto written = file_.append_synced(fmt::format("DONE {} {}\n", target, op_id));
    if (!written) {
      // The effect has run: running it again for a repeat would apply it
      // twice. Only the record on disk is missing.
      lost = fmt::format(
          "EFFECT_JOURNAL: {} ran, but \"DONE {} {}\" could not be written to {} ({}); it counts "
          "as applied in this broker only, and a journal opened on that file later would run it "
          "again\n",
          effect_kind_name(kind), target, op_id, platform::path_to_utf8_lossy(path_), written.error());
    }
  }
  // A key missing from pending_ now belongs to a session forgotten while the
  // effect ran: nothing is kept for it.
  if (pending_.erase(key) > 0) applied_.insert(key);
  // Released first so that other callers do not wait for the log output.
  lock.unlock();
  if (!lost.empty()) platform::event_line(std::move(lost));
  return ApplyOutcome::kAppliedNow;
}

// Only op ids listed by apply_once for non-durable kinds are dropped. running_ is left alone,
// because the run in progress removes its own key there and callers may be waiting for that.
void EffectJournal::forget_session_inputs(uint64_t session_id) {
  std::lock_guard lock(mu_);
  auto it = inputs_by_session_.find(session_id);
  if (it == inputs_by_session_.end()) return;
  for (uint64_t op_id : it->second) {
    const EffectKey key{session_id, op_id};
    applied_.erase(key);
    pending_.erase(key);
  }
  inputs_by_session_.erase(it);
}

bool EffectJournal::is_applied(uint64_t target, uint64_t op_id) const {
  std::lock_guard lock(mu_);
  return applied_.contains(EffectKey{target, op_id});
}

size_t EffectJournal::applied_count() const {
  std::lock_guard lock(mu_);
  return applied_.size();
}

bool EffectJournal::is_pending(uint64_t target, uint64_t op_id) const {
  std::lock_guard lock(mu_);
  return pending_.contains(EffectKey{target, op_id});
}

// Counts keys whose effect is running as well as those whose effect failed or was left pending by
// the replayed file.
size_t EffectJournal::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace qev::broker
