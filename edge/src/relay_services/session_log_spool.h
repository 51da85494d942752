#pragma once
// The session-log spool: an append-only file of session-log records that have not been answered by
// the Authorization Manager yet, so that no record is lost while the server is down, slow or
// unreachable, nor when the edge stops or crashes meanwhile.
//
// File layout (text, one record per line, so an operator can read it with ordinary tools):
//
//   MCSPOOL1 <16 hex digits: offset of the first unanswered record>\n
//   <8 hex digits: CRC-32 of the JSON text> <the record's compact JSON>\n
//   ...
//
// Records are appended at the end and answered from the front; answering only moves the offset in
// the header (rewritten in place), so the records themselves are written once. The file is
// compacted (rewritten without the answered prefix) when that prefix has grown large, and cut back
// to its header when everything is answered. A line without its line end (a write cut short by a
// crash) or whose checksum does not match is not a record: loading keeps every whole record, skips
// the damaged ones and cuts a torn tail off, so the edge always starts.
//
// The size of the unanswered records is bounded; when a new record does not fit, the oldest ones
// are dropped, counted and logged by the caller: the one way a record can be lost.
//
// The spool belongs to one process: opening it takes an exclusive lock (flock) on the lock file
// beside it ("<spool>.lock", holding the owner's process id), held for the life of the object.
// A second edge started by mistake on the same installation cannot take it and must not touch the
// file: it neither cuts, compacts nor delivers from another process's spool.
//
// Not thread-safe: its owner (the delivery service) serialises every call. File errors are
// returned as values; the caller logs them.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mce::services {

inline constexpr std::uint64_t kDefaultSpoolMaxBytes = 64ull * 1024 * 1024;

class SessionLogSpool {
 public:
  struct LoadReport {
    std::size_t records = 0;            // unanswered records found
    std::size_t damaged_lines = 0;      // lines skipped because their checksum did not match
    std::uint64_t torn_tail_bytes = 0;  // bytes after the last whole line, cut off
  };

  enum class OpenFailure {
    Unusable,  // the lock file or the spool cannot be created, read or written
    InUse,     // another process holds the lock: this one must leave the file alone
  };

  // Takes the lock, then opens (creating with mode 0600, never through a symbolic link) and loads
  // the spool file. `max_bytes` bounds the unanswered records' size on disk (header not counted).
  // On failure `*failure` says which kind it was.
  static Result<SessionLogSpool> open(std::filesystem::path path, std::uint64_t max_bytes,
                                      LoadReport* report = nullptr, OpenFailure* failure = nullptr);

  SessionLogSpool(SessionLogSpool&& other) noexcept;
  SessionLogSpool& operator=(SessionLogSpool&& other) noexcept;
  SessionLogSpool(const SessionLogSpool&) = delete;
  SessionLogSpool& operator=(const SessionLogSpool&) = delete;
  ~SessionLogSpool();

  // Appends one record (its JSON text without line end). Older records that must go to make room
  // are dropped first; the number dropped is added to `*dropped`. A record larger than the whole
  // bound is itself dropped (counted). Durable only after sync(). A failed write leaves the spool
  // as it was (the record is not in it; bytes written in part are cut off again).
  Result<void> append(std::string_view record, std::size_t* dropped);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t pending_bytes() const;

  // The oldest unanswered record and its sequence number (stable while it stays in the spool).
  Result<std::string> front(std::uint64_t* sequence) const;
  // The record with this sequence number was answered: removed if it is still the front.
  Result<void> pop_front(std::uint64_t sequence);

  // Makes every append and pop so far durable (fdatasync), if anything changed.
  Result<void> sync();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry {
    std::uint64_t sequence;
    std::uint64_t offset;  // of the checksum, in the file
    std::uint32_t length;  // of the whole line, line end included
  };

  SessionLogSpool(std::filesystem::path path, int fd, int lock_fd, std::uint64_t max_bytes);
  Result<void> write_header();
  Result<void> compact();
  void drop_front();

  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;
  std::uint64_t max_bytes_;
  std::deque<Entry> entries_;
  std::uint64_t head_;  // offset of the first unanswered record (or of the end)
  std::uint64_t end_;   // file size
  std::uint64_t next_sequence_ = 0;
  bool dirty_ = false;
  bool header_dirty_ = false;
};

// The line stored for one record: "<crc32 hex> <record>\n".
std::string spool_line(std::string_view record);

// The lock file of the spool at `spool`: "<spool>.lock".
std::filesystem::path spool_lock_path(const std::filesystem::path& spool);

// The dead-letter file beside the spool at `spool`: "session_log.spool" gives
// "session_log.dead-letter".
std::filesystem::path dead_letter_path(const std::filesystem::path& spool);

// Appends one record to the dead-letter file at `path`, a file in the spool's format (so that an
// operator can hand its records back to a spool) that holds the records the Authorization Manager
// kept refusing; creates it with mode 0600 (never through a symbolic link) and makes the record
// durable before returning. A file that would grow beyond `max_bytes` takes no more records: the
// error says so and `*full` is set.
Result<void> append_dead_letter(const std::filesystem::path& path, std::string_view record,
                                std::uint64_t max_bytes, bool* full = nullptr);

}  // namespace mce::services
