#pragma once
// The three kinds of metric the edge keeps: counters, gauges and histograms. Each is a set of
// relaxed atomics, so the relay path updates them without a lock and without ordering against
// anything else; a scrape reads them one by one and may see a histogram mid-update, which
// Prometheus tolerates. A build with MC_METRICS=OFF (MCE_METRICS_OFF) counts nothing: the
// reference the relay benchmark compares against. All of them are constant-initialised, so they can
// live in static storage and be used from any start-up code.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mce::metrics {

// A value that only goes up (bytes relayed, channels opened).
class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void inc([[maybe_unused]] std::uint64_t n = 1) noexcept {
#ifndef MCE_METRICS_OFF
    value_.fetch_add(n, std::memory_order_relaxed);
#endif
  }
  std::uint64_t value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A counter with one writer: the thread that owns it (a network loop counting its datagrams and
// relayed bytes). The owner adds with a plain load and store, no locked instruction, and readers
// on other threads see a value that is whole and at most a few additions behind.
class LoopCounter {
 public:
  constexpr LoopCounter() = default;
  LoopCounter(const LoopCounter&) = delete;
  LoopCounter& operator=(const LoopCounter&) = delete;

  // Only from the owning thread.
  void inc([[maybe_unused]] std::uint64_t n = 1) noexcept {
#ifndef MCE_METRICS_OFF
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
#endif
  }
  std::uint64_t value() const noexcept {
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A counter's value added up over the loops' shards, for one scrape.
struct CounterTotal {
  std::uint64_t total = 0;
  std::uint64_t value() const noexcept { return total; }
};

// A value that goes up and down (connected ends, active sessions).
class Gauge {
 public:
  constexpr Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into buckets with fixed upper bounds (in the metric's base unit, e.g.
// seconds), plus their sum and count. Buckets are stored non-cumulative and added up when
// rendered, so an observation touches three atomics.
template <std::size_t N>
class Histogram {
 public:
  explicit constexpr Histogram(const std::array<double, N>& upper_bounds) : bounds_(upper_bounds) {}
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double v) noexcept {
#ifdef MCE_METRICS_OFF
    return;
#endif
    std::size_t i = 0;
    while (i < N && v > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  static constexpr std::size_t size() {
    return N;
  }
  double bound(std::size_t i) const noexcept {
    return bounds_[i];
  }
  // Observations in bucket i alone (i == N: above the last bound).
  std::uint64_t bucket(std::size_t i) const noexcept {
    return buckets_[i].load(std::memory_order_relaxed);
  }
  double sum() const noexcept {
    return sum_.load(std::memory_order_relaxed);
  }
  std::uint64_t count() const noexcept {
    return count_.load(std::memory_order_relaxed);
  }

 private:
  std::array<double, N> bounds_;
  std::array<std::atomic<std::uint64_t>, N + 1> buckets_{};
  std::atomic<double> sum_{0.0};
  std::atomic<std::uint64_t> count_{0};
};

// One metric per value of a label, indexed by an enum whose values run from 0 to N-1; the label
// values are given as text in the same order. Lookup is an array index: nothing on the relay path.
template <typename Metric, typename Enum, std::size_t N>
struct Labeled {
  std::string_view label;
  std::array<std::string_view, N> values;
  std::array<Metric, N> metrics{};

  Metric& operator[](Enum e) noexcept { return metrics[static_cast<std::size_t>(e)]; }
  const Metric& operator[](Enum e) const noexcept { return metrics[static_cast<std::size_t>(e)]; }
};

}  // namespace mce::metrics
