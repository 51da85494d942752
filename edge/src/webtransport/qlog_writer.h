#pragma once
// qlog traces: one file per server connection in the configured directory, written from ngtcp2's
// qlog callback. The directory's files are bounded in total: when a write would take the total
// over the bound, the oldest files are removed (the file being written included, which then stops
// growing). Files are created with mode 0600: a trace shows who connected from where.
//
// A file is written by its connection's network loop; the directory's account is shared by every
// loop's connections and kept under a lock (taken per buffered write of a trace, which is only
// made when tracing is on). Writes are buffered, so a connection costs a write(2) per 64 KiB of
// trace.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "webtransport/qlog_settings.h"

namespace mce::webtransport {

class QlogDirectory;

// A trace file as the directory accounts for it.
struct QlogEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool removed = false;
};

// One connection's trace file.
class QlogFile {
 public:
  ~QlogFile();
  QlogFile(const QlogFile&) = delete;
  QlogFile& operator=(const QlogFile&) = delete;

  void write(const void* data, std::size_t len);
  // Flushes and closes; later writes are dropped.
  void finish();

  const std::filesystem::path& path() const { return entry_->path; }

 private:
  friend class QlogDirectory;
  QlogFile(std::shared_ptr<QlogDirectory> dir, std::shared_ptr<QlogEntry> entry, std::FILE* file);

  std::shared_ptr<QlogDirectory> dir_;
  std::shared_ptr<QlogEntry> entry_;
  std::FILE* file_;
};

class QlogDirectory : public std::enable_shared_from_this<QlogDirectory> {
 public:
  // Creates the directory (mode 0700) when missing and takes stock of the traces already in it.
  static Result<std::shared_ptr<QlogDirectory>> open(QlogSettings settings);

  // A new trace for the connection with this original destination connection id (hex).
  Result<std::unique_ptr<QlogFile>> create(const std::string& connection_id_hex);

  std::uint64_t total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  const QlogSettings& settings() const { return settings_; }

 private:
  friend class QlogFile;
  explicit QlogDirectory(QlogSettings settings) : settings_(std::move(settings)) {}

  // Accounts n more bytes for the file; false when the file itself had to go to stay in bounds.
  bool grow(QlogEntry& entry, std::uint64_t n);

  QlogSettings settings_;
  // Guards the entries (their size and removed flag too) and the total.
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<QlogEntry>> entries_;  // oldest first
  std::uint64_t total_ = 0;
};

}  // namespace mce::webtransport
