/*
 * Copies a child's output from a pipe into a LiveLog on a detached thread, appending whole lines
 * where it can. start hands the descriptor to that thread, run loops until end of file or a read
 * error, and finished_ then tells the pump's holder that nothing more will be appended.
 */
#include "output_pump.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon_log.h"
#include "daemon_signal.h"

namespace mcd {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

Result<std::shared_ptr<OutputPump>> OutputPump::start(int read_fd, std::shared_ptr<LiveLog> log) {
  std::shared_ptr<OutputPump> pump(new OutputPump());
  try {
    // The lambda's own copy of pump keeps the object alive while the detached thread runs, even if
    // the caller drops its pointer.
    std::thread([pump, read_fd, log = std::move(log)] { pump->run(read_fd, log); }).detach();
  } catch (const std::system_error& e) {
    ::close(read_fd);
    return Error{e.what()};
  }
  return pump;
}

void OutputPump::run(int read_fd, const std::shared_ptr<LiveLog>& log) {
  block_runtime_signals();

  std::vector<char> buffer(kBufferBytes);
  std::size_t held = 0;  // bytes of an unfinished line kept at the front of the buffer
  for (;;) {
    // The size asked for is never 0, which read would answer like end of file: a full buffer is
    // emptied below.
    const ssize_t n = ::read(read_fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t filled = held + static_cast<std::size_t>(n);
    const std::string_view data(buffer.data(), filled);
    const auto last_newline = data.rfind('\n');
    bool rotated = false;
    if (last_newline != std::string_view::npos) {
      rotated = log->append(data.substr(0, last_newline + 1));
      // After reading "ab\ncd", "ab\n" is appended, "cd" moves to the front and held is 2.
      held = filled - (last_newline + 1);
      std::memmove(buffer.data(), buffer.data() + last_newline + 1, held);
    } else if (filled == buffer.size()) {
      rotated = log->append(data);  // a line longer than the buffer is cut, not held without end
      held = 0;
    } else {
      held = filled;
    }
    if (rotated) supervisor_log().info("{} reached its size bound and was rotated", log->name());
  }
  if (held > 0) log->append(std::string_view(buffer.data(), held));
  ::close(read_fd);
  finished_.store(true, std::memory_order_release);
}

}  // namespace mcd
