#include "debug_logging/debug_logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

using mce::log::Category;
using mce::log::Level;
using mce::log::Thresholds;

constexpr Thresholds kDefaults = {2, 2, 2};

struct YamlCase {
  const char* name;
  const char* yaml;
  std::optional<Thresholds> expected;  // nullopt: the whole file is rejected
};

class ParseLevels : public ::testing::TestWithParam<YamlCase> {};

TEST_P(ParseLevels, AppliesAllOrNothing) {
  const auto& c = GetParam();
  EXPECT_EQ(mce::log::parse_logging_levels(c.yaml, kDefaults), c.expected) << c.yaml;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLevels,
    ::testing::Values(
        YamlCase{"Empty", "", kDefaults},
        YamlCase{"AllThree",
                 "DebugLogging:\n  BaseWebTransport: 3\n  ChannelSession: 1\n  PacketHandler: 3\n",
                 Thresholds{3, 1, 3}},
        YamlCase{"OnlyPacketHandler", "DebugLogging:\n  PacketHandler: 1\n", Thresholds{2, 2, 1}},
        YamlCase{"SectionNull", "DebugLogging:\n", kDefaults},
        YamlCase{"SectionTilde", "DebugLogging: ~\n", kDefaults},
        YamlCase{"ValueNullKeepsDefault",
                 "DebugLogging:\n  BaseWebTransport: null\n  ChannelSession: 4\n",
                 Thresholds{2, 4, 2}},
        YamlCase{"ZeroAndMax", "DebugLogging:\n  BaseWebTransport: 0\n  PacketHandler: 255\n",
                 Thresholds{0, 2, 255}},
        YamlCase{"PlusSignAndHex", "DebugLogging:\n  BaseWebTransport: +4\n  PacketHandler: 0x05\n",
                 Thresholds{4, 2, 5}},
        YamlCase{"OutOfRangeRejectsValidNeighbour",
                 "DebugLogging:\n  BaseWebTransport: 300\n  ChannelSession: 1\n", std::nullopt},
        YamlCase{"Negative", "DebugLogging:\n  ChannelSession: -1\n", std::nullopt},
        YamlCase{"Word", "DebugLogging:\n  ChannelSession: DEBUG\n", std::nullopt},
        YamlCase{"QuotedNumberIsText", "DebugLogging:\n  ChannelSession: \"1\"\n", std::nullopt},
        YamlCase{"Float", "DebugLogging:\n  ChannelSession: 1.0\n", std::nullopt},
        YamlCase{"Bool", "DebugLogging:\n  ChannelSession: true\n", std::nullopt},
        YamlCase{"Sequence", "DebugLogging:\n  ChannelSession: [1]\n", std::nullopt},
        YamlCase{"DuplicateKey", "DebugLogging:\n  PacketHandler: 1\n  PacketHandler: 1\n",
                 std::nullopt},
        YamlCase{"DuplicateUnknownKey",
                 "DebugLogging:\n  PacketHandler: 1\n  Other: 1\n  Other: 2\n", std::nullopt},
        YamlCase{"DuplicateSection",
                 "DebugLogging:\n  PacketHandler: 1\nDebugLogging:\n  PacketHandler: 1\n",
                 std::nullopt},
        YamlCase{"SectionNotMapping", "DebugLogging: 3\n", std::nullopt},
        YamlCase{"KeysCaseSensitive", "DebugLogging:\n  basewebtransport: 4\n  Packethandler: 4\n",
                 kDefaults},
        YamlCase{"UnknownKeysIgnored",
                 "DebugLogging:\n  Verbose: yes\n  PacketHandler: 3\nOther: [1, 2]\n",
                 Thresholds{2, 2, 3}},
        YamlCase{"DaemonSectionsOnly",
                 "Directory:\n  HomeDirectory: /opt/mossyconduit-edge\n"
                 "LogRotation:\n  MaxAgeDays: 7\n",
                 kDefaults},
        YamlCase{"NotYaml", "DebugLogging: [unclosed\n", std::nullopt},
        YamlCase{"TopLevelSequence", "- 1\n- 2\n", std::nullopt},
        // yaml-cpp alone would start empty documents at a top-level ',' for ever.
        YamlCase{"CommaAfterSection", "DebugLogging:\n  ChannelSession: 1\n,\n", std::nullopt},
        YamlCase{"CommaAlone", ",", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Redirects standard output into a file for the lifetime of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/mce_log_test_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedStdout() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

class Logging : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = mce::log::detail::thresholds; }
  void TearDown() override { mce::log::detail::thresholds = saved_; }
  Thresholds saved_{};
};

TEST_F(Logging, LineFormatAndThresholds) {
  mce::log::detail::thresholds = {2, 5, 1};
  CapturedStdout out;
  MCE_LOG_INFO(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] Listening on port {}", 4433);
  MCE_LOG_DEBUG(Category::BaseWebtransport, "[BASE WEBTRANSPORT] [{}] hidden");
  MCE_LOG_ERROR(Category::ChannelSession, "[CHANNEL SESSION] [{}] hidden too");
  MCE_LOG_DEBUG(Category::PacketHandler, "[PACKET HANDLER] [{}] two\nlines");
  MCE_LOG_WARN(Category::PacketHandler, "[PACKET HANDLER] [{}] {} and {}", "a", 7);
  const std::string text = out.text();
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
  const std::regex expected(stamp + R"(\[BASE WEBTRANSPORT\] \[INFO\] Listening on port 4433\n)" +
                            stamp + R"(\[PACKET HANDLER\] \[DEBUG\] two\nlines\n)" + stamp +
                            R"(\[PACKET HANDLER\] \[WARN\] a and 7\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(Logging, SuppressedMessageEvaluatesNothing) {
  mce::log::detail::thresholds = {3, 3, 3};
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  CapturedStdout out;
  MCE_LOG_DEBUG(Category::PacketHandler, "[PACKET HANDLER] [{}] {}", arg());
  MCE_LOG_INFO(Category::PacketHandler, "[PACKET HANDLER] [{}] {}", arg());
  EXPECT_EQ(evaluated, 0);
  MCE_LOG_WARN(Category::PacketHandler, "[PACKET HANDLER] [{}] {}", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(out.text().find("[PACKET HANDLER] [WARN] 1\n"), std::string::npos);
}

TEST_F(Logging, EnabledComparesLevelWithThreshold) {
  for (int t : {0, 1, 2, 3, 4, 5, 255}) {
    mce::log::set_threshold(Category::ChannelSession, static_cast<std::uint8_t>(t));
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      EXPECT_EQ(mce::log::enabled(Category::ChannelSession, l), static_cast<int>(l) >= t)
          << "threshold " << t << " level " << static_cast<int>(l);
    }
  }
}

TEST(Timestamp, MillisecondsHaveThreeDigitsAndAreTruncated) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1742297793) + microseconds(7999));
  EXPECT_EQ(mce::log::format_timestamp(t), "2025-03-18 11:36:33.007");
}

TEST_F(Logging, LoadFromFile) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/mce_levels.yaml";
  {
    std::ofstream(path) << "Directory:\n  HomeDirectory: /x\nDebugLogging:\n  ChannelSession: 1\n";
  }
  mce::log::detail::thresholds = {2, 2, 2};
  mce::log::load_logging_levels(path);
  EXPECT_EQ(mce::log::detail::thresholds, (Thresholds{2, 1, 2}));

  { std::ofstream(path, std::ios::binary) << "DebugLogging:\n  PacketHandler: 1\n# \xff\xfe\n"; }
  mce::log::detail::thresholds = {2, 2, 2};
  mce::log::load_logging_levels(path);  // not UTF-8: ignored
  EXPECT_EQ(mce::log::detail::thresholds, kDefaults);

  mce::log::load_logging_levels(dir + "/does-not-exist.yaml");
  EXPECT_EQ(mce::log::detail::thresholds, kDefaults);
  ::unlink(path.c_str());
}

}  // namespace
