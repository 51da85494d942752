#include "common/system_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Puts a fake `hostname` first on PATH for the duration of one test.
class FakeHostname : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mce_host_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void install(const std::string& script_body) {
    const auto script = dir_ / "hostname";
    std::ofstream(script) << "#!/bin/sh\n" << script_body << "\n";
    ::chmod(script.c_str(), 0755);
  }

  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST_F(FakeHostname, OutputIsTrimmed) {
  install("printf '  relay-01.example \\n\\n'");
  EXPECT_EQ(mce::gethostname(), "relay-01.example");
}

TEST_F(FakeHostname, UnusableOutputGivesNone) {
  for (const char* body : {"printf ' \\n\\t'", "true", "printf 'host\\377\\n'"}) {
    install(body);
    EXPECT_EQ(mce::gethostname(), std::nullopt) << body;
  }
}

TEST_F(FakeHostname, StandardErrorIsNotPartOfTheName) {
  install("echo noise >&2; echo host");
  EXPECT_EQ(mce::gethostname(), "host");
}

TEST_F(FakeHostname, MissingCommandGivesNone) {
  ::setenv("PATH", dir_.string().c_str(), 1);  // an empty directory only
  EXPECT_EQ(mce::gethostname(), std::nullopt);
}

TEST(EpochMillis, FollowsTheWallClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = mce::epoch_millis_now();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
