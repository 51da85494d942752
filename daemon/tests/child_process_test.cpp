/*
 * Starts shell children through ChildProcess and checks what they print, how their end is reported
 * and how a failed start is worded. The fixture supplies a temporary directory with a log file,
 * request sends both output streams there, and wait_for polls until the child has been reaped. The
 * log is read after that wait, because a running child may still be writing. A separate test feeds
 * raw wait statuses to the formatter without starting a child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mcd {
namespace {

namespace fs = std::filesystem;

TEST(FormatExitStatus, ReadsLikeTheSystemReportsIt) {
  // These are raw Linux wait statuses: an exit code sits in the second byte, so 3 << 8 means exit
  // 3, while the low seven bits hold a signal number and 0x80 marks a core dump. The real-time
  // signal is expected as a bare number, without a name.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGRTMIN + 2, "signal: " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(format_exit_status(status), text) << status;
  EXPECT_EQ(format_pid(4711), "Some(4711)");
  EXPECT_EQ(format_pid(std::nullopt), "None");
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/mcd-child-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    out_ = ::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // The close-on-exec flag keeps this descriptor out of the child's own listing of
    // /proc/self/fd, which the first spawn test compares exactly.
    ASSERT_GE(out_, 3);
  }
  void TearDown() override {
    ::close(out_);
    fs::remove_all(dir_);
  }
  SpawnRequest request(std::vector<std::string> args) {
    return SpawnRequest{"/bin/sh", std::move(args), {{"MCD_TEST_VAR", "v1"}}, dir_, out_, out_};
  }
  // Returns the raw status, or -1 when try_wait fails. It has no time limit, so a child that never
  // ends hangs the test.
  static int wait_for(ChildProcess& child) {
    for (;;) {
      auto status = child.try_wait();
      EXPECT_TRUE(status.ok());
      if (!status.ok()) return -1;
      if (status.value()) return *status.value();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string output() {
    std::ifstream in(dir_ / "out.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  int out_ = -1;
};

TEST_F(ChildProcessTest, RunsInWorkingDirWithExtraEnvAndBothStreamsInTheFile) {
  auto child = ChildProcess::spawn(
      request({"-c", "echo \"out $(pwd) $MCD_TEST_VAR\"; echo err >&2; ls /proc/self/fd; exit 3"}));
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child.value().id());
  EXPECT_EQ(format_exit_status(wait_for(child.value())), "exit status: 3");
  EXPECT_FALSE(child.value().id());  // reaped: the id may belong to someone else now
  EXPECT_FALSE(child.value().kill(SIGTERM));
  // Only the three standard streams (and ls's own directory handle) reach the child.
  EXPECT_EQ(output(), "out " + dir_.string() + " v1\nerr\n0\n1\n2\n3\n");
}

TEST_F(ChildProcessTest, SignalledChildIsReportedBySignal) {
  // exec puts sleep in the shell's place, so the SIGKILL below reaches sleep itself and leaves no
  // orphan running for 30 seconds.
  auto child = ChildProcess::spawn(request({"-c", "exec sleep 30"}));
  ASSERT_TRUE(child.ok()) << child.error();
  auto first = child.value().try_wait();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());  // still running
  ASSERT_TRUE(child.value().kill(SIGKILL));
  EXPECT_EQ(format_exit_status(wait_for(child.value())), "signal: 9 (SIGKILL)");
}

TEST_F(ChildProcessTest, FailuresToStartCarryTheSystemText) {
  SpawnRequest missing = request({});
  missing.program = dir_ / "no-such-program";
  auto a = ChildProcess::spawn(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "No such file or directory");

  // The program exists here and the directory does not, yet spawn itself must fail; the error may
  // not surface later as an exit status.
  SpawnRequest bad_dir = request({"-c", "exit 0"});
  bad_dir.working_dir = dir_ / "absent";
  auto b = ChildProcess::spawn(bad_dir);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "No such file or directory");

  // The file is created without execute permission, so it is found but cannot be run.
  std::ofstream(dir_ / "plain") << "#!/bin/sh\n";
  SpawnRequest not_executable = request({});
  not_executable.program = dir_ / "plain";
  auto c = ChildProcess::spawn(not_executable);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Permission denied");
}

}  // namespace
}  // namespace mcd
