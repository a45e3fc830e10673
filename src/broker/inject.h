// The seam between the input path and a session's translation binary.
//
// A session whose spawn named a translation binary holds an InjectState:
// operator input is held back in its floor while an injection is under way,
// the binary is told about operator input, and endpoint input becomes a job
// for its inject worker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "broker/input_writer.h"

namespace qev::broker {

class InjectState {
 public:
  virtual ~InjectState() = default;

  // True once the binary has faulted (never cleared).
  virtual bool faulted() const = 0;
  // Sends the binary the "input" notice; failures are ignored.
  virtual void notify_input() = 0;
  // Holds `bytes` back when the floor is open; false when it is closed.
  virtual bool buffer_if_open(std::string_view bytes) = 0;
  // Hands the bytes of an endpoint input to the inject worker (which reads
  // them as UTF-8, invalid sequences replaced); false when it has ended.
  virtual bool submit_job(std::string bytes) = 0;
};

using InjectStatePtr = std::shared_ptr<InjectState>;

// Starts the translation binary for a session. Nothing when it cannot be
// started (reported on standard error); the session then runs without one.
InjectStatePtr start_translation(const std::string& endpoint, const InputWriterPtr& writer,
                                 const std::string& binary_path);

}  // namespace qev::broker
