/*
 * Checks the way from the command line to a finished DaemonConfig: finding the configuration
 * argument, parsing YAML into a RawConfig and deriving paths and limits from it. The table tests
 * send texts through parse_raw_config and pass the accepted ones on to build_config, so defaults
 * are checked in the final result. The load_config tests write real files to a temporary
 * directory, since they deal with read errors, the size limit and the path of the running
 * executable. Most error texts are compared whole, so a changed word or position fails a test.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "yaml_document.h"

namespace mcd {
namespace {

namespace fs = std::filesystem;

// The arguments stand without the program name, as main passes them; an empty expected value means
// that no complete pair was found.
struct ArgCase {
  std::vector<std::string> args;
  std::optional<std::string> expected;
};

TEST(ScanConfigArg, TakesTheLastPairAndIgnoresTheRest) {
  // The word after --config is taken as it is, even when it is --config again. A trailing --config
  // has no value and leaves the earlier pair in force, so "--config a.yaml --config" still gives
  // a.yaml. The joined form with '=' is not recognised.
  const std::vector<ArgCase> cases = {
      {{}, std::nullopt},
      {{"--config"}, std::nullopt},
      {{"-c", "a.yaml"}, std::nullopt},
      {{"--config", "a.yaml"}, "a.yaml"},
      {{"extra", "--config", "a.yaml", "other", "--config", "b.yaml"}, "b.yaml"},
      {{"--config", "--config"}, "--config"},
      {{"--config", "a.yaml", "--config"}, "a.yaml"},
      {{"--config=a.yaml"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_config_arg(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(AsksForVersion, OnlyWhenVersionIsNotTheConfigValue) {
  // Arguments are read in pairs where --config occurs: in "--config --version --version" the first
  // --version is the file name and the second one asks for the version.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"--version"}, true},
      {{"--config", "a.yaml", "--version"}, true},
      {{"--version", "--config", "a.yaml"}, true},
      {{"--config", "--version"}, false},  // a file named --version
      {{"--config", "--version", "--version"}, true},
      {{"-V"}, false},
      {{"--version=1"}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(asks_for_version(args), expected) << ::testing::PrintToString(args);
  }
}

// The expected values are those after build_config, so generations holds the default where the
// text gives none.
struct GoodCase {
  const char* yaml;
  const char* home;
  std::uint64_t generations;
};

TEST(ParseRawConfig, AcceptsValidFilesWithDefaults) {
  // A missing, empty, ~ or null setting gives the default of 4, whereas an explicit 0 is kept as
  // 0. The largest accepted number is 2^64 - 1, and 0x10 is read as hexadecimal 16. The repeated
  // key under DebugLogging passes because duplicates matter just in the sections the daemon reads.
  const std::vector<GoodCase> cases = {
      {"Directory:\n  HomeDirectory: /srv/x\n", "/srv/x", 4},
      {"Directory:\n  HomeDirectory: /opt/m\nLogRotation:\n  Generations: 7\n", "/opt/m", 7},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n", "/a", 4},
      {"Directory:\n  HomeDirectory: /a\nLogRotation: ~\n", "/a", 4},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations:\n", "/a", 4},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: null\n", "/a", 4},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: 0\n", "/a", 0},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: 18446744073709551615\n", "/a",
       18446744073709551615ull},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: 0x10\n", "/a", 16},
      // Keys that belong to the edge, or to nobody, are passed over without a word.
      {"DebugLogging:\n  BaseWebTransport: 1\n  BaseWebTransport: 2\nExtra: [1, 2]\n"
       "Directory:\n  HomeDirectory: 'rel/dir'\n  Other: {a: b}\nLogRotation:\n  Generations: 2\n"
       "  Unused: x\n",
       "rel/dir", 2},
  };
  for (const auto& c : cases) {
    auto raw = parse_raw_config(c.yaml);
    // An assertion that ends the test is needed here, since value() on a failed Result throws from
    // std::get. The cases after a failing one are therefore not run.
    ASSERT_TRUE(raw.ok()) << c.yaml << " -> " << raw.error();
    auto config = build_config(raw.value(), "cfg.yaml", std::nullopt);
    EXPECT_EQ(config.home_dir, fs::path(c.home)) << c.yaml;
    EXPECT_EQ(config.log_generations, c.generations) << c.yaml;
  }
}

TEST(ParseRawConfig, MaxFileMiBBoundsTheLiveLogs) {
  const std::string head = "Directory:\n  HomeDirectory: /a\nLogRotation:\n";
  const std::vector<std::pair<std::string, std::uint64_t>> good = {
      {"", 64},
      {"  MaxFileMiB:\n", 64},
      {"  MaxFileMiB: 1\n", 1},
      {"  MaxFileMiB: 1048576\n", 1048576},
      {"  Generations: 2\n  MaxFileMiB: 0x10\n", 16},
  };
  for (const auto& [yaml, mib] : good) {
    auto raw = parse_raw_config(head + yaml);
    ASSERT_TRUE(raw.ok()) << yaml << " -> " << raw.error();
    // The setting counts MiB and the result counts bytes: 64 << 20 is 67108864. The upper limit of
    // 1048576 MiB becomes 2^40 bytes, far from overflowing 64 bits.
    EXPECT_EQ(build_config(raw.value(), "c", std::nullopt).log_max_file_bytes, mib << 20) << yaml;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"  MaxFileMiB: 0\n",
       "invalid value for `LogRotation.MaxFileMiB`: 0 is outside 1 to 1048576 at line 4 column 15"},
      {"  MaxFileMiB: 1048577\n",
       "invalid value for `LogRotation.MaxFileMiB`: 1048577 is outside 1 to 1048576 at line 4 "
       "column 15"},
      {"  MaxFileMiB: 64M\n",
       "invalid type for `LogRotation.MaxFileMiB`: expected an unsigned 64-bit integer, found the "
       "value \"64M\" at line 4 column 15"},
      {"  MaxFileMiB: 1\n  MaxFileMiB: 2\n",
       "duplicate key `MaxFileMiB` in `LogRotation` at line 5 column 3"},
  };
  for (const auto& [yaml, text] : bad) {
    auto raw = parse_raw_config(head + yaml);
    ASSERT_FALSE(raw.ok()) << yaml;
    EXPECT_EQ(raw.error(), text);
  }
}

// Lines and columns in the expected text count from 1 at the start of yaml, so editing a case's
// text can shift its position.
struct BadCase {
  const char* yaml;
  const char* expected_text;  // the error's exact text
};

TEST(ParseRawConfig, RejectsWithTextNamingProblemAndPosition) {
  // An empty text has no position to report, while a missing key is reported at the start of the
  // mapping that lacks it. A quoted '4' is a string and is refused, though a plain 4 is accepted.
  // Negative and oversized integers count as invalid values, but "two" and 4.5 as invalid types;
  // 18446744073709551616 is 2^64, one above the largest number allowed. Keys are case-sensitive,
  // so "directory" does not stand in for "Directory".
  const std::vector<BadCase> cases = {
      {"", "missing key `Directory`"},
      {"LogRotation:\n  Generations: 4\n", "missing key `Directory` at line 1 column 1"},
      {"Directory:\n  Home: /a\n", "missing key `HomeDirectory` in `Directory` at line 2 column 3"},
      {"Directory:\n",
       "invalid type for `Directory`: expected a mapping, found null at line 2 column 1"},
      {"Directory: /a\n",
       "invalid type for `Directory`: expected a mapping, found the value \"/a\" at line 1 column "
       "12"},
      {"Directory:\n  HomeDirectory:\n    a: b\n",
       "invalid type for `Directory.HomeDirectory`: expected a string, found a mapping at line 3 "
       "column 5"},
      {"Directory:\n  HomeDirectory: [a]\n",
       "invalid type for `Directory.HomeDirectory`: expected a string, found a sequence at line 2 "
       "column 18"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: -1\n",
       "invalid value for `LogRotation.Generations`: -1 is negative, expected an unsigned 64-bit "
       "integer at line 4 column 16"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: two\n",
       "invalid type for `LogRotation.Generations`: expected an unsigned 64-bit integer, found the "
       "value \"two\" at line 4 column 16"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: '4'\n",
       "invalid type for `LogRotation.Generations`: expected an unsigned 64-bit integer, found the "
       "value \"4\" at line 4 column 16"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: 4.5\n",
       "invalid type for `LogRotation.Generations`: expected an unsigned 64-bit integer, found the "
       "value \"4.5\" at line 4 column 16"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: 18446744073709551616\n",
       "invalid value for `LogRotation.Generations`: 18446744073709551616 is out of range for an "
       "unsigned 64-bit integer at line 4 column 16"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation: 4\n",
       "invalid type for `LogRotation`: expected a mapping, found the value \"4\" at line 3 column "
       "14"},
      {"Directory:\n  HomeDirectory: /a\nDirectory:\n  HomeDirectory: /b\n",
       "duplicate key `Directory` at line 3 column 1"},
      {"Directory:\n  HomeDirectory: /a\n  HomeDirectory: /b\n",
       "duplicate key `HomeDirectory` in `Directory` at line 3 column 3"},
      {"Directory:\n  HomeDirectory: /a\nLogRotation:\n  Generations: 1\n  Generations: 2\n",
       "duplicate key `Generations` in `LogRotation` at line 5 column 3"},
      {"- a\n- b\n",
       "invalid type for the document: expected a mapping, found a sequence at line 1 column 1"},
      {"directory:\n  HomeDirectory: /a\n", "missing key `Directory` at line 1 column 1"},
      {"Directory:\n  HomeDirectory: /a\n---\nDirectory:\n  HomeDirectory: /b\n",
       "the file holds 2 YAML documents; expected one at line 4 column 1"},
      // A ',' where a document's top node would begin: yaml-cpp would start empty documents at it
      // without end.
      {",\n", "malformed YAML: unexpected ',' at line 1 column 1"},
      {"- a\n,\n", "malformed YAML: unexpected ',' at line 2 column 1"},
      {"[Directory],\n", "malformed YAML: unexpected ',' at line 1 column 12"},
      {"!!str ,\n", "malformed YAML: unexpected ',' at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto raw = parse_raw_config(c.yaml);
    // Calling error() on a successful Result would throw, so the test ends here if a bad text is
    // accepted.
    ASSERT_FALSE(raw.ok()) << c.yaml;
    EXPECT_EQ(raw.error(), c.expected_text) << c.yaml;
  }
}

TEST(ParseRawConfig, MalformedYamlIsReportedWithPosition) {
  // The sequence is opened and never closed. Just the prefix and the presence of a position are
  // fixed, which leaves the wording between them free.
  auto raw = parse_raw_config("Directory: [\n");
  ASSERT_FALSE(raw.ok());
  // With a start position of 0, rfind tests position 0 alone, so this asks whether the text begins
  // with the prefix.
  EXPECT_EQ(raw.error().rfind("malformed YAML: ", 0), 0u) << raw.error();
  EXPECT_NE(raw.error().find(" at line "), std::string::npos) << raw.error();
}

TEST(BuildConfig, DerivesPathsFromHomeAndOwnExecutable) {
  // Filled by hand rather than parsed, so the four generations expected below show that the
  // default does not depend on the parser.
  RawConfig raw;
  raw.Directory.HomeDirectory = "/srv/x";
  // The binary directory comes from the daemon's own path and the log directory from the home, so
  // the two can lie in separate trees. The odd configuration path shows that a name resembling an
  // option is stored unchanged.
  auto config = build_config(raw, "--config", fs::path("/usr/local/sbin/mossyconduit-edge-daemon"));
  EXPECT_EQ(config.home_dir, fs::path("/srv/x"));
  EXPECT_EQ(config.bin_dir, fs::path("/usr/local/sbin"));
  EXPECT_EQ(config.log_dir, fs::path("/srv/x/logs"));
  EXPECT_EQ(config.config_path, fs::path("--config"));
  EXPECT_EQ(config.edge_executable, fs::path("/usr/local/sbin/mossyconduit-edge"));
  EXPECT_EQ(config.log_generations, 4u);

  // Without a usable executable path the installation layout is assumed.
  for (const auto& exe : {std::optional<fs::path>{}, std::optional<fs::path>{"daemon"}}) {
    // The bare name "daemon" has an empty parent path, so it must be treated like no path at all;
    // otherwise the edge would be looked up relative to the current directory.
    auto fallback = build_config(raw, "c.yaml", exe);
    EXPECT_EQ(fallback.bin_dir, fs::path("/srv/x/bin"));
    EXPECT_EQ(fallback.edge_executable, fs::path("/srv/x/bin/mossyconduit-edge"));
  }
}

// Gives a test its own directory, removed with its contents afterwards, so files from one test
// cannot affect another.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/mcd-config-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    // Binary mode keeps the bytes exact, which the size and encoding tests need. The temporary
    // stream closes at the end of this statement, so the file is complete before its path is
    // returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(LoadConfigTest, LoadsFileAndFindsEdgeNextToOwnExecutable) {
  auto path = write("c.yaml", "Directory:\n  HomeDirectory: /srv/x\n");
  auto config = load_config(path);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config.value().config_path, path);
  EXPECT_EQ(config.value().log_dir, fs::path("/srv/x/logs"));
  // The test program itself is the running executable here.
  EXPECT_EQ(config.value().bin_dir, fs::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(LoadConfigTest, ReadErrorsAreReturned) {
  auto missing = load_config(dir_ / "absent.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "cannot read " + (dir_ / "absent.yaml").string() + ": No such file or directory");
  // On Linux a directory can be opened for reading and fails at the read itself, so this covers a
  // later failure than the absent file does.
  auto directory = load_config(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "cannot read " + dir_.string() + ": Is a directory");
  // The byte 0xE9 is a letter in Latin-1, but in UTF-8 it begins a three-byte sequence, and the
  // newline after it cannot continue one.
  auto latin1 = load_config(write("l.yaml", "Directory:\n  HomeDirectory: /caf\xe9\n"));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error(),
            "cannot read " + (dir_ / "l.yaml").string() + ": stream did not contain valid UTF-8");
}

TEST_F(LoadConfigTest, FileSizeIsCappedAtTheLimit) {
  // Padded with a comment: a file of exactly the limit is still read.
  const std::string config = "Directory:\n  HomeDirectory: /srv/x\n#";
  // The padding leaves room for the text before it and one newline: config.size() + (kMaxYamlBytes
  // - config.size() - 1) + 1 is exactly kMaxYamlBytes.
  const std::string at_limit = config + std::string(kMaxYamlBytes - config.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxYamlBytes);
  auto loaded = load_config(write("at.yaml", at_limit));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().home_dir, fs::path("/srv/x"));

  // One byte more makes 1048577. The added '#' also comments out the Directory line, so an error
  // about size rather than a missing key shows that the length is checked first.
  const std::string over = "#" + at_limit;
  auto refused = load_config(write("over.yaml", over));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot read " + (dir_ / "over.yaml").string() +
                                 ": the file is larger than 1048576 bytes, the most a "
                                 "configuration file may have");
  // The parser enforces the same limit on text that did not come from a file, and its message
  // therefore names no path.
  auto parsed = parse_raw_config(over);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(),
            "the text is 1048577 bytes long; a configuration file may have at most 1048576");
}

}  // namespace
}  // namespace mcd
