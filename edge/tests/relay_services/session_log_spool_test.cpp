#include "relay_services/session_log_spool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "metrics/edge_metrics.h"
#include "relay_services/session_log.h"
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

  // Syncs and closes the spool (and so lets go of its lock), as the end of the process does.
  static void close(SessionLogSpool& spool) {
    ASSERT_TRUE(spool.sync());
    SessionLogSpool closing = std::move(spool);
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
  close(spool);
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
  close(spool);
  auto again = open();
  EXPECT_EQ(drain(again), (std::vector<std::string>{rec(7), rec(8)}));
  close(again);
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
  const std::size_t waiting = spool.size();
  close(spool);
  auto again = open();
  EXPECT_EQ(again.size(), waiting);
}

// A stand-in server for the delivery thread: down until told otherwise, records what it took.
// It answers `poison` with a server error, every time.
struct FakeServer {
  std::mutex mutex;
  bool up = false;
  std::vector<std::string> received;
  std::atomic<int> attempts{0};
  std::string poison;
  std::atomic<int> poison_attempts{0};

  SessionLogDelivery::Sender sender() {
    return [this](const std::string& record, std::string& error) {
      ++attempts;
      std::lock_guard lock(mutex);
      if (!up) {
        error = "connection refused";
        return DeliveryOutcome::Retry;
      }
      if (record == poison) {
        ++poison_attempts;
        error = "the server answered 500 Internal Server Error";
        return DeliveryOutcome::ServerError;
      }
      received.push_back(record);
      return DeliveryOutcome::Answered;
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return received;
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
  // The failure line is exactly the failure; what the edge does about it is a line of its own.
  const auto lines = capture.lines();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Log ingestion failed:") != std::string::npos;
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(*failed, "[CHANNEL SESSION] [ERROR] Log ingestion failed: connection refused");
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_TRUE((failed + 1)->starts_with("[CHANNEL SESSION] [INFO] Keeping ")) << *(failed + 1);
  EXPECT_TRUE(
      (failed + 1)
          ->ends_with(" session-log record(s) in the spool " + path_.string() + " and retrying"))
      << *(failed + 1);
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

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A second edge started by mistake runs its start-up, spool included, in a process of its own:
// here a child of the test, while the test holds the spool with an append under way (a line not
// whole yet). The child must leave the file alone (no cut tail, no delivery of the holder's
// records) and still send its own records.
TEST_F(SpoolTest, ASecondProcessLeavesAHeldSpoolAloneAndSendsDirectly) {
  auto spool = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool.append(rec(i), nullptr));
  ASSERT_TRUE(spool.sync());
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << spool_line(rec(3)).substr(0, 10);
  }
  const std::string before = file_text();
  const ino_t inode = inode_of(path_);

  test::LogCapture capture;  // the child writes its log lines to the same capture
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeServer server;
    server.set_up(true);
    auto delivery =
        open_session_log_delivery(path_, EdgeSettings{}, server.sender(), fast_options());
    delivery->submit(rec(100));
    const bool sent = wait_for([&] { return server.count() >= 1; });
    delivery.reset();
    // Exit status 0: exactly its own record went out; 1: anything else.
    ::_exit(sent && server.taken() == std::vector<std::string>{rec(100)} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(inode_of(path_), inode);
  EXPECT_EQ(capture.count(fmt::format("[WARN] Session-log spool not used, sending records directly "
                                      "without keeping them on disk: {} is in use by another edge "
                                      "process (process {})",
                                      path_.string(), ::getpid())),
            1)
      << capture.text();
  // The holder goes on with its records.
  EXPECT_EQ(drain(spool), (std::vector<std::string>{rec(0), rec(1), rec(2)}));
  // Once the holder has let go, the next process takes the spool.
  close(spool);
  SessionLogSpool::OpenFailure failure{};
  EXPECT_TRUE(SessionLogSpool::open(path_, kDefaultSpoolMaxBytes, nullptr, &failure));
}

// A spool that cannot be opened costs no record: they are sent as they come, after one WARN line.
TEST_F(SpoolTest, ASpoolThatCannotBeOpenedCostsNoRecord) {
  const fs::path elsewhere = dir_ / "elsewhere";
  { std::ofstream(elsewhere) << "not the edge's\n"; }
  fs::create_symlink(elsewhere, path_);
  const struct Case {
    const char* what;
    fs::path spool;
    const char* reason;
  } cases[] = {
      {"missing directory", dir_ / "missing" / "session_log.spool", "No such file or directory"},
      // A link planted in the spool's place is not followed.
      {"symbolic link", path_, "it is a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture capture;
    FakeServer server;
    server.set_up(true);
    auto delivery =
        open_session_log_delivery(c.spool, EdgeSettings{}, server.sender(), fast_options());
    ASSERT_TRUE(delivery);
    for (int i = 0; i < 20; ++i) delivery->submit(rec(i));
    ASSERT_TRUE(wait_for([&] { return server.count() == 20; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(rec(i));
    EXPECT_EQ(server.taken(), expected);
    const auto stats = delivery->stats();
    EXPECT_EQ(stats.direct, 20u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(capture.count("[WARN] Session-log spool not used"), 1);
    EXPECT_EQ(capture.count(c.reason), 1) << capture.text();
  }
  std::ifstream in(elsewhere);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not the edge's\n");
}

// The file-size limit of the process stands in for a disk that fills up while the edge runs.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // a write beyond it fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  ~FileSizeLimit() {
    lift();
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(SpoolTest, ASpoolWriteThatFailsMidRunCostsNoRecordAndKeepsTheOrder) {
  // Records of about 2 kB: a few fit under the limit, the next is cut short by it.
  auto big = [](int i) {
    return R"({"n":)" + std::to_string(i) + R"(,"p":")" + std::string(2000, 'p') + "\"}";
  };
  FakeServer server;
  test::LogCapture capture;
  std::vector<std::string> expected;
  {
    auto options = fast_options();
    options.spool_retry = std::chrono::milliseconds(0);
    SessionLogDelivery delivery(open(), server.sender(), options);
    FileSizeLimit limit(8192);
    for (int i = 0; i < 10; ++i) {
      delivery.submit(big(i));
      expected.push_back(big(i));
    }
    // What the limit leaves room for went to the spool, the rest waits in memory.
    const std::size_t fit = (8192 - 26) / spool_line(big(0)).size();
    ASSERT_LT(fit, 10u);
    EXPECT_EQ(delivery.stats().direct, 10 - fit);
    EXPECT_EQ(delivery.stats().pending, 10u);
    // The server comes back: spooled and unspooled records arrive, in the order they were made.
    server.set_up(true);
    ASSERT_TRUE(wait_for([&] { return server.count() == 10; }));
    EXPECT_EQ(server.taken(), expected);
    EXPECT_EQ(delivery.stats().dropped, 0u);
    // Room again: the next record is kept in the spool once more.
    limit.lift();
    delivery.submit(rec(10));
    expected.push_back(rec(10));
    ASSERT_TRUE(wait_for([&] { return server.count() == 11; }));
  }
  EXPECT_EQ(server.taken(), expected);
  EXPECT_EQ(capture.count("[WARN] Session-log spool " + path_.string() + " cannot be written ("), 1)
      << capture.text();
  EXPECT_EQ(capture.count("Session-log spool " + path_.string() + " can be written again"), 1);
  // The write cut short left no half line behind.
  SessionLogSpool::LoadReport report;
  auto again = open(kDefaultSpoolMaxBytes, &report);
  EXPECT_EQ(report.torn_tail_bytes, 0u);
  EXPECT_EQ(report.damaged_lines, 0u);
  EXPECT_TRUE(again.empty());
}

// A record the server keeps refusing with a server error goes to the dead-letter file once it
// was refused often enough for long enough, and the records behind it go ahead; before that, it
// holds them back.
TEST_F(SpoolTest, ARecordRefusedAgainAndAgainMovesToTheDeadLetterFile) {
  const struct Case {
    const char* what;
    std::chrono::milliseconds after;
    bool moved;
  } cases[] = {
      {"attempts and age reached", std::chrono::milliseconds(0), true},
      {"attempts reached, age not", std::chrono::hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    fs::remove(dead_letter_path(path_));
    FakeServer server;
    server.set_up(true);
    server.poison = rec(0);
    test::LogCapture capture;
    auto options = fast_options();
    options.dead_letter_after_attempts = 3;
    options.dead_letter_after = c.after;
    SessionLogDelivery delivery(open(), server.sender(), options);
    for (int i = 0; i < 3; ++i) delivery.submit(rec(i));
    if (c.moved) {
      ASSERT_TRUE(wait_for([&] { return server.count() == 2; }));
      EXPECT_EQ(server.taken(), (std::vector<std::string>{rec(1), rec(2)}));
      EXPECT_EQ(server.poison_attempts, 3);
      EXPECT_EQ(delivery.stats().dead_lettered, 1u);
      EXPECT_EQ(capture.count("moved to the dead-letter file " + dead_letter_path(path_).string()),
                1);
      // The same format as the spool, private to the edge: it reads back as a spool.
      struct stat st {};
      ASSERT_EQ(::stat(dead_letter_path(path_).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      auto dead = SessionLogSpool::open(dead_letter_path(path_), kDefaultSpoolMaxBytes);
      ASSERT_TRUE(dead) << dead.message();
      EXPECT_EQ(drain(*dead), std::vector<std::string>{rec(0)});
    } else {
      ASSERT_TRUE(wait_for([&] { return server.poison_attempts >= 6; }));
      EXPECT_EQ(server.count(), 0u);
      EXPECT_FALSE(fs::exists(dead_letter_path(path_)));
      EXPECT_EQ(delivery.stats().dead_lettered, 0u);
    }
  }
}

// What an operator reads: every record counted once, by its final outcome, and the records still
// waiting as the backlog, so that outcomes plus backlog always add up to the records made.
TEST_F(SpoolTest, EachRecordCountsOnceByItsFinalOutcomeAndTheWaitingOnesAreTheBacklog) {
  using metrics::BacklogPlace;
  using metrics::SessionLogOutcome;
  auto& m = metrics::edge();
  const auto outcome = [&m](SessionLogOutcome o) { return m.session_log_records[o].value(); };
  const auto delivered0 = outcome(SessionLogOutcome::Delivered);
  const auto dead0 = outcome(SessionLogOutcome::DeadLetter);
  const auto dropped0 = outcome(SessionLogOutcome::Dropped);
  const auto finished = [&] {
    return outcome(SessionLogOutcome::Delivered) - delivered0 +
           outcome(SessionLogOutcome::DeadLetter) - dead0 + outcome(SessionLogOutcome::Dropped) -
           dropped0;
  };

  FakeServer server;
  server.poison = rec(0);
  auto options = fast_options();
  options.dead_letter_after_attempts = 3;
  options.dead_letter_after = std::chrono::milliseconds(0);
  SessionLogDelivery delivery(open(4096), server.sender(), options);
  EXPECT_EQ(m.session_log_backlog_max_bytes.value(), 4096);
  for (int i = 0; i < 5; ++i) delivery.submit(rec(i));
  ASSERT_TRUE(wait_for([&] { return server.attempts >= 3; }));
  // The outage: all five wait in the spool, none has an outcome yet.
  EXPECT_EQ(finished(), 0u);
  EXPECT_EQ(m.session_log_backlog_records[BacklogPlace::Spool].value(), 5);
  EXPECT_EQ(m.session_log_backlog_bytes[BacklogPlace::Spool].value(),
            static_cast<std::int64_t>(5 * spool_line(rec(0)).size()));
  EXPECT_EQ(m.session_log_backlog_records[BacklogPlace::Memory].value(), 0);
  EXPECT_EQ(m.session_log_dead_letter_bytes.value(), 0);

  server.set_up(true);
  ASSERT_TRUE(wait_for([&] { return server.count() == 4; }));
  ASSERT_TRUE(wait_for([&] { return finished() == 5; }));
  EXPECT_EQ(outcome(SessionLogOutcome::Delivered) - delivered0, 4u);
  EXPECT_EQ(outcome(SessionLogOutcome::DeadLetter) - dead0, 1u);
  EXPECT_EQ(m.session_log_backlog_records[BacklogPlace::Spool].value(), 0);
  EXPECT_EQ(m.session_log_backlog_bytes[BacklogPlace::Spool].value(), 0);
  EXPECT_EQ(m.session_log_dead_letter_bytes.value(),
            static_cast<std::int64_t>(fs::file_size(dead_letter_path(path_))));
  EXPECT_GT(m.session_log_dead_letter_bytes.value(), 0);
}

TEST_F(SpoolTest, TheDeadLetterFileIsPrivateBoundedAndSurvivesATornLine) {
  const fs::path dead = dead_letter_path(path_);
  EXPECT_EQ(dead.filename(), "session_log.dead-letter");
  // Left by an earlier hand with a wider mode, and by a crash with a line cut short.
  {
    std::ofstream(dead, std::ios::binary) << "MCSPOOL1 000000000000001a\n"
                                          << spool_line(rec(1)).substr(0, 7);
  }
  fs::permissions(dead, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(append_dead_letter(dead, rec(2), kDefaultSpoolMaxBytes));
  struct stat st {};
  ASSERT_EQ(::stat(dead.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Full: the record is refused, not half written.
  bool full = false;
  const auto size = fs::file_size(dead);
  EXPECT_FALSE(append_dead_letter(dead, rec(3), 1, &full));
  EXPECT_TRUE(full);
  EXPECT_EQ(fs::file_size(dead), size);
  SessionLogSpool::LoadReport report;
  auto spool = SessionLogSpool::open(dead, kDefaultSpoolMaxBytes, &report);
  ASSERT_TRUE(spool) << spool.message();
  EXPECT_EQ(report.damaged_lines, 1u);
  EXPECT_EQ(drain(*spool), std::vector<std::string>{rec(2)});
  // Not through a link planted in its place.
  fs::remove(dead);
  fs::create_symlink(dir_ / "elsewhere", dead);
  EXPECT_FALSE(append_dead_letter(dead, rec(4), kDefaultSpoolMaxBytes));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace mce::services
