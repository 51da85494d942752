#include "live_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mcd {
namespace {

namespace fs = std::filesystem;

class LiveLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/mcd-live-log-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<LiveLog> open(std::uint64_t max_bytes, std::uint64_t generations) {
    auto opened = LiveLog::open(dir_, "edge.log", max_bytes, generations);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? opened.value() : nullptr;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every file of the directory with its size.
  std::vector<std::pair<std::string, std::uintmax_t>> files() const {
    std::vector<std::pair<std::string, std::uintmax_t>> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.emplace_back(e.path().filename().string(), e.file_size());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

std::string numbered_line(int i) {
  return "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
}

TEST_F(LiveLogTest, ConcurrentWritersStayUnderTheBoundAndTheNewestLinesSurviveWhole) {
  const std::uint64_t bound = 4096;
  auto log = open(bound, 3);
  ASSERT_TRUE(log);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log->append(numbered_line(t * kLines + i));
    });
  }
  for (auto& w : writers) w.join();

  // Only the live file and the two generations below it, none above the bound.
  const auto listing = files();
  std::vector<std::string> names;
  for (const auto& [name, size] : listing) {
    names.push_back(name);
    EXPECT_LE(size, bound) << name;
    EXPECT_GT(size, 0u) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"edge.log", "edge.log.1", "edge.log.2"}));
  EXPECT_GE(log->rotations(), kThreads * kLines * numbered_line(0).size() / bound - 1);

  // Oldest to newest, the kept text is whole lines, and each thread's lines keep their order.
  const std::string kept = read("edge.log.2") + read("edge.log.1") + read("edge.log");
  std::istringstream lines(kept);
  std::vector<int> last(kThreads, -1);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const int n = std::stoi(line.substr(5));
    ASSERT_EQ(line + "\n", numbered_line(n));
    EXPECT_GT(n % kLines, last[n / kLines]);
    last[n / kLines] = n % kLines;
    ++count;
  }
  // Two full generations and a live file: nothing kept was lost between the files.
  EXPECT_GE(count, static_cast<int>(2 * (bound / numbered_line(0).size())));
}

TEST_F(LiveLogTest, RotationKeepsTheDescriptorNumberAndMovesItsWritesToTheNewFile) {
  auto log = open(100, 4);
  ASSERT_TRUE(log);
  const int fd = log->fd();
  EXPECT_GE(fd, 3);
  log->append(std::string(80, 'a') + "\n");
  log->append(std::string(80, 'b') + "\n");  // does not fit: the first goes to edge.log.1
  EXPECT_EQ(log->fd(), fd);
  // A writer that only knows the number (as the daemon's log records do) writes to the new file.
  ASSERT_EQ(::write(fd, "c\n", 2), 2);
  EXPECT_EQ(read("edge.log.1"), std::string(80, 'a') + "\n");
  EXPECT_EQ(read("edge.log"), std::string(80, 'b') + "\nc\n");
}

TEST_F(LiveLogTest, AnAppendLongerThanTheBoundGoesWholeIntoAFreshFile) {
  auto log = open(10, 2);
  ASSERT_TRUE(log);
  log->append("short\n");
  const std::string big(50, 'z');
  log->append(big);
  EXPECT_EQ(read("edge.log.1"), "short\n");
  EXPECT_EQ(read("edge.log"), big);
}

TEST_F(LiveLogTest, GenerationCountsBelowTwoKeepOnlyWhatTheShiftLeaves) {
  // One generation: the live file alone; zero: the shift deletes N.0 (nothing) and keeps N.1.
  for (const auto& [generations, expected] :
       std::vector<std::pair<std::uint64_t, std::vector<std::string>>>{
           {1, {"edge.log"}}, {0, {"edge.log", "edge.log.1"}}}) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto log = open(16, generations);
    ASSERT_TRUE(log);
    for (int i = 0; i < 20; ++i) log->append("0123456789\n");
    std::vector<std::string> names;
    for (const auto& [name, size] : files()) names.push_back(name);
    EXPECT_EQ(names, expected) << generations;
    EXPECT_EQ(read("edge.log"), "0123456789\n");
  }
}

TEST_F(LiveLogTest, ReopenGivesAFreshFileAfterTheLiveNameWasRenamedAway) {
  auto log = open(1 << 20, 4);
  ASSERT_TRUE(log);
  log->append("before\n");
  fs::rename(dir_ / "edge.log", dir_ / "edge.log.1");  // as the idle-file rule does
  ASSERT_TRUE(log->reopen());
  log->append("after\n");
  EXPECT_EQ(read("edge.log.1"), "before\n");
  EXPECT_EQ(read("edge.log"), "after\n");
}

TEST_F(LiveLogTest, ASymbolicLinkAtTheLiveNameIsRefusedAtOpenAndReopen) {
  fs::create_symlink("/etc/passwd", dir_ / "edge.log");
  auto refused = LiveLog::open(dir_, "edge.log", 100, 4);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is a symbolic link"), std::string::npos);

  fs::remove(dir_ / "edge.log");
  auto log = open(100, 4);
  ASSERT_TRUE(log);
  fs::rename(dir_ / "edge.log", dir_ / "edge.log.1");
  fs::create_symlink("/etc/passwd", dir_ / "edge.log");
  EXPECT_FALSE(log->reopen());
}

}  // namespace
}  // namespace mcd
