#pragma once
// A mutex for coroutines on the network loop: lock() suspends the coroutine instead of blocking
// the thread, so a lock may be held across suspension points (a whole control message write, one
// stream read). Waiters are served first come, first served. Not thread-safe: every user runs on
// the one network loop.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

namespace mce::relay {

class BasicAsyncMutex {
 public:
  BasicAsyncMutex() = default;
  BasicAsyncMutex(const BasicAsyncMutex&) = delete;
  BasicAsyncMutex& operator=(const BasicAsyncMutex&) = delete;

  bool try_lock() {
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  asio::awaitable<void> lock_raw() {
    if (try_lock()) co_return;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
    try {
      while (!waiter->granted) {
        asio::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } catch (...) {
      // The waiting coroutine was cancelled: give the lock on if it had been handed over already,
      // or leave the queue, so no one waits for a lock that nobody will ever release.
      if (waiter->granted) {
        unlock();
      } else {
        std::erase(waiters_, waiter);
      }
      throw;
    }
  }

  // Hands the lock straight to the longest waiter, or frees it.
  void unlock() {
    if (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
      next->timer.cancel();
      return;
    }
    locked_ = false;
  }

  bool locked() const { return locked_; }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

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
  // stream half wakes the read or write that holds its lock). Anything else takes the lock.
  T& unguarded() { return value_; }

 private:
  friend class AsyncGuard<T>;
  BasicAsyncMutex base_;
  T value_;
};

}  // namespace mce::relay
