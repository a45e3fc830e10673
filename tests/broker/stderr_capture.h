// Sends standard error (of this process and the children it starts) to a
// file for the life of the object, so tests can wait for the broker's
// diagnostic lines. The process's own lines go through the log queue: the
// capture starts and ends with it written out, and text() waits for what
// was queued before it.
#pragma once

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log.h"

namespace qev::broker::testing {

class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    (void)platform::flush_trace(std::chrono::seconds(60));
    std::fflush(stderr);
#ifdef _WIN32
    // The C runtime's descriptor 2 and the process's standard error handle
    // are two things on Windows: both are pointed at the file, and back at
    // a copy of what descriptor 2 was.
    // The C runtime buffers standard error fully when it is a file: a line
    // the code wrote would wait in its buffer while the test reads the file.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    saved_ = ::_dup(2);
    int fd = ::_wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
    ::_dup2(fd, 2);
    ::_close(fd);
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
#else
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
#endif
  }
  ~StderrCapture() {
    (void)platform::flush_trace(std::chrono::seconds(60));
    std::fflush(stderr);
#ifdef _WIN32
    ::_dup2(saved_, 2);
    ::_close(saved_);
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
#else
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
#endif
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    (void)platform::flush_trace(std::chrono::seconds(60));
    std::stringstream out;
    out << std::ifstream(file_).rdbuf();
    return out.str();
  }
  bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace qev::broker::testing
