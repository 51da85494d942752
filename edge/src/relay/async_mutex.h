#pragma once
// A mutex for coroutines on the network loops: lock() suspends the coroutine instead of blocking
// the thread, so a lock may be held across suspension points (a whole control message write, one
// stream read). Waiters are served first come, first served. Coroutines on different loops may
// share it: its own state sits behind a std::mutex held only for a few instructions, and a waiter
// is woken on its own loop (a timer may only be touched by the thread running its loop), in place
// when the unlocking coroutine runs on that loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "relay/on_loop.h"

namespace mce::relay {

class BasicAsyncMutex {
 public:
  BasicAsyncMutex() = default;
  BasicAsyncMutex(const BasicAsyncMutex&) = delete;
  BasicAsyncMutex& operator=(const BasicAsyncMutex&) = delete;

  bool try_lock() {
    std::lock_guard guard(state_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  asio::awaitable<void> lock_raw() {
    if (try_lock()) co_return;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard guard(state_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      waiters_.push_back(waiter);
    }
    try {
      // The wake-up is queued on this loop behind the present step, so it cannot come before the
      // wait below has begun.
      while (!waiter->granted.load(std::memory_order_acquire)) {
        asio::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } catch (...) {
      // The waiting coroutine was cancelled: give the lock on if it had been handed over already,
      // or leave the queue, so no one waits for a lock that nobody will ever release.
      bool handed_over = false;
      {
        std::lock_guard guard(state_);
        handed_over = waiter->granted.load(std::memory_order_relaxed);
        if (!handed_over) std::erase(waiters_, waiter);
      }
      if (handed_over) unlock();
      throw;
    }
  }

  // Hands the lock straight to the longest waiter, or frees it.
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard guard(state_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted.store(true, std::memory_order_release);
    }
    const asio::any_io_executor loop = next->loop;
    call_on(loop, [next = std::move(next)] { next->timer.cancel(); });
  }

  bool locked() const {
    std::lock_guard guard(state_);
    return locked_;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : loop(ex), timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::any_io_executor loop;
    asio::steady_timer timer;
    std::atomic<bool> granted{false};
  };

  mutable std::mutex state_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

template <typename T>
class AsyncMutex;

// Access to the guarded value while the lock is held; unlocks when destroyed. The mutex must
// outlive the guard (holders keep the mutex's shared handle while they use it).
template <typename T>
class AsyncGuard {
 public:
  AsyncGuard(AsyncGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncGuard& operator=(AsyncGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  AsyncGuard(const AsyncGuard&) = delete;
  AsyncGuard& operator=(const AsyncGuard&) = delete;
  ~AsyncGuard() { release(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  void unlock() { release(); }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncGuard(AsyncMutex<T>* mutex) : mutex_(mutex) {}
  void release() {
    if (mutex_) std::exchange(mutex_, nullptr)->base_.unlock();
  }
  AsyncMutex<T>* mutex_;
};

// A value reachable only through the lock.
template <typename T>
class AsyncMutex {
 public:
  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  asio::awaitable<AsyncGuard<T>> lock() {
    co_await base_.lock_raw();
    co_return AsyncGuard<T>(this);
  }

  bool locked() const { return base_.locked(); }

  // The value without the lock, for the one kind of operation a value may allow while a holder of
  // the lock is suspended half-way through its own use of it: interrupting that use (stopping a
  // stream half wakes the read or write that holds its lock; the transport makes that safe from
  // any loop). Anything else takes the lock.
  T& unguarded() { return value_; }

 private:
  friend class AsyncGuard<T>;
  BasicAsyncMutex base_;
  T value_;
};

}  // namespace mce::relay
