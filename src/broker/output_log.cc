#include "broker/output_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "broker/status.h"
#include "broker/trace_counters.h"
#include "platform/guarded_thread.h"
#include "platform/thread_group.h"
#include "platform/log.h"
#include "wire/frames.h"

namespace qev::broker {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t micros_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// The bytes of `frames`, for one gathered write.
void views_of(const std::vector<wire::Frame>& frames, std::vector<std::string_view>& out) {
  out.clear();
  out.reserve(frames.size());
  for (const wire::Frame& f : frames) out.emplace_back(*f);
}

// What a pump holds while it waits is sized for a few frames: buffers that
// a burst (or a backlog) grew are given back once written.
constexpr size_t kKeptBatch = 32;

template <typename V>
void empty_keeping_little(V& v) {
  v.clear();
  if (v.capacity() > kKeptBatch) V().swap(v);
}

// How many backlog frames a pump writes at a time; between two, it checks
// that its subscription still stands.
constexpr size_t kReplayBatch = 64;

// One write of a pump, unless its subscription was withdrawn. False when
// the pump must end: withdrawn, or the write failed.
bool pump_write(PumpEnd& end, wire::ConnWriter& conn, std::span<const std::string_view> frames) {
  std::lock_guard lock(end.write_mu);
  if (end.stopped) return false;
  return conn.write_all(frames);
}

bool pump_write(PumpEnd& end, wire::ConnWriter& conn, const wire::Frame& frame) {
  std::string_view view(*frame);
  return pump_write(end, conn, std::span<const std::string_view>(&view, 1));
}

// Each time it wakes, a pump takes everything its channel holds and writes
// it in one go: under bulk output a busy pump is not woken once per chunk,
// and its connection gets few large writes instead of one per chunk.
void viewer_pump(wire::ConnWriterPtr conn, uint64_t session_id, std::vector<wire::Frame> backlog,
                 platform::Receiver<wire::Frame> rx, PumpEndPtr end) {
  std::vector<std::string_view> views;
  for (size_t at = 0; at < backlog.size(); at += kReplayBatch) {
    views.clear();
    const size_t stop = std::min(backlog.size(), at + kReplayBatch);
    for (size_t i = at; i < stop; ++i) views.emplace_back(*backlog[i]);
    if (!pump_write(*end, *conn, views)) return;
  }
  empty_keeping_little(backlog);
  empty_keeping_little(views);
  std::vector<wire::Frame> batch;
  while (rx.recv_all(batch)) {
    views_of(batch, views);
    if (!pump_write(*end, *conn, views)) return;
    empty_keeping_little(batch);
    empty_keeping_little(views);
  }
  if (end->evicted.load(std::memory_order_acquire)) {
    pump_write(*end, *conn, wire::viewer_evicted_frame(session_id));
  } else if (end->exit) {
    pump_write(*end, *conn, end->exit);
  }
}

// Advances `resume_seq` past `seq` only when chunks arrive without a gap.
void advance_resume(std::atomic<uint64_t>& resume_seq, uint64_t seq) {
  uint64_t expected = seq;
  resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire);
}

void controller_pump(wire::ConnWriterPtr conn, std::vector<RingChunk> backlog,
                     platform::Receiver<ControllerItem> rx,
                     std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                     std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t own_generation,
                     std::shared_ptr<std::atomic<uint64_t>> outstanding, PumpEndPtr end) {
  const bool replaying = !backlog.empty();
  std::vector<std::string_view> views;
  for (size_t at = 0; at < backlog.size(); at += kReplayBatch) {
    // A controller replaced during its replay stops replaying, but still
    // writes what its channel holds and how it ended ("displaced"). (The
    // generation becomes this pump's own only after the pump has started.)
    if (generation->load(std::memory_order_acquire) > own_generation) break;
    const size_t stop = std::min(backlog.size(), at + kReplayBatch);
    views.clear();
    for (size_t i = at; i < stop; ++i) views.emplace_back(*backlog[i].frame);
    if (!pump_write(*end, *conn, views)) return;
    uint64_t next = backlog[stop - 1].seq + 1;
    uint64_t cur = resume_seq->load(std::memory_order_acquire);
    while (cur < next &&
           !resume_seq->compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    }
  }
  empty_keeping_little(backlog);
  empty_keeping_little(views);
  if (replaying) outstanding->fetch_sub(1, std::memory_order_acq_rel);
  std::vector<ControllerItem> batch;
  while (rx.recv_all(batch)) {
    // An item without a frame only asks for what a direct write left held,
    // which the write puts out first in any case.
    views.clear();
    views.reserve(batch.size());
    for (const ControllerItem& item : batch) {
      if (item.frame) views.emplace_back(*item.frame);
    }
    if (!pump_write(*end, *conn, views)) return;
    for (const ControllerItem& item : batch) {
      if (item.seq) advance_resume(*resume_seq, *item.seq);
    }
    outstanding->fetch_sub(batch.size(), std::memory_order_acq_rel);
    empty_keeping_little(batch);
    empty_keeping_little(views);
  }
  if (end->displaced) {
    pump_write(*end, *conn, end->displaced);
  } else if (end->exit) {
    pump_write(*end, *conn, end->exit);
  }
}

}  // namespace

OutputLog::OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
                     uint16_t cols, std::shared_ptr<platform::ThreadGroup> threads)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      capacity_(capacity == 0 ? 1 : capacity),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)),
      rows_(rows),
      cols_(cols),
      threads_(std::move(threads)) {}

AppendResult OutputLog::append(std::string_view bytes, Wake wake) {
  platform::wedge_trace(fmt::format(
      "OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)", session_id_,
      next_seq_, bytes.size()));
  const uint64_t seq = next_seq_;
  next_seq_ += seq_step_;
  wire::Frame frame = frames_.make(session_id_, seq, bytes);
  // The oldest chunk leaves first, so that a full ring never grows its
  // buffer for the one chunk it holds too many.
  while (ring_.size() >= capacity_) ring_.pop_front();
  ring_.push_back(RingChunk{seq, frame});

  if (!viewers_.empty()) {
    std::vector<uint64_t> evict;
    for (auto& [id, slot] : viewers_) {
      if (!slot.sender.offer_quietly(frame)) {
        evict.push_back(id);
      } else if (wake == Wake::kNow || ++slot.unwoken >= kWakeEvery) {
        slot.sender.wake();
        slot.unwoken = 0;
      }
    }
    if (!evict.empty()) {
      if (platform::wedge_trace_enabled()) {
        auto& c = trace_counters();
        uint64_t total = c.total_evicted.fetch_add(evict.size()) + evict.size();
        platform::trace_line(fmt::format(
            "WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} "
            "(drain_appends={})\n",
            evict.size(), seq, total, drain_appends()));
      }
      evict_viewers(evict);
    }
  }

  const auto now = Clock::now();
  const uint64_t gen = generation_->load(std::memory_order_acquire);
  if (!controller_) return {};
  if (bytes.size() <= kDirectChunkMax && write_controller_directly(frame, seq)) {
    note_controller_ok(now);
    return {};
  }
  auto offered = offer_controller(ControllerItem{std::move(frame), seq}, wake);
  if (offered) {
    note_controller_ok(now);
    return {};
  }
  if (offered.error() == platform::OfferError::kClosed) return {true, gen};
  if (now - controller_->last_ok >= kControllerStall) return {true, gen};
  if (platform::wedge_trace_enabled()) {
    uint64_t drop = trace_counters().ctrl_drop.fetch_add(1) + 1;
    if (drop == 1 || drop % 2000 == 0) {
      platform::trace_line(fmt::format(
          "WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; "
          "drain_appends={})\n",
          drop, drain_appends()));
    }
  }
  return {};
}

void OutputLog::note_controller_ok(Clock::time_point now) {
  controller_->last_ok = now;
  if (platform::wedge_trace_enabled()) {
    auto& c = trace_counters();
    uint64_t ok = c.ctrl_ok.fetch_add(1) + 1;
    if (ok % 2000 == 0) {
      platform::trace_line(fmt::format("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})\n", ok,
                             c.ctrl_drop.load(), drain_appends()));
    }
  }
}

bool OutputLog::write_controller_directly(const wire::Frame& frame, uint64_t seq) {
  ControllerSlot& c = *controller_;
  // At 0 every earlier item is written; the count only rises under the
  // session lock, held here, so nothing can get ahead meanwhile.
  if (c.outstanding->load(std::memory_order_acquire) != 0) return false;
  switch (c.conn->try_write(*frame)) {
    case wire::TryWriteResult::kWritten:
      advance_resume(*resume_seq_, seq);
      return true;
    case wire::TryWriteResult::kHeld:
      // The pump puts the rest out (any other write on the connection would
      // too) and then counts the chunk as delivered. A channel that refuses
      // means the pump is gone, which the next offer reports.
      return offer_controller(ControllerItem{nullptr, seq}).has_value();
    case wire::TryWriteResult::kWouldBlock:
    case wire::TryWriteResult::kBroken:
      break;  // the pump waits, or finds the connection broken
  }
  return false;
}

std::expected<void, platform::OfferError> OutputLog::offer_controller(ControllerItem item,
                                                                     Wake wake) {
  ControllerSlot& c = *controller_;
  c.outstanding->fetch_add(1, std::memory_order_acq_rel);
  auto offered = c.sender.offer_quietly(item);
  if (!offered) {
    c.outstanding->fetch_sub(1, std::memory_order_acq_rel);
    return offered;
  }
  if (wake == Wake::kNow || ++c.unwoken >= kWakeEvery) {
    c.sender.wake();
    c.unwoken = 0;
  }
  return offered;
}

void OutputLog::wake_pumps() {
  if (controller_ && controller_->unwoken > 0) {
    controller_->sender.wake();
    controller_->unwoken = 0;
  }
  for (auto& [id, slot] : viewers_) {
    if (slot.unwoken == 0) continue;
    slot.sender.wake();
    slot.unwoken = 0;
  }
}

void OutputLog::clear_controller() {
  if (!controller_) return;
  controller_.reset();  // closes its channel; the pump ends after what it holds
  update_driven_by();
}

void OutputLog::clear_controller_if_current(uint64_t generation) {
  if (generation_->load(std::memory_order_acquire) == generation) clear_controller();
}

void OutputLog::evict_viewers(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    it->second.end->evicted.store(true, std::memory_order_release);
    viewers_.erase(it);
  }
  update_viewer_count();
}

void OutputLog::update_driven_by() {
  if (endpoint_.empty() || finished()) return;
  publish_driven_by(endpoint_, controller_by());
}

void OutputLog::update_viewer_count() {
  if (endpoint_.empty() || finished()) return;
  publish_viewer_count(endpoint_, viewers_.size());
}

std::optional<std::string> OutputLog::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

bool OutputLog::is_controller(const wire::ConnWriterPtr& conn) const {
  return controller_ && controller_->conn == conn;
}

std::vector<wire::Frame> OutputLog::backlog_from(uint64_t from_seq) const {
  std::vector<wire::Frame> frames;
  for (const RingChunk& c : ring_) {
    if (c.seq >= from_seq) frames.push_back(c.frame);
  }
  return frames;
}

std::expected<void, std::error_code> OutputLog::add_viewer(const wire::ConnWriterPtr& conn,
                                                           uint64_t from_seq) {
  std::vector<wire::Frame> backlog;
  backlog.push_back(wire::size_frame(session_id_, rows_, cols_));
  for (wire::Frame& f : backlog_from(from_seq)) backlog.push_back(std::move(f));
  auto [tx, rx] = platform::bounded_channel<wire::Frame>(kViewerChannelCapacity);
  auto end = std::make_shared<PumpEnd>();
  end->exit = exit_;  // a finished session: the backlog, then "exit"
  auto started = platform::start_detached_in(
      threads_.get(), "viewer_pump", [conn, sid = session_id_, backlog = std::move(backlog), rx = std::move(rx),
                      end]() mutable {
        viewer_pump(std::move(conn), sid, std::move(backlog), std::move(rx), std::move(end));
      });
  if (!started) return std::unexpected(started.error());
  if (finished()) return {};  // the sender goes here, which closes the channel
  const uint64_t id = next_viewer_id_++;
  viewers_.emplace(id, ViewerSlot{std::move(tx), conn, std::move(end)});
  return {};
}

std::expected<void, std::error_code> OutputLog::set_controller(const wire::ConnWriterPtr& conn,
                                                               std::optional<std::string> by,
                                                               uint64_t from_seq) {
  // Nothing changes until the new pump runs: a pump that cannot be started
  // leaves the old controller in place, unaware.
  const uint64_t own = generation_->load(std::memory_order_acquire) + 1;
  std::vector<RingChunk> backlog;
  for (const RingChunk& c : ring_) {
    if (c.seq >= from_seq) backlog.push_back(c);
  }
  auto outstanding = std::make_shared<std::atomic<uint64_t>>(backlog.empty() ? 0 : 1);
  auto [tx, rx] = platform::bounded_channel<ControllerItem>(kControllerChannelCapacity);
  auto end = std::make_shared<PumpEnd>();
  end->exit = exit_;  // a finished session: the backlog, then "exit"
  auto started = platform::start_detached_in(
      threads_.get(), "controller_pump", [conn, backlog = std::move(backlog), rx = std::move(rx),
                          resume = resume_seq_, gen = generation_, own, outstanding,
                          end]() mutable {
        controller_pump(std::move(conn), std::move(backlog), std::move(rx), std::move(resume),
                        std::move(gen), own, std::move(outstanding), std::move(end));
      });
  if (!started) return std::unexpected(started.error());
  if (controller_ && controller_->conn != conn) {
    controller_->end->displaced = wire::displaced_frame(session_id_, by.value_or(""));
  }
  controller_.reset();  // closes its channel: its pump ends after what it holds
  // Changed only here, under the session lock.
  generation_->store(own, std::memory_order_release);
  if (finished()) return {};  // the sender goes here, which closes the channel
  controller_ = ControllerSlot{std::move(tx), conn, std::move(by), Clock::now(),
                               std::move(outstanding), std::move(end)};
  update_driven_by();
  return {};
}

void OutputLog::finish(wire::Frame exit) {
  if (finished()) return;
  exit_ = std::move(exit);
  // Each pump gets "exit" behind what its channel holds; releasing a slot
  // closes its channel.
  if (controller_) {
    controller_->end->exit = exit_;
    controller_.reset();
  }
  for (auto& [id, slot] : viewers_) slot.end->exit = exit_;
  viewers_.clear();
}

std::vector<PumpEndPtr> OutputLog::remove_subscriber(const wire::ConnWriterPtr& conn) {
  std::vector<PumpEndPtr> ends;
  if (controller_ && controller_->conn == conn) {
    ends.push_back(controller_->end);
    clear_controller();
  }
  const size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& entry) {
    if (entry.second.conn != conn) return false;
    ends.push_back(entry.second.end);
    return true;
  });
  if (viewers_.size() != before) update_viewer_count();
  return ends;
}

void stop_pumps(const wire::ConnWriterPtr& conn, const std::vector<PumpEndPtr>& ends) {
  if (ends.empty()) return;
  for (const PumpEndPtr& end : ends) {
    std::lock_guard lock(end->write_mu);
    end->stopped = true;
  }
  // A chunk written directly in part keeps its rest in the writer; the
  // stopped pump would have put it out.
  conn->write_all({});
}

void OutputLog::resize(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  wire::Frame frame = wire::size_frame(session_id_, rows, cols);
  std::vector<uint64_t> evict;
  for (auto& [id, slot] : viewers_) {
    if (!slot.sender.offer(frame)) evict.push_back(id);
  }
  if (!evict.empty()) evict_viewers(evict);
}

void wake_subscribers(const SessionLogPtr& session) {
  std::lock_guard lock(session->mu);
  session->log.wake_pumps();
}

void end_of_output(const SessionLogPtr& session) {
  {
    std::lock_guard lock(session->mu);
    session->log.wake_pumps();
    session->log.mark_output_ended();
  }
  session->output_end.notify_all();
}

void finish_session(const SessionLogPtr& session, wire::Frame exit,
                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(session->mu);
  session->output_end.wait_until(lock, deadline, [&] { return session->log.output_ended(); });
  session->log.finish(std::move(exit));
}

void drain(const SessionLogPtr& session, std::string_view bytes, Wake wake) {
  std::unique_lock<std::mutex> lock(session->mu, std::defer_lock);
  if (platform::wedge_trace_enabled()) {
    auto start = Clock::now();
    lock.lock();
    uint64_t waited = micros_since(start);
    auto& c = trace_counters();
    uint64_t appends = c.drain_appends.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t total = c.acquire_wait_total_us.fetch_add(waited) + waited;
    uint64_t max = c.acquire_wait_max_us.load();
    while (waited > max && !c.acquire_wait_max_us.compare_exchange_weak(max, waited)) {
    }
    if (appends % 2000 == 0) {
      platform::trace_line(fmt::format(
          "WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}\n",
          appends, total, std::max(max, waited)));
    }
  } else {
    lock.lock();
  }
  AppendResult result = session->log.append(bytes, wake);
  lock.unlock();
  if (result.stale) {
    lock.lock();
    session->log.clear_controller_if_current(result.generation);
  }
}

}  // namespace qev::broker
