/*
 * Gives callers a sending and a receiving handle on one QUIC stream, on top of ngtcp2. Both
 * handles share connection and stream state with the endpoint, and change it only under the
 * endpoint's mutex. Writes copy bytes into the send buffer, flush, and park on the stream's
 * writers when it is full; reads drain the receive buffer, credit what they took, and park on its
 * readers when it is empty. The mutex is not held across a wait, so each loop checks the state
 * afresh after waking. Dropping a handle ends its direction: an unfinished send side is reset, a
 * receive side is stopped.
 */
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "net/quic.h"
#include "net/quic_core.h"

namespace qev::net {

using detail::ConnCore;
using detail::ConnHold;
using detail::StreamCore;

namespace {

NetError cancelled() { return NetError{NetError::Kind::kCancelled, "cancelled"}; }

}  // namespace

// --- SendStream ---

SendStream::SendStream(std::shared_ptr<ConnHold> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // Lets go of the stream held so far first, which resets it if it was unfinished. The
    // moved-from handle ends up empty, so its own release() returns at once; the self check keeps
    // a self-move from resetting a live stream.
    release();
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

std::int64_t SendStream::id() const { return s_ ? s_->id : -1; }

void SendStream::release() {
  if (!s_) return;
  auto& c = *conn_->c;
  {
    std::lock_guard lock(c.ep->mu);
    auto& s = *s_;
    s.send_handle = false;
    // After finish() the stream is left alone, so data still queued and the end marker can go out.
    if (c.live() && !s.closed && !s.fin_wanted && !s.send_reset) {
      // Dropped before finish: the peer must not take a cut-off stream as whole.
      ngtcp2_conn_shutdown_stream_write(c.conn, s.id, 0);
      s.send_reset = true;
      c.ep->flush_locked(c);
    }
    // Needs send_handle already cleared above, since the stream may be forgotten only once its
    // handles have let go.
    c.ep->maybe_forget_stream_locked(c, s);
  }
  // Dropped after the lock's scope has closed: c is reached through conn_, and the guard must
  // unlock the mutex while that path is still held.
  s_.reset();
  conn_.reset();
}

namespace {

// Why a stream cannot take data now, if it cannot. With the endpoint locked.
std::optional<NetError> write_refused_locked(ConnCore& c, StreamCore& s) {
  // The peer's stop is reported ahead of a closed connection, so a writer learns the more specific
  // reason when both hold.
  if (s.stopped) return NetError{NetError::Kind::kReset, s.stopped_text()};
  if (!c.live()) return detail::closed_error(c);
  if (s.fin_wanted || s.send_reset || s.closed) {
    return NetError{NetError::Kind::kState, "stream is finished for writing"};
  }
  return std::nullopt;
}

// Queues what the send buffer takes of data[done..]; the new `done`. With
// the endpoint locked.
std::size_t queue_locked(ConnCore& c, StreamCore& s, std::span<const std::uint8_t> data, std::size_t done) {
  // Bytes sent but not yet acknowledged still count against the limit. With 10 bytes of room and
  // 25 bytes left in data, 10 are queued and the result is done + 10; with no room, done comes
  // back unchanged.
  std::uint64_t buffered = s.end - s.acked;
  while (done < data.size() && buffered < detail::kSendBuffer) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({detail::kSendBuffer - buffered, data.size() - done, kMaxChunk}));
    auto chunk = c.ep->take_chunk_locked();
    chunk.assign(data.begin() + done, data.begin() + done + n);
    s.sbuf.push_back(std::move(chunk));
    s.end += n;
    buffered += n;
    done += n;
  }
  return done;
}

}  // namespace

// Success means that all bytes were copied into the send buffer, not that the peer has them. The
// caller's span must stay valid until the task ends. After an error or a cancellation a leading
// part of data may already be queued, so repeating the whole call could send it twice.
Task<std::expected<void, NetError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!s_) co_return std::unexpected(NetError{NetError::Kind::kState, "empty stream handle"});
  // Own references, so the state outlives a handle that is moved from or released while this
  // coroutine is parked.
  auto hold = conn_;
  auto s = s_;
  auto& c = *hold->c;
  std::size_t done = 0;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(c.ep->mu);
      if (auto refused = write_refused_locked(c, *s)) co_return std::unexpected(std::move(*refused));
      done = queue_locked(c, *s, data, done);
      c.ep->flush_locked(c);
      // Asked again because the flush ran after the first check; otherwise a write whose last
      // bytes were just queued would report success on a stopped stream.
      if (s->stopped) co_return std::unexpected(NetError{NetError::Kind::kReset, s->stopped_text()});
      if (done == data.size()) co_return std::expected<void, NetError>();
      // Added before the mutex is released, so room freed right afterwards finds this waiter in
      // the list.
      waiter = s->writers.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(cancelled());
  }
}

std::expected<bool, NetError> SendStream::try_write_all(std::span<const std::uint8_t> data) {
  if (!s_) return std::unexpected(NetError{NetError::Kind::kState, "empty stream handle"});
  auto& c = *conn_->c;
  std::lock_guard lock(c.ep->mu);
  if (auto refused = write_refused_locked(c, *s_)) return std::unexpected(std::move(*refused));
  // All or nothing: with 100 bytes of room, 100 bytes are queued whole, while 101 give false and
  // leave the buffer untouched. Data larger than kSendBuffer gets false even on an idle stream, so
  // retrying it cannot help.
  if (s_->end - s_->acked + data.size() > detail::kSendBuffer) return false;
  queue_locked(c, *s_, data, 0);
  // The packets go out from the runtime, so a caller on another thread can
  // go on with its next write meanwhile.
  c.ep->post_flush_locked(c);
  return true;
}

std::expected<void, NetError> SendStream::finish() {
  if (!s_) return std::unexpected(NetError{NetError::Kind::kState, "empty stream handle"});
  auto& c = *conn_->c;
  std::lock_guard lock(c.ep->mu);
  if (s_->stopped) return std::unexpected(NetError{NetError::Kind::kReset, s_->stopped_text()});
  if (!c.live()) return std::unexpected(detail::closed_error(c));
  if (s_->fin_wanted || s_->send_reset) {
    return std::unexpected(NetError{NetError::Kind::kState, "stream is finished for writing"});
  }
  // Only marks the end as wanted; bytes queued earlier stay in the buffer, and later writes are
  // refused.
  s_->fin_wanted = true;
  c.ep->flush_locked(c);
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!s_) return;
  auto& c = *conn_->c;
  std::lock_guard lock(c.ep->mu);
  // Tests fin_sent, not fin_wanted: a stream can still be reset after finish() as long as its end
  // has not been sent. In the other cases the call does nothing.
  if (!c.live() || s_->closed || s_->send_reset || s_->fin_sent) return;
  ngtcp2_conn_shutdown_stream_write(c.conn, s_->id, code);
  s_->send_reset = true;
  c.ep->flush_locked(c);
}

// --- RecvStream ---

RecvStream::RecvStream(std::shared_ptr<ConnHold> conn, std::shared_ptr<StreamCore> s)
    : conn_(std::move(conn)), s_(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

std::int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

namespace {

void stop_locked(ConnCore& c, StreamCore& s, std::uint64_t code) {
  // Makes stopping a one-time step, so release() after stop() neither signals the peer nor credits
  // bytes again.
  if (s.recv_stopped) return;
  s.recv_stopped = true;
  // Once the peer has finished or reset the stream there is nothing left to ask it to stop.
  if (c.live() && !s.closed && !s.fin_recv && !s.reset_code) {
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  }
  // The unread bytes count as consumed from here on; the credit must come before rbytes is zeroed.
  c.ep->credit_locked(c, s, s.rbytes);
  s.rbuf.clear();
  s.rfront = 0;
  s.rbytes = 0;
  c.ep->flush_locked(c);
}

}  // namespace

void RecvStream::release() {
  if (!s_) return;
  auto& c = *conn_->c;
  {
    std::lock_guard lock(c.ep->mu);
    auto& s = *s_;
    s.recv_handle = false;
    stop_locked(c, s, 0);
    c.ep->maybe_forget_stream_locked(c, s);
  }
  s_.reset();
  conn_.reset();
}

void RecvStream::stop(std::uint64_t code) {
  if (!s_) return;
  auto& c = *conn_->c;
  std::lock_guard lock(c.ep->mu);
  stop_locked(c, *s_, code);
}

namespace {

// Waits for data and hands it to `take` (called with the lock held and the
// number of bytes available); the result is what `take` consumed, or nullopt
// at the end of the stream.
template <class Take>
Task<std::expected<std::optional<std::size_t>, NetError>> read_with(std::shared_ptr<ConnHold> hold,
                                                                    std::shared_ptr<StreamCore> s, Take take) {
  auto& c = *hold->c;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(c.ep->mu);
      // The order of these checks decides what a reader sees. A reset wins over bytes still
      // buffered, buffered bytes come before the end of the stream, and a received end is reported
      // as such even if the connection has closed since.
      if (s->reset_code) {
        co_return std::unexpected(
            NetError{NetError::Kind::kReset, fmt::format("stream reset by peer (code {})", *s->reset_code)});
      }
      if (s->recv_stopped) co_return std::unexpected(NetError{NetError::Kind::kState, "stream was stopped"});
      if (s->rbytes > 0) {
        // The callback removes bytes from rbuf but leaves rbytes alone; the count is lowered here,
        // once, by what it returned.
        std::size_t n = take(*s);
        s->rbytes -= n;
        c.ep->credit_locked(c, *s, n);
        c.ep->flush_locked(c);
        co_return std::optional<std::size_t>(n);
      }
      if (s->fin_recv) co_return std::optional<std::size_t>();
      if (!c.live()) co_return std::unexpected(detail::closed_error(c));
      waiter = s->readers.add();
    }
    if (!co_await waiter->wait()) co_return std::unexpected(cancelled());
  }
}

// Copies up to `max` bytes from the front of the receive buffer; gives
// emptied chunks back to the endpoint.
template <class Sink>
std::size_t drain_locked(ConnCore& c, StreamCore& s, std::size_t max, Sink sink) {
  std::size_t done = 0;
  // With rfront 2, chunks of 5 and 8 bytes and max 6, the first pass takes 3 bytes and drops the
  // first chunk, the second takes 3 more and leaves rfront at 3.
  while (done < max && !s.rbuf.empty()) {
    auto& front = s.rbuf.front();
    std::size_t n = std::min(front.size() - s.rfront, max - done);
    sink(front.data() + s.rfront, n);
    done += n;
    s.rfront += n;
    if (s.rfront == front.size()) {
      // The chunk is moved out before the pop, which ends the life of front; rfront then restarts
      // because it counts within the front chunk only.
      c.ep->give_chunk_locked(std::move(front));
      s.rbuf.pop_front();
      s.rfront = 0;
    }
  }
  return done;
}

}  // namespace

Task<std::expected<std::optional<std::size_t>, NetError>> RecvStream::read_some(std::span<std::uint8_t> out) {
  if (!s_) co_return std::unexpected(NetError{NetError::Kind::kState, "empty stream handle"});
  // Zero bytes, not nullopt, which is kept for the end of the stream.
  if (out.empty()) co_return std::optional<std::size_t>(0);
  auto& c = *conn_->c;
  co_return co_await read_with(conn_, s_, [&](StreamCore& s) {
    std::size_t at = 0;
    // The sink runs once per chunk touched, so `at` carries the output position from one piece to
    // the next.
    return drain_locked(c, s, out.size(), [&](const std::uint8_t* p, std::size_t n) {
      std::memcpy(out.data() + at, p, n);
      at += n;
    });
  });
}

Task<std::expected<std::optional<std::vector<std::uint8_t>>, NetError>> RecvStream::read_chunk(std::size_t max) {
  if (!s_) co_return std::unexpected(NetError{NetError::Kind::kState, "empty stream handle"});
  // At least 1, since a limit of 0 would return an empty chunk while data is waiting, and a
  // caller's loop would make no progress.
  max = std::clamp<std::size_t>(max, 1, kMaxChunk);
  auto& c = *conn_->c;
  std::vector<std::uint8_t> out;
  auto r = co_await read_with(conn_, s_, [&](StreamCore& s) {
    out.reserve(std::min(max, s.rbytes));
    return drain_locked(c, s, max, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  });
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::optional<std::vector<std::uint8_t>>();
  co_return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

// Bytes are taken as they come, with no check of their encoding, so a multi-byte character may be
// split between two calls.
Task<std::expected<std::optional<std::string>, NetError>> RecvStream::read_string(std::size_t max) {
  if (!s_) co_return std::unexpected(NetError{NetError::Kind::kState, "empty stream handle"});
  max = std::clamp<std::size_t>(max, 1, kMaxChunk);
  auto& c = *conn_->c;
  std::string out;
  auto r = co_await read_with(conn_, s_, [&](StreamCore& s) {
    out.reserve(std::min(max, s.rbytes));
    return drain_locked(c, s, max, [&](const std::uint8_t* p, std::size_t n) {
      out.append(reinterpret_cast<const char*>(p), n);
    });
  });
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(out));
}

// An empty span succeeds without touching the stream, even on an empty handle. Bytes read before a
// failure are consumed and stay in the front of out.
Task<std::expected<void, NetError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await read_some(out.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (!*n) {
      co_return std::unexpected(NetError{
          NetError::Kind::kFinishedEarly,
          fmt::format("stream finished early: got {} of {} bytes", got, out.size())});
    }
    got += **n;
  }
  co_return std::expected<void, NetError>();
}

Task<std::expected<std::vector<std::uint8_t>, NetError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> all;
  for (;;) {
    auto chunk = co_await read_chunk(kMaxChunk);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    // Checked before appending, so a stream of exactly `limit` bytes passes: with limit 10 and 6
    // bytes held, a chunk of 4 fits and one of 5 fails. The bytes read so far are lost with the
    // error.
    if (all.size() + (*chunk)->size() > limit) {
      co_return std::unexpected(
          NetError{NetError::Kind::kState, fmt::format("stream longer than {} bytes", limit)});
    }
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

}  // namespace qev::net
