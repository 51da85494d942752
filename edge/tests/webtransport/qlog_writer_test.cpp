#include "webtransport/qlog_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace mce::webtransport {
namespace {

namespace fs = std::filesystem;

class QlogWriterTest : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() / ("mce-qlog-test-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<QlogDirectory> open(std::uint64_t max_bytes) {
    auto d = QlogDirectory::open(QlogSettings{dir, max_bytes});
    EXPECT_TRUE(d) << (d ? "" : d.message());
    return d ? *d : nullptr;
  }
};

TEST_F(QlogWriterTest, WritesPrivateFilesInAPrivateDirectory) {
  auto d = open(1 << 20);
  auto f = d->create("0a1b");
  ASSERT_TRUE(f) << f.message();
  const std::string text = "\x1e{\"qlog_format\":\"JSON-SEQ\"}\n";
  (*f)->write(text.data(), text.size());
  const fs::path path = (*f)->path();
  (*f)->finish();
  EXPECT_EQ(path.parent_path(), dir);
  EXPECT_TRUE(path.filename().string().ends_with("-0a1b.sqlog")) << path;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(d->total_bytes(), text.size());
}

TEST_F(QlogWriterTest, OldestTracesGoFirstToStayInBounds) {
  // Two traces of an earlier run, the older one first; a file of another kind is left alone.
  fs::create_directories(dir);
  std::ofstream(dir / "old.sqlog") << std::string(400, 'o');
  std::ofstream(dir / "newer.sqlog") << std::string(300, 'n');
  std::ofstream(dir / "notes.txt") << std::string(5000, 't');
  fs::last_write_time(dir / "old.sqlog", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(dir / "newer.sqlog",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto d = open(1000);
  EXPECT_EQ(d->total_bytes(), 700u);
  auto a = d->create("aa");
  ASSERT_TRUE(a);
  const std::string chunk(200, 'x');
  (*a)->write(chunk.data(), chunk.size());  // 900: all kept
  EXPECT_TRUE(fs::exists(dir / "old.sqlog"));
  (*a)->write(chunk.data(), chunk.size());  // 1100: the oldest goes
  EXPECT_FALSE(fs::exists(dir / "old.sqlog"));
  EXPECT_TRUE(fs::exists(dir / "newer.sqlog"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(d->total_bytes(), 700u);

  // A trace that alone outgrows the bound removes everything older, then itself, and stops.
  const fs::path a_path = (*a)->path();
  const std::string big(1200, 'y');
  (*a)->write(big.data(), big.size());
  EXPECT_FALSE(fs::exists(dir / "newer.sqlog"));
  EXPECT_FALSE(fs::exists(a_path));
  EXPECT_EQ(d->total_bytes(), 0u);
  (*a)->write(chunk.data(), chunk.size());
  EXPECT_FALSE(fs::exists(a_path));
  EXPECT_EQ(d->total_bytes(), 0u);

  // New traces keep coming.
  auto b = d->create("bb");
  ASSERT_TRUE(b);
  (*b)->write(chunk.data(), chunk.size());
  EXPECT_EQ(d->total_bytes(), 200u);
}

TEST_F(QlogWriterTest, AFileInPlaceOfTheDirectoryIsAnError) {
  std::ofstream(dir.string()) << "x";
  auto d = QlogDirectory::open(QlogSettings{dir, 1000});
  ASSERT_FALSE(d);
  EXPECT_NE(d.message().find("is not a directory"), std::string::npos) << d.message();
  fs::remove(dir);
}

}  // namespace
}  // namespace mce::webtransport
