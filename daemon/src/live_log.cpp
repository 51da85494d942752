#include "live_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log_file.h"
#include "log_rotation.h"

namespace mcd {

namespace fs = std::filesystem;

Result<std::shared_ptr<LiveLog>> LiveLog::open(fs::path dir, std::string name,
                                               std::uint64_t max_bytes, std::uint64_t generations) {
  auto opened = open_log_file(dir / name);
  if (!opened) return Error{opened.error()};
  int fd = opened.value();
  // Kept above the standard streams: a descriptor number that a child's stdout or stderr might
  // be moved onto would otherwise be replaced under the daemon's feet.
  if (fd < 3) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    if (high < 0) return Error{std::strerror(err)};
    fd = high;
  }
  std::shared_ptr<LiveLog> log(
      new LiveLog(std::move(dir), std::move(name), max_bytes, generations, fd));
  struct stat st {};
  if (::fstat(fd, &st) == 0) log->size_ = static_cast<std::uint64_t>(st.st_size);
  return log;
}

LiveLog::LiveLog(fs::path dir, std::string name, std::uint64_t max_bytes, std::uint64_t generations,
                 int fd)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      max_bytes_(max_bytes),
      generations_(generations),
      fd_(fd) {}

LiveLog::~LiveLog() {
  ::close(fd_);
}

bool LiveLog::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const bool rotated = size_ > 0 && size_ + bytes.size() > max_bytes_;
  if (rotated) rotate_locked();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return rotated;
}

Result<bool> LiveLog::reopen() {
  std::lock_guard lock(mutex_);
  return reopen_locked();
}

std::uint64_t LiveLog::rotations() const {
  std::lock_guard lock(mutex_);
  return rotations_;
}

Result<bool> LiveLog::reopen_locked() {
  auto opened = open_log_file(dir_ / name_);
  if (!opened) return Error{opened.error()};
  const int fresh = opened.value();
  // dup3 swaps the file under fd_ in one step: a write on fd_ lands wholly in the old file or
  // wholly in the new one.
  if (::dup3(fresh, fd_, O_CLOEXEC) < 0) {
    const int err = errno;
    ::close(fresh);
    return Error{std::strerror(err)};
  }
  ::close(fresh);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void LiveLog::rotate_locked() {
  log_rotation::shift_generations(dir_, name_, generations_);
  ++rotations_;
  if (!reopen_locked()) {
    // The live name cannot be opened (the directory is gone or full of links): keep writing
    // where the records went so far, and try again only after another bound's worth rather
    // than shifting the generations at every append.
    size_ = 0;
  }
}

}  // namespace mcd
