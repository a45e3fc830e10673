/*
 * Encodes broker events into immutable strings held by shared pointers, so sending one to another
 * receiver copies a pointer and not the bytes. Size, eviction, displacement and exit events are
 * wrapped as envelopes and go through encode_or_throw, while output uses the direct frame encoder.
 * OutputFrames also recycles: make takes a buffer from a pool, and the frame's deleter puts it
 * back on the last release.
 */
#include "wire/frames.h"

#include <stdexcept>

#include "wire/events.h"
#include "wire/frame_codec.h"

namespace qev::wire {

Frame encode_or_throw(const Envelope& envelope, std::string_view what) {
  auto bytes = encode_frame(envelope);
  if (!bytes) throw std::runtime_error(std::string(what) + " serializes");
  return std::make_shared<const std::string>(std::move(*bytes));
}

Frame output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  auto frame = encode_output_frame(session_id, seq, bytes);
  if (!frame) throw std::runtime_error("OutputEvent serializes");
  return std::make_shared<const std::string>(std::move(*frame));
}

Frame OutputFrames::make(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  // This check runs outside the pool's mutex, which is one reason why calls to make must not
  // overlap.
  if (!spare_) spare_ = std::make_shared<Spare>();
  std::unique_ptr<std::string> buffer;
  {
    std::lock_guard lock(spare_->mu);
    if (!spare_->buffers.empty()) {
      buffer = std::move(spare_->buffers.back());
      spare_->buffers.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::string>();
  // Encoding runs without the lock, so releases on other threads do not wait for it. If it fails,
  // the throw frees the buffer instead of returning it to the pool.
  if (!encode_output_frame_into(*buffer, session_id, seq, bytes)) {
    throw std::runtime_error("OutputEvent serializes");
  }
  // The buffer was made as a mutable string: handing it back through the
  // deleter's const pointer is sound.
  return Frame(buffer.release(), [spare = spare_](const std::string* done) {
    // The captured pointer keeps the pool alive when frames outlive their OutputFrames. Taking
    // ownership first means a buffer that is not kept is freed on return.
    std::unique_ptr<std::string> owned(const_cast<std::string*>(done));
    // Capacity counts, not size: a buffer that once grew past the limit is dropped even if its
    // last frame was tiny.
    if (owned->capacity() > kMaxKept) return;
    std::lock_guard lock(spare->mu);
    if (spare->buffers.size() < kMaxSpare) spare->buffers.push_back(std::move(owned));
  });
}

size_t OutputFrames::spare() const {
  if (!spare_) return 0;
  std::lock_guard lock(spare_->mu);
  return spare_->buffers.size();
}

Frame size_frame(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return encode_or_throw(size_envelope(session_id, rows, cols), "SizeEvent");
}

Frame viewer_evicted_frame(uint64_t session_id) {
  return encode_or_throw(viewer_evicted_envelope(session_id), "ViewerEvictedEvent");
}

Frame displaced_frame(uint64_t session_id, std::string_view by) {
  return encode_or_throw(displaced_envelope(session_id, by), "DisplacedEvent");
}

Frame exit_frame(uint64_t session_id, int32_t code) {
  ExitEvent event{session_id, code};
  return encode_or_throw(make_envelope("exit", to_json(std::move(event))),
                         "ExitEvent");
}

}  // namespace qev::wire
