/*
 * Turns counters, gauges and histograms into the Prometheus text format. Each append method ends
 * in appendSample, which writes one line made of name, labels and value, while appendHeader writes
 * the HELP and TYPE lines that introduce a metric. A histogram keeps one atomic count per bucket.
 * Observing touches a single bucket and the sum, and the running totals the format wants are added
 * up only when a snapshot is taken.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {

namespace {

// Label values escape backslash, double quote and line feed; HELP texts all but the quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
}

// The binary search in observe needs sorted bounds, and a repeated bound would give two lines with
// the same label: {5, 1, 5} becomes {1, 5}.
std::vector<double> ascending(std::vector<double> bounds) {
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

}  // namespace

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The longest shortest form of a double takes 24 characters, so the conversion cannot run out of
  // room.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;  // the shortest text that reads back the same
  return std::string(text, end);
}

void appendHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendSample(std::string& out, std::string_view name, std::span<const Label> labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i].name;
      out += "=\"";
      appendEscaped(out, labels[i].value, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void Counter::append(std::string& out, std::string_view name, std::span<const Label> labels) const {
  appendSample(out, name, labels, std::to_string(value()));
}

void Gauge::append(std::string& out, std::string_view name, std::span<const Label> labels) const {
  appendSample(out, name, labels, std::to_string(value()));
}

// The extra bucket counts values above the last bound. Its number comes from the cleaned bounds_,
// so the class must declare bounds_ before buckets_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(ascending(std::move(bounds))),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::observe(double value) noexcept {
  // A single NaN would turn the sum into NaN for good.
  if (std::isnan(value)) return;
  // The first bucket whose bound holds the value: bounds are inclusive.
  auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // With bounds {1, 5}, the value 1 lands in bucket 0, 3 in bucket 1 and 7 in bucket 2, the extra
  // one.
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Bucket counts {2, 1, 4} give the totals {2, 3, 7}. The loads are relaxed and take no lock, so an
// observation running at the same time may show in the sum and not yet in the buckets, or the
// reverse.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void Histogram::append(std::string& out, std::string_view name, std::span<const Label> labels) const {
  const Snapshot s = snapshot();
  std::vector<Label> withBound(labels.begin(), labels.end());
  // The bound's label goes last and is overwritten for each bucket; the caller's own labels stay
  // as they are for the sum and count lines.
  withBound.push_back({"le", {}});
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    withBound.back().value = i < bounds_.size() ? formatValue(bounds_[i]) : "+Inf";
    appendSample(out, bucket, withBound, std::to_string(s.cumulative[i]));
  }
  appendSample(out, std::string(name) + "_sum", labels, formatValue(s.sum));
  appendSample(out, std::string(name) + "_count", labels, std::to_string(s.count()));
}

}  // namespace metrics
