// GoogleTest's capture of standard error, for lines of this process that go
// through the log queue (platform/log.h): the queue is written out when the
// capture starts, so earlier lines stay out, and again before it is read,
// so the lines queued meanwhile are in it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/log.h"

namespace qev::testing {

inline void capture_stderr() {
  (void)platform::flush_trace(std::chrono::seconds(60));
  ::testing::internal::CaptureStderr();
}

inline std::string captured_stderr() {
  (void)platform::flush_trace(std::chrono::seconds(60));
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace qev::testing
