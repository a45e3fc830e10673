// Sends standard error (of this process and the children it starts) to a
// file for the life of the object, so tests can wait for the broker's
// diagnostic lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qev::broker::testing {

class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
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
