#include "relay_services/session_log_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "relay_services/session_log_delivery.h"

namespace mce::services {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("mce_spool_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "session_log.spool";
  }
  void TearDown() override { fs::remove_all(dir_); }

  SessionLogSpool open(std::uint64_t max = kDefaultSpoolMaxBytes,
                       SessionLogSpool::LoadReport* report = nullptr) {
    auto spool = SessionLogSpool::open(path_, max, report);
    EXPECT_TRUE(spool) << spool.message();
    return std::move(*spool);
  }

  // Every record from the front, answered one by one.
  static std::vector<std::string> drain(SessionLogSpool& spool) {
    std::vector<std::string> out;
    while (!spool.empty()) {
      std::uint64_t seq = 0;
      auto r = spool.front(&seq);
      EXPECT_TRUE(r) << r.message();
      if (!r) break;
      out.push_back(*r);
      EXPECT_TRUE(spool.pop_front(seq));
    }
    return out;
  }

  std::string file_text() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  fs::path dir_;
  fs::path path_;
};

std::string rec(int i) {
  return R"({"n":)" + std::to_string(i) + "}";
}

TEST_F(SpoolTest, RecordsSurviveReopeningInOrderAndAnsweredOnesStayAnswered) {
  {
    auto spool = open();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(spool.append(rec(i), nullptr));
    std::uint64_t seq = 0;
    ASSERT_EQ(*spool.front(&seq), rec(0));
    ASSERT_TRUE(spool.pop_front(seq));
    ASSERT_TRUE(spool.front(&seq));
    ASSERT_TRUE(spool.pop_front(seq));
    ASSERT_TRUE(spool.sync());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SessionLogSpool::LoadReport report;
  auto spool = open(kDefaultSpoolMaxBytes, &report);
  EXPECT_EQ(report.records, 8u);
  std::vector<std::string> expected;
  for (int i = 2; i < 10; ++i) expected.push_back(rec(i));
  EXPECT_EQ(drain(spool), expected);
  // All answered: the file is back to its header.
  EXPECT_EQ(file_text().size(), 26u);
}

TEST_F(SpoolTest, TornTailAndDamagedLinesCostOnlyThemselves) {
  {
    auto spool = open();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool.append(rec(i), nullptr));
  }
  std::string text = file_text();
  // Damage record 2 (one byte of its JSON) and cut the last line short, as a crash mid-write does.
  const auto pos = text.find(rec(2));
  ASSERT_NE(pos, std::string::npos);
  text[pos + 2] = 'X';
  text.resize(text.size() - 4);
  write_file(text);

  SessionLogSpool::LoadReport report;
  auto spool = open(kDefaultSpoolMaxBytes, &report);
  EXPECT_EQ(report.records, 3u);
  EXPECT_EQ(report.damaged_lines, 1u);
  EXPECT_GT(report.torn_tail_bytes, 0u);
  // Appends go after the last whole record, not after the torn bytes.
  ASSERT_TRUE(spool.append(rec(5), nullptr));
  ASSERT_TRUE(spool.sync());
  auto again = open();
  EXPECT_EQ(drain(again), (std::vector<std::string>{rec(0), rec(1), rec(3), rec(5)}));
}

TEST_F(SpoolTest, AFileWithoutAUsableHeaderIsReadLineByLine) {
  // Garbage where the header belongs, one whole record, then a line cut off.
  write_file("garbage\n" + spool_line(rec(7)) + "0000");
  SessionLogSpool::LoadReport report;
  auto spool = open(kDefaultSpoolMaxBytes, &report);
  EXPECT_EQ(report.records, 1u);
  EXPECT_EQ(report.damaged_lines, 1u);
  ASSERT_TRUE(spool.append(rec(8), nullptr));
  ASSERT_TRUE(spool.sync());
  auto again = open();
  EXPECT_EQ(drain(again), (std::vector<std::string>{rec(7), rec(8)}));
  // An empty file and a file cut inside its header are empty spools, not errors.
  write_file("");
  EXPECT_TRUE(open().empty());
  write_file("MCSPOOL1 00000");
  EXPECT_TRUE(open().empty());
}

TEST_F(SpoolTest, WhenFullTheOldestRecordsAreDroppedAndCounted) {
  const std::uint64_t line = spool_line(rec(0)).size();
  auto spool = open(line * 3);
  std::size_t dropped = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool.append(rec(i), &dropped));
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(drain(spool), (std::vector<std::string>{rec(2), rec(3), rec(4)}));
  // A record larger than the whole bound cannot be kept at all.
  std::size_t too_big = 0;
  ASSERT_TRUE(spool.append(std::string(line * 4, 'x'), &too_big));
  EXPECT_EQ(too_big, 1u);
  EXPECT_TRUE(spool.empty());
}

TEST_F(SpoolTest, CompactionKeepsOrderAndBoundsTheFile) {
  auto spool = open();
  const std::string big(1000, 'a');
  int next_in = 0, next_out = 0;
  // Append 3000 records of about 1 kB while answering most of them: compaction must run and keep
  // the unanswered ones in order.
  for (int round = 0; round < 3000; ++round) {
    ASSERT_TRUE(
        spool.append(R"({"n":)" + std::to_string(next_in++) + R"(,"p":")" + big + "\"}", nullptr));
    if (round % 10 != 0) {
      std::uint64_t seq = 0;
      auto r = spool.front(&seq);
      ASSERT_TRUE(r);
      const std::string expected_prefix = R"({"n":)" + std::to_string(next_out) + ",";
      ASSERT_EQ(r->substr(0, expected_prefix.size()), expected_prefix);
      ++next_out;
      ASSERT_TRUE(spool.pop_front(seq));
    }
  }
  EXPECT_EQ(spool.size(), static_cast<std::size_t>(next_in - next_out));
  EXPECT_LT(fs::file_size(path_), 2 * spool.pending_bytes() + 2 * 1024 * 1024);
  ASSERT_TRUE(spool.sync());
  auto again = open();
  EXPECT_EQ(again.size(), spool.size());
}

// A stand-in server for the delivery thread: down until told otherwise, records what it took.
struct FakeServer {
  std::mutex mutex;
  bool up = false;
  std::vector<std::string> received;
  std::atomic<int> attempts{0};

  SessionLogDelivery::Sender sender() {
    return [this](const std::string& record, std::string& error) {
      ++attempts;
      std::lock_guard lock(mutex);
      if (!up) {
        error = "connection refused";
        return DeliveryOutcome::Retry;
      }
      received.push_back(record);
      return DeliveryOutcome::Answered;
    };
  }
  void set_up(bool value) {
    std::lock_guard lock(mutex);
    up = value;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

SessionLogDelivery::Options fast_options() {
  SessionLogDelivery::Options o;
  o.retry_min = std::chrono::milliseconds(5);
  o.retry_max = std::chrono::milliseconds(20);
  o.sync_interval = std::chrono::milliseconds(5);
  return o;
}

TEST_F(SpoolTest, DeliveryWaitsOutAnOutageAndThenSendsEverythingInOrder) {
  FakeServer server;
  test::LogCapture capture;
  SessionLogDelivery delivery(open(), server.sender(), fast_options());
  for (int i = 0; i < 1000; ++i) delivery.submit(rec(i));
  ASSERT_TRUE(wait_for([&] { return server.attempts >= 3; }));
  EXPECT_EQ(server.count(), 0u);
  server.set_up(true);
  ASSERT_TRUE(wait_for([&] { return server.count() == 1000; }));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(server.received[static_cast<std::size_t>(i)], rec(i));
  const auto stats = delivery.stats();
  EXPECT_EQ(stats.delivered, 1000u);
  EXPECT_EQ(stats.pending, 0u);
  EXPECT_GE(stats.spooled, 1u);
  EXPECT_EQ(stats.dropped, 0u);
  // One line when the outage starts and one when it ends, not one per retry.
  EXPECT_EQ(capture.count("Log ingestion failed:"), 1);
  EXPECT_EQ(capture.count("Session-log delivery resumed"), 1);
}

TEST_F(SpoolTest, RecordsWaitingAtAStopAreSentByTheNextRun) {
  FakeServer server;
  {
    SessionLogDelivery delivery(open(), server.sender(), fast_options());
    for (int i = 0; i < 50; ++i) delivery.submit(rec(i));
    delivery.stop();
    // Submits after the stop (the "End" records of a graceful stop) still reach the disk.
    delivery.submit(rec(50));
  }
  EXPECT_EQ(server.count(), 0u);
  server.set_up(true);
  SessionLogDelivery next(open(), server.sender(), fast_options());
  ASSERT_TRUE(wait_for([&] { return server.count() == 51; }));
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(server.received[static_cast<std::size_t>(i)], rec(i));
}

}  // namespace
}  // namespace mce::services
