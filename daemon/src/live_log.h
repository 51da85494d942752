// A log file the daemon itself writes into and keeps below a size bound while it runs: its own
// daemon.log, and edge.log, into which it copies the edge's output. Before an append would take
// the file past the bound, the generations shift up by one (the live file becomes N.1, the
// oldest is deleted, as the daily rotation does it) and a new, empty file takes the live name.
// Renaming alone frees nothing while a writer holds the file, so the new file is put under the
// very descriptor number the writers use: no record is lost and none goes to the old file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "result.h"

namespace mcd {

class LiveLog {
 public:
  // Opens dir/name as open_log_file does. `max_bytes` is the most the live file holds before a
  // rotation (a single append longer than that still goes whole into a fresh file);
  // `generations` counts the generations kept, the live file included.
  static Result<std::shared_ptr<LiveLog>> open(std::filesystem::path dir, std::string name,
                                               std::uint64_t max_bytes, std::uint64_t generations);

  LiveLog(const LiveLog&) = delete;
  LiveLog& operator=(const LiveLog&) = delete;
  ~LiveLog();

  // Appends the bytes in one write where the system allows, rotating first when they would not
  // fit under the bound. Write errors are dropped: a full disk must not stop supervision. Returns
  // whether the file was rotated first.
  bool append(std::string_view bytes);

  // Opens the live name anew under the same descriptor, as at a new start of a writer: after
  // the daily rotation renamed an idle file, the next writer gets a fresh one. Returns the
  // system's error text (the descriptor then keeps the file it had).
  Result<bool> reopen();

  const std::string& name() const { return name_; }

  // The descriptor number; it stays the same across rotations and reopens.
  int fd() const { return fd_; }

  // How many times the bound made the file rotate.
  std::uint64_t rotations() const;

 private:
  LiveLog(std::filesystem::path dir, std::string name, std::uint64_t max_bytes,
          std::uint64_t generations, int fd);
  Result<bool> reopen_locked();
  void rotate_locked();

  const std::filesystem::path dir_;
  const std::string name_;
  const std::uint64_t max_bytes_;
  const std::uint64_t generations_;
  const int fd_;
  mutable std::mutex mutex_;
  std::uint64_t size_ = 0;
  std::uint64_t rotations_ = 0;
};

}  // namespace mcd
