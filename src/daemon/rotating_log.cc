#include "daemon/rotating_log.h"

#include "platform/file_ops.h"

namespace qev::daemon {
namespace {

// Trace lines name peers, subnets and files: the log is private to its
// owner, like the home folder's other private files.
constexpr platform::FileMode kLogFileMode = 0600;
constexpr platform::FileMode kLogDirMode = 0700;

// Opens `path` for appending ("ab") or afresh ("wb"), creating it with
// kLogFileMode when it is missing.
std::FILE* open_private(const std::filesystem::path& path, const char* how) {
  // An existing file is kept (file_exists): only a new one gets its mode here.
  (void)platform::write_new_file(path, "", kLogFileMode, false);
  return std::fopen(path.c_str(), how);
}

}  // namespace

RotatingLog::RotatingLog(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

RotatingLog::~RotatingLog() {
  if (file_) std::fclose(file_);
}

bool RotatingLog::open() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (path_.has_parent_path()) (void)platform::create_dir_with_mode(path_.parent_path(), kLogDirMode);
  file_ = open_private(path_, "ab");
  if (!file_) return false;
  auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
  return true;
}

void RotatingLog::rotate_locked() {
  if (file_) std::fclose(file_);
  std::error_code ec;
  auto old = path_;
  old += ".1";
  std::filesystem::rename(path_, old, ec);
  file_ = open_private(path_, "wb");
  size_ = 0;
}

void RotatingLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + bytes.size() > max_bytes_) rotate_locked();
  if (!file_) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
  std::fflush(file_);
  size_ += bytes.size();
}

}  // namespace qev::daemon
