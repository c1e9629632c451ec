#include "base/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe whose read end collects everything written so far.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    closeWriter();
    ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string drain() {
    closeWriter();
    return readToEnd();
  }
  std::string readToEnd() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Logger, PrefixesDateTimeAndAddsMissingLineFeed) {
  struct Case {
    std::string message;
    std::string tail;
  };
  for (const Case& c : {Case{"hello", "hello\n"}, Case{"done\n", "done\n"}, Case{"", "\n"},
                        Case{"\nComparing... \n\tkey", "\nComparing... \n\tkey\n"}}) {
    Pipe pipe;
    base::Logger logger(pipe.writer());
    logger.print(c.message);
    std::string out = pipe.drain();
    ASSERT_EQ(out.size(), 20 + c.tail.size()) << out;
    EXPECT_TRUE(std::regex_match(out.substr(0, 20), kPrefix)) << out;
    EXPECT_EQ(out.substr(20), c.tail);
  }
}

TEST(Logger, SetOutputSwitchesDescriptor) {
  Pipe first, second;
  base::Logger logger(first.writer());
  logger.print("one");
  logger.setOutput(second.writer());
  EXPECT_EQ(logger.output(), second.writer());
  logger.print("two");
  EXPECT_EQ(first.drain().substr(20), "one\n");
  EXPECT_EQ(second.drain().substr(20), "two\n");
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  Pipe pipe;
  base::Logger logger(pipe.writer());
  constexpr int kThreads = 8, kLines = 50;
  // Entries within a pipe's atomic write size and multi-line ones beyond it, mixed.
  const std::array<std::string, 2> bodies = {std::string(100, 's'),
                                             std::string(6000, 'x') + "\n" + std::string(10, 'y')};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.print(std::to_string(t) + ":" + std::to_string(i % 2) + bodies[i % 2]);
      });
    std::string out;
    // The pipe must be read while writers run, or they block on a full pipe.
    std::jthread reader([&] { out = pipe.readToEnd(); });
    threads.clear();
    pipe.closeWriter();
    reader.join();
    std::size_t entries = 0;
    for (std::size_t pos = 0; pos < out.size(); ++entries) {
      ASSERT_TRUE(std::regex_match(out.substr(pos, 20), kPrefix)) << "at " << pos;
      std::size_t colon = out.find(':', pos + 20);
      ASSERT_NE(colon, std::string::npos);
      ASSERT_LT(colon + 1, out.size());
      const std::string& body = bodies[out[colon + 1] == '1' ? 1 : 0];
      ASSERT_EQ(out.compare(colon + 2, body.size() + 1, body + "\n"), 0) << "entry " << entries;
      pos = colon + 2 + body.size() + 1;
    }
    EXPECT_EQ(entries, static_cast<std::size_t>(kThreads * kLines));
  }
}

TEST(Logger, ProcessLoggerStartsOnStandardError) {
  EXPECT_EQ(&base::processLogger(), &base::processLogger());
  EXPECT_EQ(base::processLogger().output(), 2);
}

}  // namespace
