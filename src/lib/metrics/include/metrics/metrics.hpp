#pragma once
// Counters, gauges and histograms with fixed buckets, over fixed sets of label values,
// and their rendering in the Prometheus text exposition format (version 0.0.4).
// Updates are lock-free atomics; a scrape reads each series on its own, so a
// histogram's count may run a step ahead of its sum under load.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The Content-Type of a rendered exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string name;
  std::string value;
};

// Appends "# HELP name help" (escaped) and "# TYPE name type".
void appendHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type);
// Appends one sample line: name{labels} value.
void appendSample(std::string& out, std::string_view name, std::span<const Label> labels, std::string_view value);
// The value as the format writes it: integers without a point, "+Inf", "-Inf", "NaN".
std::string formatValue(double value);

class Counter {
 public:
  static constexpr std::string_view kType = "counter";
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void append(std::string& out, std::string_view name, std::span<const Label> labels) const;

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  static constexpr std::string_view kType = "gauge";
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void append(std::string& out, std::string_view name, std::span<const Label> labels) const;

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted in buckets with fixed upper bounds (inclusive, ascending), and
// one more for everything above the last.
class Histogram {
 public:
  static constexpr std::string_view kType = "histogram";
  explicit Histogram(std::vector<double> bounds);

  void observe(double value) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (the count)
    double sum = 0;
    std::uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }
  void append(std::string& out, std::string_view name, std::span<const Label> labels) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// One label and the values it may take.
struct Dimension {
  std::string name;
  std::vector<std::string> values;
};

// One metric over every combination of its dimensions' values, all made up front, so
// that an update is an index and an atomic add. No dimensions: a single series.
template <class Metric>
class Family {
 public:
  template <class... Args>
  explicit Family(std::vector<Dimension> dimensions, const Args&... args) : dimensions_(std::move(dimensions)) {
    std::size_t n = 1;
    for (const auto& d : dimensions_) n *= d.values.size();
    series_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) series_.push_back(std::make_unique<Metric>(args...));
  }

  // The series at one value index per dimension, in the dimensions' order.
  Metric& at(std::initializer_list<std::size_t> index) { return *series_[offset(index)]; }
  const Metric& at(std::initializer_list<std::size_t> index) const { return *series_[offset(index)]; }

  // Appends the family: its HELP and TYPE lines, then each series.
  void append(std::string& out, std::string_view name, std::string_view help) const {
    appendHeader(out, name, help, Metric::kType);
    for (std::size_t i = 0; i < series_.size(); ++i) series_[i]->append(out, name, labelsOf(i));
  }

 private:
  std::size_t offset(std::initializer_list<std::size_t> index) const {
    std::size_t at = 0;
    auto d = dimensions_.begin();
    for (std::size_t i : index) at = at * (d++)->values.size() + i;
    return at;
  }
  std::vector<Label> labelsOf(std::size_t i) const {
    std::vector<Label> labels(dimensions_.size());
    for (std::size_t d = dimensions_.size(); d-- > 0;) {
      const auto& values = dimensions_[d].values;
      labels[d] = {dimensions_[d].name, values[i % values.size()]};
      i /= values.size();
    }
    return labels;
  }
  std::vector<Dimension> dimensions_;
  std::vector<std::unique_ptr<Metric>> series_;
};

// Appends a metric without labels: its HELP and TYPE lines and its sample.
template <class Metric>
void append(std::string& out, std::string_view name, std::string_view help, const Metric& metric) {
  appendHeader(out, name, help, Metric::kType);
  metric.append(out, name, {});
}

}  // namespace metrics
