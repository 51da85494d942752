#include "common/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoop) {
  mce::Runtime runtime;
  std::thread::id loop_thread, work_thread, resumed_thread;
  std::unique_ptr<int> result;
  bool rethrown = false;
  asio::co_spawn(
      runtime.network,
      [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        // A move-only result without a default-constructed stand-in.
        result = co_await mce::run_blocking(runtime.blocking, [&] {
          work_thread = std::this_thread::get_id();
          return std::make_unique<int>(42);
        });
        resumed_thread = std::this_thread::get_id();
        try {
          co_await mce::run_blocking(runtime.blocking, [] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          rethrown = true;
        }
      },
      asio::detached);
  runtime.network.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_NE(work_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
  EXPECT_TRUE(rethrown);
}

}  // namespace
