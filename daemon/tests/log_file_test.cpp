#include "log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mcd {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/mcd-log-file-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void append(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  fs::path dir_;
};

TEST_F(LogFileTest, AppendsAndCreatesWithTheUsualMode) {
  const fs::path log = dir_ / "edge.log";
  const mode_t old_umask = ::umask(022);
  auto created = open_log_file(log);
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error();
  append(created.value(), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto again = open_log_file(log);
  ASSERT_TRUE(again) << again.error();
  append(again.value(), "two\n");
  EXPECT_EQ(text_of(log), "one\ntwo\n");
}

// The daemon runs as root: a link planted at a log's name must not make it write elsewhere.
TEST_F(LogFileTest, ASymbolicLinkInTheLogsPlaceIsRefusedNotFollowed) {
  const fs::path target = dir_ / "shadow";
  { std::ofstream(target) << "precious\n"; }
  const struct {
    const char* what;
    fs::path link_to;
  } cases[] = {{"to a file", target}, {"to nothing yet", dir_ / "created-through-the-link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = dir_ / "edge.log";
    fs::remove(log);
    fs::create_symlink(c.link_to, log);
    auto opened = open_log_file(log);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), log.string() + " is a symbolic link, which is not followed");
  }
  EXPECT_EQ(text_of(target), "precious\n");
  EXPECT_FALSE(fs::exists(dir_ / "created-through-the-link"));
  // Other failures keep the system's text.
  fs::create_directory(dir_ / "daemon.log");
  auto directory = open_log_file(dir_ / "daemon.log");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory");
}

}  // namespace
}  // namespace mcd
