#pragma once
// Opening a log file the daemon writes: its own daemon.log, and edge.log, which receives the
// edge's output. Opened for appending, created if missing with permission bits 0666 before the
// umask, and never through a symbolic link: the daemon runs as root, so a link planted in the log
// directory would otherwise make it append to (or create) any file of the machine.

#include <filesystem>

#include "result.h"

namespace mcd {

// The descriptor (close-on-exec). The error is the system's error text, or, for a symbolic link
// in the file's place, "<path> is a symbolic link, which is not followed".
Result<int> open_log_file(const std::filesystem::path& path);

}  // namespace mcd
