/*
 * Starts real programs through both launch functions and checks the captured bytes, how the child
 * ended and the error text when it could not start. A child that runs and fails still yields a
 * value; an error means that it never started. The tests need the usual POSIX tools on PATH.
 */
#include "process.h"

#include <gtest/gtest.h>

namespace mcu {
namespace {

TEST(RunCaptured, KeepsStreamsApartAndReportsTheExitStatus) {
  auto run = run_captured("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run.value().out, "out");
  EXPECT_EQ(run.value().err, "err");
  EXPECT_TRUE(run.value().end.exited);
  EXPECT_EQ(run.value().end.code, 3);
  EXPECT_FALSE(run.value().end.success());
}

TEST(RunCaptured, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // printf reuses its format for each argument, so every "|" marks where one ended. A shell would
  // have split or expanded them.
  auto run = run_captured("printf", {"%s|", "a b", "$HOME", "'q'", ";ls"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run.value().out, "a b|$HOME|'q'|;ls|");
}

TEST(RunCaptured, StandardInputIsEmpty) {
  auto run = run_captured("wc", {"-c"});
  ASSERT_TRUE(run) << run.error();
  // Some versions of wc pad the count with spaces, so the first other character must be the zero.
  EXPECT_EQ(run.value().out.find_first_not_of(" "), run.value().out.find('0'));
}

TEST(RunCaptured, ReportsAKillingSignal) {
  auto run = run_captured("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run.value().end.exited);
  EXPECT_EQ(run.value().end.code, 9);
}

TEST(RunCaptured, BoundsWhatItKeepsButDrainsTheRest) {
  // 5000000 bytes exceed the limit of 4194304.
  auto run = run_captured("head", {"-c", "5000000", "/dev/zero"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run.value().out.size(), kCaptureLimit);
  EXPECT_TRUE(run.value().end.success());
}

TEST(RunCaptured, MissingProgramIsAFailureWithTheSystemText) {
  auto run = run_captured("/nonexistent/mossy-no-such-program", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
}

TEST(RunInherited, GivesTheChildExactlyTheEnvironmentAndReportsItsEnd) {
  // `${HOME+set}` is empty only if HOME is unset, so an inherited HOME fails the test.
  auto with = run_inherited("sh", {"-c", "test \"$X\" = y && test -z \"${HOME+set}\""}, {"X=y"});
  ASSERT_TRUE(with) << with.error();
  EXPECT_TRUE(with.value().success());

  auto without = run_inherited("sh", {"-c", "test \"$X\" = y || exit 7"}, {});
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without.value().code, 7);

  auto missing = run_inherited("/nonexistent/mossy-no-such-program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mcu
