#pragma once

#include <string>
#include <vector>

#include "expected.h"

namespace mcu {

// How a child ended, as waitpid reports it.
struct ChildEnd {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit status, or the signal number
  bool success() const { return exited && code == 0; }
};

struct CapturedRun {
  ChildEnd end;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// Each captured stream keeps at most this many bytes; the rest is read and dropped so that the
// child never blocks on a full pipe.
inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;

// Runs `program` (looked up through PATH unless it holds a slash) with `args` as argv[1..],
// without a shell, standard input from /dev/null, standard output and error captured, and waits
// for it. The failure text is the system error of starting it.
Expected<CapturedRun> run_captured(const std::string& program,
                                   const std::vector<std::string>& args);

// Runs `program` with `args` on the utility's own standard streams and working directory, with
// `environment` ("NAME=value" entries) as its whole environment, and waits for it. While the child
// runs the utility ignores SIGINT and SIGQUIT, so that a Ctrl-C on the terminal is the child's to
// handle and the utility still reports how the child ended.
Expected<ChildEnd> run_inherited(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment);

}  // namespace mcu
