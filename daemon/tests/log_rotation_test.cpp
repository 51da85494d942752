#include "log_rotation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace mcd::log_rotation {
namespace {

namespace fs = std::filesystem;

constexpr long kDay = 86400;

struct File {
  std::string name;
  long age_seconds;  // negative: modified in the future
  bool directory = false;
};

struct Case {
  const char* title;
  std::uint64_t generations;
  std::vector<File> before;
  // Name -> the name the entry had before the pass ("<dir>" for directories).
  std::map<std::string, std::string> after;
};

class RotateLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/mcd-rotate-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void make(const fs::path& dir, const File& f) {
    const fs::path p = dir / f.name;
    if (f.directory) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << f.name;  // the content tells where a file came from
    }
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[1].tv_sec -= f.age_seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }

  static std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_directory()) {
        out[e.path().filename().string()] = "<dir>";
        continue;
      }
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out[e.path().filename().string()] = s.str();
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(RotateLogsTest, RotatesByAgeNameAndGenerationCount) {
  const long old = 8 * kDay;
  const std::vector<Case> cases = {
      {"four generations shift up and the oldest goes",
       4,
       {{"edge.log", old}, {"edge.log.1", 1}, {"edge.log.2", 2 * kDay}, {"edge.log.3", old}},
       {{"edge.log.1", "edge.log"}, {"edge.log.2", "edge.log.1"}, {"edge.log.3", "edge.log.2"}}},
      {"age threshold is more than seven days in whole seconds",
       4,
       {{"exact.log", 604800}, {"over.log", 604801}, {"future.log", -kDay}, {"fresh.log", 0}},
       {{"exact.log", "exact.log"},
        {"over.log.1", "over.log"},
        {"future.log", "future.log"},
        {"fresh.log", "fresh.log"}}},
      {"only the extension log counts",
       4,
       {{"notes.LOG", old},
        {"edge.log.txt", old},
        {".log", old},
        {"old.log", old},
        {"..log", old},
        {"log", old}},
       {{"notes.LOG", "notes.LOG"},
        {"edge.log.txt", "edge.log.txt"},
        {".log", ".log"},
        {"old.log.1", "old.log"},
        {"..log.1", "..log"},
        {"log", "log"}}},
      {"one generation removes the old log", 1, {{"x.log", old}, {"x.log.1", 1}}, {}},
      {"zero generations replace N.1 and delete N.0",
       0,
       {{"x.log", old}, {"x.log.1", 1}, {"x.log.2", 1}, {"x.log.0", 1}},
       {{"x.log.1", "x.log"}, {"x.log.2", "x.log.2"}}},
      {"two generations keep only the file just rotated",
       2,
       {{"x.log", old}, {"x.log.1", 1}},
       {{"x.log.1", "x.log"}}},
      {"gaps between generations stay gaps",
       4,
       {{"y.log", old}, {"y.log.1", 1}, {"y.log.3", 1}, {"y.log.03", 1}},
       {{"y.log.1", "y.log"}, {"y.log.2", "y.log.1"}, {"y.log.03", "y.log.03"}}},
      {"a huge generation count finishes at once",
       std::numeric_limits<std::uint64_t>::max(),
       {{"z.log", old}, {"z.log.1", 1}, {"z.log.7", 1}},
       {{"z.log.1", "z.log"}, {"z.log.2", "z.log.1"}, {"z.log.8", "z.log.7"}}},
      {"any entry with the extension is rotated",
       4,
       {{"d.log", old, true}, {"sub", old, true}},
       {{"d.log.1", "<dir>"}, {"sub", "<dir>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path dir = dir_ / c.title;
    fs::create_directory(dir);
    for (const auto& f : c.before) make(dir, f);
    EXPECT_EQ(rotate_logs(dir, c.generations), std::nullopt);
    EXPECT_EQ(contents(dir), c.after);
  }
}

TEST_F(RotateLogsTest, UnreadableDirectoryOrLogMetadataEndsThePass) {
  const auto missing = rotate_logs(dir_ / "absent", 4);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "cannot list " + (dir_ / "absent").string() + ": No such file or directory");

  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling.log").c_str()), 0);
  const auto dangling = rotate_logs(dir_, 4);
  ASSERT_TRUE(dangling);
  EXPECT_EQ(*dangling, "cannot read the metadata of " + (dir_ / "dangling.log").string() +
                           ": No such file or directory");
}

TEST(HasLogExtension, LastDotDecides) {
  EXPECT_TRUE(has_log_extension("edge.log"));
  EXPECT_TRUE(has_log_extension("a.b.log"));
  EXPECT_FALSE(has_log_extension(".log"));
  EXPECT_FALSE(has_log_extension("edge.log.1"));
  EXPECT_FALSE(has_log_extension("edge.Log"));
  EXPECT_FALSE(has_log_extension("edge."));
}

}  // namespace
}  // namespace mcd::log_rotation
