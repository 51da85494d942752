/*
 * Parks a coroutine on the event's timer until a cancel ends the wait.
 */
#include "webtransport/event.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace mce::webtransport {

asio::awaitable<void> Event::wait() {
  asio::error_code ec;
  // The cancel arrives as an error; captured in ec, it resumes the waiter without throwing.
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace mce::webtransport
