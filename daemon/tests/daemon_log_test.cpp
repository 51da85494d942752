#include "daemon_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace mcd {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* text;
  level_enum main_level;
  level_enum supervisor_level;
  level_enum signal_level;
};

TEST(LogFilter, DirectiveListsGiveLevelsPerTarget) {
  using namespace spdlog::level;
  const std::vector<FilterCase> cases = {
      {"warn", warn, warn, warn},
      {"ERROR", err, err, err},
      {"mossyconduit_edge_daemon_linux::supervisor=error", info, err, info},
      // A path covers the modules below it; the longest path wins.
      {"mossyconduit_edge_daemon_linux=warn", warn, warn, warn},
      {"mossyconduit_edge_daemon_linux=warn,mossyconduit_edge_daemon_linux::signal=off", warn, warn,
       off},
      {"off, mossyconduit_edge_daemon_linux::signal = info", off, off, info},
      {"mossyconduit_edge_daemon_linux::signal", info, info, trace},
      // "mossyconduit_edge_daemon" is not a module path above "..._linux".
      {"mossyconduit_edge_daemon=error", info, info, info},
  };
  for (const auto& c : cases) {
    auto filter = parse_log_filter(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->level_for(kTargetMain), c.main_level) << c.text;
    EXPECT_EQ(filter->level_for(kTargetSupervisor), c.supervisor_level) << c.text;
    EXPECT_EQ(filter->level_for(kTargetSignal), c.signal_level) << c.text;
  }
  for (const char* bad : {"", " , ", "lo-ud", "a=loud", "=info", "a b=info", "info=warn=x"}) {
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  }
}

TEST(DaemonLog, LinesHaveTheExactFormatAndTheFilterApplies) {
  char path[] = "/tmp/mcd-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_APPEND), 0);
  install_daemon_log(fd, *parse_log_filter("info,mossyconduit_edge_daemon_linux::signal=error"));
  main_log().info("mossyconduit-edge-daemon starting (config: {})", "/x/y.yaml");
  supervisor_log().warn("{} exited with status: {}", "mossyconduit-edge", "exit status: 3");
  supervisor_log().error("{} binary not found: {}", "mossyconduit-edge", "/bin/m");
  supervisor_log().debug("dropped");
  signal_log().info("dropped too");

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::close(fd);
  ::unlink(path);

  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  std::vector<std::string> rest;
  std::string line;
  while (std::getline(text, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0) << line;
    rest.push_back(line.substr(m.length(0)));
  }
  const std::vector<std::string> expected = {
      " INFO mossyconduit_edge_daemon_linux: mossyconduit-edge-daemon starting (config: /x/y.yaml)",
      " WARN mossyconduit_edge_daemon_linux::supervisor: mossyconduit-edge exited with status: "
      "exit "
      "status: 3",
      "ERROR mossyconduit_edge_daemon_linux::supervisor: mossyconduit-edge binary not found: "
      "/bin/m",
  };
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(text.str().back(), '\n');
}

}  // namespace
}  // namespace mcd
