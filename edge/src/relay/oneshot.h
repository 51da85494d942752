#pragma once
// A one-shot channel for coroutines of one network loop: one value from one sender to one
// receiver. The receiver learns whether the value came, the wait expired, or the sender was
// dropped without sending. Not thread-safe: both sides live on the same loop.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace mce::relay {

enum class ReceiveOutcome { Received, Expired, SenderGone };

namespace detail {
template <typename T>
struct OneShotState {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  asio::steady_timer* waiting = nullptr;  // the receiver's timer while it waits

  void wake() {
    if (waiting) waiting->cancel();
  }
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Hands the value over. When the receiver is gone the value comes back to the caller, who drops
  // it. Either way this sender is spent afterwards.
  std::optional<T> send(T value) {
    if (!state_) return value;
    auto state = std::move(state_);
    state->sender_alive = false;
    if (!state->receiver_alive) return value;
    state->value.emplace(std::move(value));
    state->wake();
    return std::nullopt;
  }

  // Identifies the channel, so a claimant can remove its own sender and nobody else's.
  const void* channel() const { return state_.get(); }

 private:
  void drop() {
    if (!state_) return;
    state_->sender_alive = false;
    state_->wake();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (state_) state_->receiver_alive = false;
  }

  // Waits at most `timeout` for the value.
  asio::awaitable<ReceiveOutcome> receive(std::chrono::steady_clock::duration timeout) {
    if (!state_->value && state_->sender_alive) {
      asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
      state_->waiting = &timer;
      asio::error_code ec;
      try {
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } catch (...) {
        state_->waiting = nullptr;
        throw;
      }
      state_->waiting = nullptr;
    }
    if (state_->value) co_return ReceiveOutcome::Received;
    if (!state_->sender_alive) co_return ReceiveOutcome::SenderGone;
    co_return ReceiveOutcome::Expired;
  }

  // The value, if it has arrived (also after the wait expired).
  std::optional<T> take() { return std::exchange(state_->value, std::nullopt); }

  const void* channel() const { return state_.get(); }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace mce::relay
