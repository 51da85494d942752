// Daily rotation of the *.log files in the log directory: a file that has not been written for
// more than seven days becomes N.1, older generations move up by one, and at most
// `log_generations` generations (the live file included) remain.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mcd::log_rotation {

inline constexpr std::chrono::seconds kAgeThreshold{604800};

// Starts the rotation thread and returns at once. The thread sleeps `interval` before each
// pass and ends only with the process. Throws std::system_error if no thread can be created.
void start(std::filesystem::path log_dir, std::uint64_t log_generations,
           std::chrono::milliseconds interval);

// One pass. Returns the error text when the directory, an entry or the metadata of a log file
// cannot be read; failed renames and deletions are ignored.
std::optional<std::string> rotate_logs(const std::filesystem::path& log_dir,
                                       std::uint64_t log_generations);

// Shifts the generations of dir/name now, whatever its age: N.i becomes N.(i+1) for the kept
// generations, N becomes N.1, and N.G is deleted. Failed renames and deletions are ignored.
// Serialised with the passes of rotate_logs, which shift generations the same way.
void shift_generations(const std::filesystem::path& dir, const std::string& name,
                       std::uint64_t log_generations);

// True when `name` has the extension "log": the part after the last dot, where a name whose
// only dot is its first character has no extension.
bool has_log_extension(const std::string& name);

}  // namespace mcd::log_rotation
