#pragma once
// Writes metrics in the Prometheus text exposition format (version 0.0.4): per family a HELP and a
// TYPE line, then one line per sample, `name{label="value",...} number`.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metric_types.h"

namespace mce::metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using LabelPairs = std::vector<std::pair<std::string_view, std::string_view>>;

class TextWriter {
 public:
  // Starts a family; type is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, const LabelPairs& labels, double value);
  void sample(std::string_view name, const LabelPairs& labels, std::uint64_t value);
  void sample(std::string_view name, const LabelPairs& labels, std::int64_t value);

  template <typename CounterType>
  void counter(std::string_view name, std::string_view help, const CounterType& c) {
    family(name, help, "counter");
    sample(name, {}, c.value());
  }
  void gauge(std::string_view name, std::string_view help, const Gauge& g) {
    family(name, help, "gauge");
    sample(name, {}, g.value());
  }
  template <typename CounterType, typename Enum, std::size_t N>
  void counters(std::string_view name, std::string_view help,
                const Labeled<CounterType, Enum, N>& family_of) {
    family(name, help, "counter");
    for (std::size_t i = 0; i < N; ++i) {
      sample(name, {{family_of.label, family_of.values[i]}}, family_of.metrics[i].value());
    }
  }
  template <typename Enum, std::size_t N>
  void gauges(std::string_view name, std::string_view help,
              const Labeled<Gauge, Enum, N>& family_of) {
    family(name, help, "gauge");
    for (std::size_t i = 0; i < N; ++i) {
      sample(name, {{family_of.label, family_of.values[i]}}, family_of.metrics[i].value());
    }
  }
  // The histogram's samples: cumulative name_bucket{le=...}, name_sum and name_count.
  template <std::size_t N>
  void histogram(std::string_view name, const LabelPairs& labels, const Histogram<N>& h) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= N; ++i) {
      cumulative += h.bucket(i);
      histogram_bucket(name, labels, i < N ? format_number(h.bound(i)) : "+Inf", cumulative);
    }
    histogram_totals(name, labels, h.sum(), h.count());
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // A number as Prometheus reads it: integers without a fraction, NaN and infinities by name.
  static std::string format_number(double v);

 private:
  void labels(const LabelPairs& labels);
  void histogram_bucket(std::string_view name, const LabelPairs& labels, const std::string& le,
                        std::uint64_t cumulative);
  void histogram_totals(std::string_view name, const LabelPairs& labels, double sum,
                        std::uint64_t count);

  std::string out_;
};

}  // namespace mce::metrics
