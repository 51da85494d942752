// The daemon's command line and its view of mossyconduit-edge.yaml. The daemon reads only
// `Directory` and `LogRotation`; every other key belongs to the edge and is ignored here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace mcd {

inline constexpr const char* kUsage =
    "Usage: mossyconduit-edge-daemon --config <path/to/mossyconduit-edge.yaml>\n";

// LogRotation.MaxFileMiB: default and accepted range.
inline constexpr std::uint64_t kDefaultMaxFileMiB = 64;
inline constexpr std::uint64_t kMaxMaxFileMiB = 1024 * 1024;

// The file as written, before defaults are applied.
struct RawConfig {
  struct DirectorySection {
    std::string HomeDirectory;
  };
  struct LogRotationSection {
    std::optional<std::uint64_t> Generations;
    std::optional<std::uint64_t> MaxFileMiB;
  };
  DirectorySection Directory;
  std::optional<LogRotationSection> LogRotation;
};

struct DaemonConfig {
  std::filesystem::path home_dir;
  std::filesystem::path bin_dir;
  std::filesystem::path log_dir;
  std::filesystem::path config_path;
  std::filesystem::path edge_executable;
  std::uint64_t log_generations = 4;
  // The most a live log (daemon.log, edge.log) holds before its generations shift.
  std::uint64_t log_max_file_bytes = kDefaultMaxFileMiB * 1024 * 1024;
};

// Scans the arguments after the program name for "--config <path>"; the last pair wins and
// everything else is ignored. Nothing when no "--config" is followed by a value.
std::optional<std::string> scan_config_arg(const std::vector<std::string>& args);

// True when an argument is "--version" that is not the value of a "--config" (scanned the way
// scan_config_arg scans): the daemon then prints its version and ends without reading a file.
bool asks_for_version(const std::vector<std::string>& args);

// Parses the text of the configuration file. Errors name the problem and its position.
Result<RawConfig> parse_raw_config(std::string_view text);

// Applies defaults and derives the paths. `executable` is the daemon's own executable file as
// the system reports it, or nothing when that is unknown.
DaemonConfig build_config(RawConfig raw, std::filesystem::path config_path,
                          const std::optional<std::filesystem::path>& executable);

// Path of the running executable (the target of /proc/self/exe), if the system tells it.
std::optional<std::filesystem::path> own_executable();

// Reads, parses and builds the configuration of the running daemon.
Result<DaemonConfig> load_config(const std::filesystem::path& path);

}  // namespace mcd
