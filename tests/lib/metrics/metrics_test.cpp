/*
 * Checks the metrics classes through the text they write. Counters, gauges and histograms are
 * updated through a family, which holds one series for each combination of label values and
 * appends them all after a help and a type line. The lower-level functions for escaping and number
 * formatting are tested directly, and the last test updates shared metrics from several threads.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using metrics::Counter;
using metrics::Dimension;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;

TEST(MetricsText, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  struct Case {
    std::string value;
    std::string written;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {R"(a\b)", R"(a\\b)"},
                                         {R"(say "hi")", R"(say \"hi\")"},
                                         {"two\nlines", R"(two\nlines)"},
                                         {"", ""},
                                         {"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    std::string out;
    std::vector<metrics::Label> labels{{"v", c.value}};
    // The sample value is passed as ready text; only the label value is escaped. Bytes of UTF-8
    // text pass unchanged.
    metrics::appendSample(out, "m", labels, "1");
    EXPECT_EQ(out, "m{v=\"" + c.written + "\"} 1\n") << c.value;
  }
}

TEST(MetricsText, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  std::string out;
  // Help text is not enclosed in quotes, so quotes need no escape, unlike in label values.
  metrics::appendHeader(out, "m_total", "a \"b\" \\ c\nd", "counter");
  EXPECT_EQ(out, "# HELP m_total a \"b\" \\\\ c\\nd\n# TYPE m_total counter\n");
}

TEST(MetricsText, ValuesAreWrittenAsTheFormatReadsThem) {
  EXPECT_EQ(metrics::formatValue(1), "1");
  EXPECT_EQ(metrics::formatValue(0.005), "0.005");
  EXPECT_EQ(metrics::formatValue(2.5), "2.5");
  // Floating-point division by zero yields infinities and NaN, which the format spells in its own
  // way.
  EXPECT_EQ(metrics::formatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(metrics::formatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(metrics::formatValue(0.0 / 0.0), "NaN");
}

TEST(MetricsFamily, WritesEverySeriesOfTheLabelGridInOrder) {
  // Positions follow the order of the dimensions: {1, 1} is route "send" with code "5xx", which
  // ends at 3 + 1 = 4. The last dimension varies fastest in the output, and series never touched
  // are written as 0.
  Family<Counter> requests({{"route", {"home", "send"}}, {"code", {"2xx", "5xx"}}});
  requests.at({0, 0}).inc();
  requests.at({1, 1}).inc(3);
  requests.at({1, 1}).inc();
  std::string out;
  requests.append(out, "t_requests_total", "Requests.");
  EXPECT_EQ(out,
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"home\",code=\"2xx\"} 1\n"
            "t_requests_total{route=\"home\",code=\"5xx\"} 0\n"
            "t_requests_total{route=\"send\",code=\"2xx\"} 0\n"
            "t_requests_total{route=\"send\",code=\"5xx\"} 4\n");
}

TEST(MetricsFamily, WithoutDimensionsIsOneSeriesWithoutBraces) {
  // With no dimensions there is exactly one series, reached with an empty position.
  Family<Gauge> open({});
  open.at({}).set(5);
  open.at({}).add(-2);
  std::string out;
  open.append(out, "t_open", "Open.");
  EXPECT_EQ(out, "# HELP t_open Open.\n# TYPE t_open gauge\nt_open 3\n");
}

TEST(MetricsHistogram, BucketsAreCumulativeInclusiveAndEndInInf) {
  Family<Histogram> latency({}, std::vector<double>{0.5, 0.1, 1});  // sorted on construction
  auto& h = latency.at({});
  // A bound includes its own value: 0.05 and 0.1 fall under 0.1, 0.3 adds one under 0.5, and 1.0
  // one under 1. The 7.0 is over every bound and counts only in +Inf, which therefore equals the
  // total of 5.
  for (double v : {0.05, 0.1, 0.3, 1.0, 7.0}) h.observe(v);
  std::string out;
  latency.append(out, "t_seconds", "Latency.");
  EXPECT_EQ(out,
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.1\"} 2\n"
            "t_seconds_bucket{le=\"0.5\"} 3\n"
            "t_seconds_bucket{le=\"1\"} 4\n"
            "t_seconds_bucket{le=\"+Inf\"} 5\n"
            "t_seconds_sum 8.45\n"
            "t_seconds_count 5\n");
}

TEST(MetricsHistogram, LabelsComeBeforeTheBound) {
  // Nothing is observed, yet all lines are written with zeros.
  Family<Histogram> latency({{"via", {"mbox"}}}, std::vector<double>{1});
  std::string out;
  latency.append(out, "t_seconds", "L.");
  EXPECT_NE(out.find("t_seconds_bucket{via=\"mbox\",le=\"1\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_bucket{via=\"mbox\",le=\"+Inf\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_sum{via=\"mbox\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_count{via=\"mbox\"} 0\n"), std::string::npos) << out;
}

TEST(MetricsHistogram, NaNIsNotCounted) {
  Histogram h({1});
  // NaN belongs in no bucket and would turn the sum into NaN for good.
  h.observe(0.0 / 0.0);
  EXPECT_EQ(h.snapshot().count(), 0u);
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAreAllCounted) {
  Counter c;
  Histogram h({1});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.inc();
        h.observe(2);
      }
    });
  // Destroying a jthread joins it, so the totals are read only after all updates are done.
  threads.clear();
  EXPECT_EQ(c.value(), 80000u);
  auto s = h.snapshot();
  EXPECT_EQ(s.count(), 80000u);
  // Every observation is 2, above the single bound of 1, so the first bucket stays empty while the
  // sum is 2 * 80000.
  EXPECT_EQ(s.cumulative[0], 0u);
  EXPECT_DOUBLE_EQ(s.sum, 160000);
}

}  // namespace
