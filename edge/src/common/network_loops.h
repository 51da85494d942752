#pragma once
// The edge's network loops: loop 0 is the io_context the caller runs on its own thread (the
// program's main thread), the others are io_contexts of their own, each run by a thread started
// here. Every loop owns what is created on it (a socket, its connections, their streams) and no
// loop waits for another: work for another loop is posted to it.
//
// Users link the `asio` target.

#include <pthread.h>
#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mce {

inline constexpr std::size_t kMaxNetworkLoops = 64;

// One loop per core the process may run on (its CPU affinity, which taskset and systemd's
// CPUAffinity= narrow), at most kMaxNetworkLoops.
inline std::size_t default_network_loops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = static_cast<std::size_t>(CPU_COUNT(&set));
  } else if (const unsigned n = std::thread::hardware_concurrency(); n > 0) {
    cores = n;
  }
  if (cores < 1) cores = 1;
  return cores < kMaxNetworkLoops ? cores : kMaxNetworkLoops;
}

// The name a loop's thread carries ("mce-loop-<index>"), for top -H, perf and the bench.
inline void name_network_loop_thread(std::size_t index) {
  const std::string name = "mce-loop-" + std::to_string(index);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

class NetworkLoops {
 public:
  // `main` is loop 0; count - 1 further loops start at once. `on_thread_start(index)` runs first
  // on each further loop's thread (to name it, register its CPU clock, ...).
  template <typename OnStart>
  NetworkLoops(asio::io_context& main, std::size_t count, OnStart on_thread_start) {
    contexts_.push_back(&main);
    for (std::size_t i = 1; i < count; ++i) {
      owned_.push_back(std::make_unique<asio::io_context>(1));
      contexts_.push_back(owned_.back().get());
      guards_.emplace_back(owned_.back()->get_executor());
    }
    for (std::size_t i = 1; i < count; ++i) {
      asio::io_context* io = contexts_[i];
      threads_.emplace_back([io, i, on_thread_start] {
        on_thread_start(i);
        io->run();
      });
    }
  }
  NetworkLoops(const NetworkLoops&) = delete;
  NetworkLoops& operator=(const NetworkLoops&) = delete;
  ~NetworkLoops() { stop(); }

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& loop(std::size_t index) const { return *contexts_[index]; }
  const std::vector<asio::io_context*>& contexts() const { return contexts_; }

  // Stops the further loops and waits for their threads; loop 0 is its runner's business.
  void stop() {
    guards_.clear();
    for (auto& io : owned_) io->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> owned_;
  std::vector<asio::io_context*> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace mce
