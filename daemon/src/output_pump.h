// Copies a child's standard output and standard error from a pipe into a LiveLog on a thread of
// its own, until every writer has closed the pipe. The edge's output goes through the daemon,
// rather than straight into edge.log, so that the daemon can keep edge.log under its size bound
// while the edge runs: a file the edge held itself would only be renamed, never freed.
#pragma once

#include <atomic>
#include <memory>

#include "live_log.h"
#include "result.h"

namespace mcd {

class OutputPump {
 public:
  // Takes ownership of `read_fd` (closed when the pump ends, also on error). Lines are kept
  // whole across a rotation unless one is longer than the copy buffer (64 KiB).
  static Result<std::shared_ptr<OutputPump>> start(int read_fd, std::shared_ptr<LiveLog> log);

  // True once the writers have all closed the pipe and everything read has been appended.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  OutputPump() = default;
  void run(int read_fd, const std::shared_ptr<LiveLog>& log);

  std::atomic<bool> finished_{false};
};

}  // namespace mcd
