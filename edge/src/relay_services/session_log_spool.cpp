#include "relay_services/session_log_spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace mce::services {

namespace {

constexpr std::string_view kMagic = "MCSPOOL1 ";
constexpr std::uint64_t kHeaderSize = 9 + 16 + 1;  // magic, offset, line end
// The answered prefix is cut away once it is at least this large and larger than what is left,
// so a record is copied at most a few times over its life.
constexpr std::uint64_t kCompactMinimum = 1024 * 1024;

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Why a file of the spool could not be opened. A symbolic link in its place is named as such: the
// files are opened with O_NOFOLLOW, so that a link planted there cannot make the edge write
// elsewhere, and "Too many levels of symbolic links" would not tell the operator what is wrong.
std::string open_error_text(std::string_view what, const std::filesystem::path& path) {
  const int err = errno;
  struct stat st {};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fmt::format("{} {}: it is a symbolic link, which is not followed", what, path.string());
  }
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

std::uint32_t crc_of(std::string_view text) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

Result<void> write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text("read"));
    }
    if (n == 0) return make_error("read: unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The record inside a stored line ("crc record\n"), if the line is whole and its checksum holds.
std::optional<std::string_view> record_of_line(std::string_view line) {
  if (line.size() < 11 || line.back() != '\n' || line[8] != ' ') return std::nullopt;
  const auto crc = parse_hex(line.substr(0, 8));
  const std::string_view record = line.substr(9, line.size() - 10);
  if (!crc || *crc != crc_of(record)) return std::nullopt;
  return record;
}

std::string header_text(std::uint64_t head) {
  return fmt::format("{}{:016x}\n", kMagic, head);
}

// Takes the spool's lock for this process and writes the process id into the lock file, for the
// message a second process shows. Returns the lock's descriptor, kept open as long as the spool.
Result<int> take_lock(const std::filesystem::path& spool, SessionLogSpool::OpenFailure& failure) {
  const std::filesystem::path path = spool_lock_path(spool);
  failure = SessionLogSpool::OpenFailure::Unusable;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(open_error_text("cannot open", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      failure = SessionLogSpool::OpenFailure::InUse;
      char text[24] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) holder += text[i];
    }
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return make_error(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
    }
    return make_error(fmt::format("{} is in use by another edge process{}", spool.string(),
                                  holder.empty() ? "" : fmt::format(" (process {})", holder)));
  }
  (void)::fchmod(fd, 0600);
  if (::ftruncate(fd, 0) == 0) (void)write_all_at(fd, fmt::format("{}\n", ::getpid()), 0);
  return fd;
}

}  // namespace

std::string spool_line(std::string_view record) {
  return fmt::format("{:08x} {}\n", crc_of(record), record);
}

std::filesystem::path spool_lock_path(const std::filesystem::path& spool) {
  return spool.string() + ".lock";
}

std::filesystem::path dead_letter_path(const std::filesystem::path& spool) {
  return spool.parent_path() / (spool.stem().string() + ".dead-letter");
}

Result<void> append_dead_letter(const std::filesystem::path& path, std::string_view record,
                                std::uint64_t max_bytes, bool* full) {
  if (full) *full = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(open_error_text("cannot open", path));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The records are as private as the spool's, whatever umask or an earlier hand made of it.
  if (::fchmod(fd, 0600) != 0) return make_error(errno_text("chmod"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(errno_text("stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A new file starts with its header (every record in it is unanswered: the head points right
  // behind it); after a line cut short by a crash a line end keeps the next record whole.
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1) last = '\n';
  const std::string text = fmt::format("{}{}{}", size == 0 ? header_text(kHeaderSize) : "",
                                       last == '\n' ? "" : "\n", spool_line(record));
  if (size + text.size() > max_bytes + kHeaderSize) {
    if (full) *full = true;
    return make_error(fmt::format("{} is full ({} bytes)", path.string(), size));
  }
  // O_APPEND: the offset given is ignored, every write goes to the end.
  if (auto w = write_all_at(fd, text, size); !w) {
    (void)::ftruncate(fd, static_cast<off_t>(size));
    return w;
  }
  if (::fdatasync(fd) != 0) return make_error(errno_text("sync"));
  if (size == 0) {
    const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

SessionLogSpool::SessionLogSpool(std::filesystem::path path, int fd, int lock_fd,
                                 std::uint64_t max_bytes)
    : path_(std::move(path)),
      fd_(fd),
      lock_fd_(lock_fd),
      max_bytes_(max_bytes),
      head_(kHeaderSize),
      end_(kHeaderSize) {}

SessionLogSpool::SessionLogSpool(SessionLogSpool&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      max_bytes_(other.max_bytes_),
      entries_(std::move(other.entries_)),
      head_(other.head_),
      end_(other.end_),
      next_sequence_(other.next_sequence_),
      dirty_(other.dirty_),
      header_dirty_(other.header_dirty_) {}

SessionLogSpool& SessionLogSpool::operator=(SessionLogSpool&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      (void)sync();
      ::close(fd_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    max_bytes_ = other.max_bytes_;
    entries_ = std::move(other.entries_);
    head_ = other.head_;
    end_ = other.end_;
    next_sequence_ = other.next_sequence_;
    dirty_ = other.dirty_;
    header_dirty_ = other.header_dirty_;
  }
  return *this;
}

SessionLogSpool::~SessionLogSpool() {
  if (fd_ >= 0) {
    (void)sync();
    ::close(fd_);
  }
  // Closing the descriptor releases the lock, after the last write.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<SessionLogSpool> SessionLogSpool::open(std::filesystem::path path, std::uint64_t max_bytes,
                                              LoadReport* report, OpenFailure* failure) {
  OpenFailure local_failure = OpenFailure::Unusable;
  OpenFailure& why = failure ? *failure : local_failure;
  // The lock comes first: until this process holds it, the spool file is another process's.
  auto lock = take_lock(path, why);
  if (!lock) return lock.error();
  why = OpenFailure::Unusable;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    auto error = open_error_text("cannot open", path);
    ::close(*lock);
    return make_error(std::move(error));
  }
  // The records name ends and channels: readable by the edge's user only, whatever umask or an
  // earlier hand made of the file.
  if (::fchmod(fd, 0600) != 0) {
    auto error = errno_text(fmt::format("cannot set the mode of {}", path.string()));
    ::close(fd);
    ::close(*lock);
    return make_error(std::move(error));
  }
  SessionLogSpool spool(std::move(path), fd, *lock, max_bytes);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(errno_text("stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  LoadReport local;
  LoadReport& r = report ? *report : local;
  r = LoadReport{};

  std::string content;
  if (size > 0) {
    auto data = read_at(fd, 0, static_cast<std::size_t>(size));
    if (!data) return data.error();
    content = std::move(*data);
  }
  const std::string_view text(content);
  std::optional<std::uint64_t> head;
  if (text.size() >= kHeaderSize && text.substr(0, kMagic.size()) == kMagic &&
      text[kHeaderSize - 1] == '\n') {
    const auto stored = parse_hex(text.substr(kMagic.size(), 16));
    // A head that is not a line start inside the file is not trusted: everything is delivered
    // again rather than anything skipped (delivery is at least once).
    if (stored && *stored >= kHeaderSize && *stored <= text.size() && text[*stored - 1] == '\n') {
      head = *stored;
    } else {
      head = kHeaderSize;
    }
  }

  // Keep the whole records from the head on (from the start when the header is unusable), skip
  // damaged lines, cut the torn tail.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;
  std::uint64_t pos = head.value_or(0);
  std::uint64_t whole_end = pos;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, nl + 1 - pos);
    if (record_of_line(line)) {
      kept.emplace_back(pos, static_cast<std::uint32_t>(line.size()));
    } else {
      ++r.damaged_lines;
    }
    pos = nl + 1;
    whole_end = pos;
  }
  r.torn_tail_bytes = text.size() - whole_end;

  if (!head) {
    // No usable header (a crash before it was first written, or damage): rewrite the file in its
    // proper layout with the records found.
    std::string rebuilt = header_text(kHeaderSize);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> moved;
    for (const auto& [off, len] : kept) {
      moved.emplace_back(rebuilt.size(), len);
      rebuilt.append(text.substr(off, len));
    }
    kept = std::move(moved);
    spool.head_ = kHeaderSize;
    spool.end_ = rebuilt.size();
    if (::ftruncate(fd, 0) != 0) return make_error(errno_text("truncate"));
    if (auto w = write_all_at(fd, rebuilt, 0); !w) return w.error();
  } else {
    spool.head_ = kept.empty() ? whole_end : kept.front().first;
    spool.end_ = whole_end;
    if (whole_end < text.size() && ::ftruncate(fd, static_cast<off_t>(whole_end)) != 0) {
      return make_error(errno_text("truncate"));
    }
    spool.header_dirty_ = spool.head_ != *head;
  }
  for (const auto& [off, len] : kept) {
    spool.entries_.push_back(Entry{spool.next_sequence_++, off, len});
  }
  r.records = spool.entries_.size();
  spool.dirty_ = true;
  if (spool.entries_.empty()) {
    if (auto c = spool.compact(); !c) return c.error();
  }
  if (auto s = spool.sync(); !s) return s.error();
  return spool;
}

std::uint64_t SessionLogSpool::pending_bytes() const {
  return end_ - head_;
}

Result<void> SessionLogSpool::append(std::string_view record, std::size_t* dropped) {
  const std::string line = spool_line(record);
  if (line.size() > max_bytes_) {
    if (dropped) ++*dropped;
    return {};
  }
  while (!entries_.empty() && pending_bytes() + line.size() > max_bytes_) {
    drop_front();
    if (dropped) ++*dropped;
  }
  if (entries_.empty() && head_ != end_) {
    if (auto c = compact(); !c) return c;
  }
  if (auto w = write_all_at(fd_, line, end_); !w) {
    // A write cut short (a full disk) must not leave half a line for the next append to follow.
    (void)::ftruncate(fd_, static_cast<off_t>(end_));
    return w;
  }
  entries_.push_back(Entry{next_sequence_++, end_, static_cast<std::uint32_t>(line.size())});
  end_ += line.size();
  dirty_ = true;
  return {};
}

Result<std::string> SessionLogSpool::front(std::uint64_t* sequence) const {
  if (entries_.empty()) return make_error("spool is empty");
  const Entry& e = entries_.front();
  if (sequence) *sequence = e.sequence;
  auto line = read_at(fd_, e.offset, e.length);
  if (!line) return line.error();
  auto record = record_of_line(*line);
  if (!record) return make_error("spooled record damaged on disk");
  return std::string(*record);
}

void SessionLogSpool::drop_front() {
  entries_.pop_front();
  head_ = entries_.empty() ? end_ : entries_.front().offset;
  header_dirty_ = true;
  dirty_ = true;
}

Result<void> SessionLogSpool::pop_front(std::uint64_t sequence) {
  if (entries_.empty() || entries_.front().sequence != sequence) return {};
  drop_front();
  if (entries_.empty()) return compact();
  if (head_ - kHeaderSize >= kCompactMinimum && head_ - kHeaderSize > end_ - head_) {
    return compact();
  }
  return {};
}

Result<void> SessionLogSpool::write_header() {
  const std::string header = header_text(head_);
  if (auto w = write_all_at(fd_, header, 0); !w) return w;
  header_dirty_ = false;
  dirty_ = true;
  return {};
}

Result<void> SessionLogSpool::compact() {
  if (entries_.empty()) {
    // Everything answered: back to the bare header.
    if (::ftruncate(fd_, static_cast<off_t>(kHeaderSize)) != 0) {
      return make_error(errno_text("truncate"));
    }
    head_ = end_ = kHeaderSize;
    if (auto h = write_header(); !h) return h;
    return sync();
  }
  // Rewrite the unanswered records into a new file and put it in place atomically, so a crash
  // leaves either the old or the new file, never a mix.
  auto rest = read_at(fd_, head_, static_cast<std::size_t>(end_ - head_));
  if (!rest) return rest.error();
  const std::filesystem::path temp = path_.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(open_error_text("cannot create", temp));
  const std::string header = header_text(kHeaderSize);
  // A temporary file left by a crash keeps its mode through O_TRUNC; it becomes the spool.
  auto w = ::fchmod(fd, 0600) == 0 ? Result<void>() : make_error(errno_text("chmod"));
  if (w) w = write_all_at(fd, header, 0);
  if (w) w = write_all_at(fd, *rest, kHeaderSize);
  if (w && ::fdatasync(fd) != 0) w = make_error(errno_text("sync"));
  if (w && ::rename(temp.c_str(), path_.c_str()) != 0) w = make_error(errno_text("rename"));
  if (!w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return w;
  }
  const int dir = ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  ::close(fd_);
  fd_ = fd;
  const std::uint64_t shift = head_ - kHeaderSize;
  for (auto& e : entries_) e.offset -= shift;
  head_ -= shift;
  end_ -= shift;
  header_dirty_ = false;
  dirty_ = false;
  return {};
}

Result<void> SessionLogSpool::sync() {
  if (header_dirty_) {
    if (auto h = write_header(); !h) return h;
  }
  if (!dirty_) return {};
  if (::fdatasync(fd_) != 0) return make_error(errno_text("sync"));
  dirty_ = false;
  return {};
}

}  // namespace mce::services
