#include "log_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

class Summaries : public testing::Test {
 protected:
  LineWriter writer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  SteadyClock clock() {
    return [this] { return now; };
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return lines;
  }

  std::chrono::steady_clock::time_point now{};
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(Summaries, ARefusalLineIsWrittenOnceAMinuteWithTheCountOfTheRest) {
  RefusalLog log(writer(), clock());
  const std::string a = "Too many attempts from 192.0.2.1: TARVO_CAPTCHA_LIMIT 20/10m";
  const std::string b = "Too many requests from 192.0.2.1: TARVO_PAGE_LIMIT 600/1m";
  for (int i = 0; i < 1000; ++i) log.note(a);
  log.note(b);
  log.note("Too many attempts from 192.0.2.2: TARVO_CAPTCHA_LIMIT 20/10m");
  log.flush();
  EXPECT_EQ(written().size(), 3u) << "one line for each client and reason";
  now += 59s;
  for (int i = 0; i < 500; ++i) log.note(a);
  log.flush();
  EXPECT_EQ(written().size(), 3u);
  now += 1s;
  log.flush();
  ASSERT_EQ(written().size(), 4u);
  EXPECT_EQ(written()[3], a + " (1499 more in the last minute)");
  // The summary began the next minute: a refusal now is counted, not written.
  log.note(a);
  now += 60s;
  log.flush();
  ASSERT_EQ(written().size(), 5u);
  EXPECT_EQ(written()[4], a + " (1 more in the last minute)");
  // A quiet minute forgets the line: the next refusal is written at once.
  now += 60s;
  log.flush();
  log.note(a);
  ASSERT_EQ(written().size(), 6u);
  EXPECT_EQ(written()[5], a);
}

TEST_F(Summaries, PastTheLinesItFollowsTheRestAreOneCount) {
  RefusalLog log(writer(), clock());
  for (std::size_t i = 0; i < RefusalLog::kMaxLines + 300; ++i) log.note("Too many from " + std::to_string(i));
  EXPECT_EQ(written().size(), RefusalLog::kMaxLines);
  now += 60s;
  log.flush();
  ASSERT_EQ(written().size(), RefusalLog::kMaxLines + 1);
  EXPECT_EQ(written().back(), "Too many refusals to list: 300 more in the last minute");
  now += 60s;
  log.flush();  // every line's minute is over and quiet: all are forgotten
  log.note("Too many from 7");
  EXPECT_EQ(written().back(), "Too many from 7");
}

TEST_F(Summaries, AFlappingServerGivesOnePairAMinuteThenASummary) {
  OutageLog log("Redis at redis://127.0.0.1:6379", writer(), clock());
  for (int i = 0; i < 180; ++i) {
    log.down("protocol error");
    log.up();
    now += 50ms;
  }
  log.flush();
  ASSERT_EQ(written(), (std::vector<std::string>{"Redis at redis://127.0.0.1:6379: unavailable: protocol error",
                                                 "Redis at redis://127.0.0.1:6379: answering again"}));
  log.down("no reply within 1000ms");
  now += 60s;
  log.flush();
  ASSERT_EQ(written().size(), 3u);
  EXPECT_EQ(written()[2],
            "Redis at redis://127.0.0.1:6379: 180 more outages in the last minute, the last: no reply within 1000ms; "
            "unavailable now");
  // The outage the summary told of still goes on: its end is written.
  log.up();
  ASSERT_EQ(written().size(), 4u);
  EXPECT_EQ(written()[3], "Redis at redis://127.0.0.1:6379: answering again");
  // A minute later an outage is written in full again.
  now += 60s;
  log.flush();
  log.down("connection refused");
  EXPECT_EQ(written().back(), "Redis at redis://127.0.0.1:6379: unavailable: connection refused");
  EXPECT_EQ(written().size(), 5u);
}

}  // namespace
}  // namespace app
