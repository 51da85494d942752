#include "webtransport/qlog_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace mce::webtransport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExtension = ".sqlog";  // JSON text sequences, as qvis reads them
constexpr std::size_t kBufferSize = 64 * 1024;

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

QlogFile::QlogFile(std::shared_ptr<QlogDirectory> dir, std::shared_ptr<QlogEntry> entry,
                   std::FILE* file)
    : dir_(std::move(dir)), entry_(std::move(entry)), file_(file) {
  std::setvbuf(file_, nullptr, _IOFBF, kBufferSize);
}

QlogFile::~QlogFile() {
  finish();
}

void QlogFile::write(const void* data, std::size_t len) {
  if (!file_ || len == 0) return;
  if (!dir_->grow(*entry_, len)) {
    // Removed to keep the directory in bounds: this trace ends here.
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
  if (std::fwrite(data, 1, len, file_) != len) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void QlogFile::finish() {
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
}

Result<std::shared_ptr<QlogDirectory>> QlogDirectory::open(QlogSettings settings) {
  std::error_code ec;
  if (!fs::exists(settings.directory, ec)) {
    if (::mkdir(settings.directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_error(fmt::format("cannot create the qlog directory {}: {}",
                                    settings.directory.string(), std::strerror(errno)));
    }
  }
  if (!fs::is_directory(settings.directory, ec)) {
    return make_error(
        fmt::format("the qlog directory {} is not a directory", settings.directory.string()));
  }
  std::shared_ptr<QlogDirectory> dir(new QlogDirectory(std::move(settings)));
  // Traces of earlier runs count against the bound, oldest first.
  std::vector<std::pair<fs::file_time_type, QlogEntry>> found;
  for (fs::directory_iterator it(dir->settings_.directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != kExtension) continue;
    const auto size = it->file_size(ec);
    const auto time = it->last_write_time(ec);
    if (ec) continue;
    found.push_back({time, QlogEntry{it->path(), size}});
  }
  if (ec) {
    return make_error(fmt::format("cannot read the qlog directory {}: {}",
                                  dir->settings_.directory.string(), ec.message()));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.path < b.second.path;
  });
  for (auto& [time, entry] : found) {
    dir->total_ += entry.size;
    dir->entries_.push_back(std::make_shared<QlogEntry>(std::move(entry)));
  }
  return dir;
}

Result<std::unique_ptr<QlogFile>> QlogDirectory::create(const std::string& connection_id_hex) {
  const fs::path path =
      settings_.directory / fmt::format("{}-{}{}", utc_stamp(), connection_id_hex, kExtension);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return make_error(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    ::close(fd);
    return make_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  auto entry = std::make_shared<QlogEntry>(QlogEntry{path});
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  return std::unique_ptr<QlogFile>(new QlogFile(shared_from_this(), std::move(entry), file));
}

bool QlogDirectory::grow(QlogEntry& entry, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (entry.removed) return false;
  entry.size += n;
  total_ += n;
  while (total_ > settings_.max_total_bytes && !entries_.empty()) {
    const std::shared_ptr<QlogEntry> oldest = entries_.front();
    entries_.pop_front();
    std::error_code ec;
    fs::remove(oldest->path, ec);
    total_ -= oldest->size;
    oldest->removed = true;
  }
  return !entry.removed;
}

}  // namespace mce::webtransport
