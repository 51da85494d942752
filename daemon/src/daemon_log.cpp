/*
 * Gives the daemon three named loggers that share one sink, and parses the directive list that
 * sets their levels. Until install_daemon_log runs, the loggers have no sink and are off;
 * installing builds the sink and its formatter, then replaces all three. From then on a record
 * passes its logger's level, is formatted under the sink's mutex and is written either straight to
 * a descriptor or through a LiveLog, which may rotate the file first.
 */
#include "daemon_log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "live_log.h"

namespace mcd {
namespace {

std::optional<spdlog::level::level_enum> level_from_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Checks characters only: a path that names no target is accepted and simply never matches in
// level_for.
bool valid_module_path(std::string_view path) {
  if (path.empty()) return false;
  return std::all_of(path.begin(), path.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// Upper-case level names, right-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      // Covers err and critical, which both print as ERROR.
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Each record leaves in one write(2) on an O_APPEND descriptor, so lines from different threads
// (and from a daemon that was started twice by mistake) never interleave within a line.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendSink(int fd) : fd_(fd) {}
  // fd_ is declared before live_ and so is initialised first, while log still holds its pointer;
  // with the members swapped, log->fd() would run on a moved-from pointer.
  explicit AppendSink(std::shared_ptr<LiveLog> log) : fd_(log->fd()), live_(std::move(log)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // LiveLog has to see each record to count its size and rotate in time; a direct write to fd_
    // would bypass that count.
    if (live_) {
      live_->append(std::string_view(line.data(), line.size()));
      return;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not stop supervision
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing is buffered here, since sink_it_ has already handed the record to the system.
  void flush_() override {}

 private:
  int fd_;
  std::shared_ptr<LiveLog> live_;
};

// Lets the accessors dereference a real logger even before installation.
std::shared_ptr<spdlog::logger> make_silent(const char* target) {
  auto logger = std::make_shared<spdlog::logger>(target);
  logger->set_level(spdlog::level::off);
  return logger;
}

// Replaced once, by install_daemon_log, before any other thread logs.
std::shared_ptr<spdlog::logger> g_main = make_silent(kTargetMain);
std::shared_ptr<spdlog::logger> g_supervisor = make_silent(kTargetSupervisor);
std::shared_ptr<spdlog::logger> g_signal = make_silent(kTargetSignal);

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::size_t best_len = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const auto& [path, level] : modules) {
    // A longer target must continue with "::" right after the path, so "a" covers "a" and "a::b"
    // but not "ab".
    const bool covers = target == path ||
                        (target.size() > path.size() + 1 && target.substr(0, path.size()) == path &&
                         target.substr(path.size(), 2) == "::");
    // With "a=warn,a::b=error", target "a::b" gets error and "a::c" gets warn. Because of >=, the
    // later of two directives for the same path wins.
    if (covers && (!best || path.size() >= best_len)) {
      best = level;
      best_len = path.size();
    }
  }
  return best.value_or(fallback);
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried first because a word like "warn" would also pass as a module path. Any
        // other valid bare word becomes a module at trace, and a repeated bare level overrides the
        // earlier one.
        if (auto level = level_from_name(item)) {
          filter.fallback = *level;
        } else if (valid_module_path(item)) {
          filter.modules.emplace_back(std::string(item), spdlog::level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view path = trim(item.substr(0, eq));
        // The split is at the first '=', so "a=b=warn" leaves "b=warn" as the level and the whole
        // text is rejected.
        const auto level = level_from_name(trim(item.substr(eq + 1)));
        if (!valid_module_path(path) || !level) return std::nullopt;
        filter.modules.emplace_back(std::string(path), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Empty items are skipped, so "info," is valid, but "," alone holds no directive and yields
  // nothing.
  if (!any) return std::nullopt;
  return filter;
}

namespace {

void install_sink(std::shared_ptr<AppendSink> sink, const LogFilter& filter) {
  auto formatter =
      std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag has to be registered before set_pattern, which looks up custom flags while it
  // compiles the pattern.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  sink->set_formatter(std::move(formatter));
  auto make = [&](const char* target) {
    auto logger = std::make_shared<spdlog::logger>(target, sink);
    logger->set_level(filter.level_for(target));
    logger->flush_on(spdlog::level::trace);
    return logger;
  };
  // The old loggers are released here, so a reference taken from an accessor before installation
  // must not be used afterwards.
  g_main = make(kTargetMain);
  g_supervisor = make(kTargetSupervisor);
  g_signal = make(kTargetSignal);
}

}  // namespace

void install_daemon_log(int fd, const LogFilter& filter) {
  install_sink(std::make_shared<AppendSink>(fd), filter);
}

void install_daemon_log(std::shared_ptr<LiveLog> log, const LogFilter& filter) {
  install_sink(std::make_shared<AppendSink>(std::move(log)), filter);
}

spdlog::logger& main_log() {
  return *g_main;
}
spdlog::logger& supervisor_log() {
  return *g_supervisor;
}
spdlog::logger& signal_log() {
  return *g_signal;
}

}  // namespace mcd
