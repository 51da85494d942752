#include "log_rotation.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon_signal.h"

namespace mcd::log_rotation {
namespace {

namespace fs = std::filesystem;

// The generation number of `name` as a generation of `base` ("edge.log.3" -> 3), written the
// way rotation writes it: decimal, no sign, no leading zero.
std::optional<std::uint64_t> generation_of(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits(name.data() + base.size() + 1, name.size() - base.size() - 1);
  if (digits[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Moves N.i to N.(i+1) for every existing generation i in [1, G-1], highest first, then N to
// N.1, then deletes N.G. Only generations that exist are visited, which gives the same result
// as counting down from G-1 without spending time on numbers that have no file, however large
// the configured count.
void rotate_one(const fs::path& dir, const std::string& name, std::uint64_t generations,
                const std::vector<std::string>& listing) {
  std::vector<std::uint64_t> existing;
  for (const auto& other : listing) {
    if (auto g = generation_of(other, name);
        g && *g >= 1 && generations >= 1 && *g <= generations - 1) {
      existing.push_back(*g);
    }
  }
  std::sort(existing.rbegin(), existing.rend());
  for (std::uint64_t g : existing) {
    const fs::path from = dir / fmt::format("{}.{}", name, g);
    if (entry_exists(from)) {
      (void)::rename(from.c_str(), (dir / fmt::format("{}.{}", name, g + 1)).c_str());
    }
  }
  (void)::rename((dir / name).c_str(), (dir / fmt::format("{}.1", name)).c_str());
  const fs::path last = dir / fmt::format("{}.{}", name, generations);
  if (entry_exists(last)) (void)::unlink(last.c_str());
}

// The daily pass and the size bound of the live logs both rename generations in the same
// directory; one at a time keeps a shift from running into the middle of another.
std::mutex& shift_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

void shift_generations(const fs::path& dir, const std::string& name,
                       std::uint64_t log_generations) {
  std::lock_guard lock(shift_mutex());
  rotate_one(dir, name, log_generations, list_names(dir));
}

bool has_log_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "log") == 0;
}

std::optional<std::string> rotate_logs(const fs::path& log_dir, std::uint64_t log_generations) {
  // The listing is taken once: renames made by this pass cannot make an entry come round again.
  std::vector<std::string> listing;
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return fmt::format("cannot list {}: {}", log_dir.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    listing.push_back(it->path().filename().string());
  }
  if (ec) return fmt::format("cannot read an entry of {}: {}", log_dir.string(), ec.message());

  const auto now = std::chrono::system_clock::now();
  for (const auto& name : listing) {
    if (!has_log_extension(name)) continue;
    const fs::path path = log_dir / name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return fmt::format("cannot read the metadata of {}: {}", path.string(), std::strerror(errno));
    }
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future counts as age 0; whole seconds decide, so a file
    // modified exactly seven days ago is kept.
    const auto age = now > mtime ? std::chrono::duration_cast<std::chrono::seconds>(now - mtime)
                                 : std::chrono::seconds(0);
    if (age <= kAgeThreshold) continue;
    std::lock_guard lock(shift_mutex());
    rotate_one(log_dir, name, log_generations, listing);
  }
  return std::nullopt;
}

void start(fs::path log_dir, std::uint64_t log_generations, std::chrono::milliseconds interval) {
  std::thread([log_dir = std::move(log_dir), log_generations, interval] {
    block_runtime_signals();
    for (;;) {
      std::this_thread::sleep_for(interval);
      if (auto error = rotate_logs(log_dir, log_generations)) {
        // Standard error, not the daemon log: the daemon log may be the file that failed.
        const std::string line = fmt::format("Log rotation error: {}\n", *error);
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
      }
    }
  }).detach();
}

}  // namespace mcd::log_rotation
