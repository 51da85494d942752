#pragma once
// Small helpers the WebTransport tests share for writing test bodies as coroutines on a loop.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "transport/transport.h"

// A failed assertion inside a coroutine: reports it and ends the coroutine.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (false)

namespace mce::webtransport::testing {

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads until the end of the stream.
inline asio::awaitable<Result<std::string>> read_all(transport::RecvStream& r) {
  std::string out;
  std::vector<std::uint8_t> buf(70000);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace mce::webtransport::testing
