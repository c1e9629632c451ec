/*
 * Checks a Logger that puts a date and time before each entry and writes it to a descriptor or a
 * file. print has its entry written when it returns, while queue leaves it to the thread begun by
 * startWriter. The tests read the output back, cut off the prefix and compare the messages,
 * because the rules at stake are order and completeness: entries never mix, and a printed one
 * follows those queued before it. The file tests rename the log underneath the logger and check
 * which file each line lands in.
 */
#include "base/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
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
    // Marks the end as closed, so that the destructor does not close the same number again after
    // drain(); it could belong to another descriptor by then.
    fds_[1] = -1;
  }
  // For output that is already complete and fits in the pipe: nothing reads while the logger
  // writes, so a larger amount would block the writer.
  std::string drain() {
    closeWriter();
    return readToEnd();
  }
  // Returns only when the write end is closed, so a thread running this needs closeWriter() called
  // from elsewhere.
  std::string readToEnd() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The prefix is 20 characters long: ten for the date, eight for the time and a space after each.
// The tests cut it off by that number.
const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Logger, PrefixesDateTimeAndAddsMissingLineFeed) {
  struct Case {
    std::string message;
    std::string tail;
  };
  // A line feed is added only where the message does not end in one, so "done\n" stays as it is
  // and an empty message becomes a lone "\n". Line feeds inside a message get no prefix of their
  // own.
  for (const Case& c : {Case{"hello", "hello\n"}, Case{"done\n", "done\n"}, Case{"", "\n"},
                        Case{"\nComparing... \n\tkey", "\nComparing... \n\tkey\n"}}) {
    Pipe pipe;
    base::Logger logger(pipe.writer());
    logger.print(c.message);
    std::string out = pipe.drain();
    // The size must hold before the cuts below, since substr throws when its start lies past the
    // end.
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
    // Clearing the vector joins the writers. Only then may the pipe be closed, which lets the
    // reader finish, and only after its join may this thread look at the collected text.
    threads.clear();
    pipe.closeWriter();
    reader.join();
    std::size_t entries = 0;
    for (std::size_t pos = 0; pos < out.size(); ++entries) {
      ASSERT_TRUE(std::regex_match(out.substr(pos, 20), kPrefix)) << "at " << pos;
      // The search starts behind the prefix, whose time has colons too. An entry reads "3:1" and
      // then its body, where the digit after the colon tells which of the two bodies must follow
      // in full.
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

// Splits at line feeds and expects a prefix on each line, so it suits only messages without line
// feeds of their own.
std::vector<std::string> messagesOf(const std::string& out) {
  std::vector<std::string> messages;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kPrefix)) << line;
    messages.push_back(line.substr(20));
  }
  return messages;
}

// What the pipe holds now, without waiting for more.
std::string readAvailable(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buffer[4096];
  // The write end is still open, so an empty pipe gives no end of file; being non-blocking, the
  // read fails instead and ends the loop.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(Logger, DurableEntryFollowsTheQueuedOnesBeforeItReturns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    base::Logger logger(fds[1]);
    logger.startWriter();
    logger.queue("visit 1");
    logger.queue("visit 2");
    logger.print("submission");
    // Nothing waits for the writer thread: all three are in the pipe already, in order.
    EXPECT_EQ(messagesOf(readAvailable(fds[0])), (std::vector<std::string>{"visit 1", "visit 2", "submission"}));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Logger, WriterWritesQueuedEntriesOnItsOwn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    base::Logger logger(fds[1]);
    logger.startWriter();
    logger.queue("a lone visit");
    pollfd readable{.fd = fds[0], .events = POLLIN, .revents = 0};
    // No print or stop follows the queued entry, so only the writer thread can make the pipe
    // readable. The wait ends after ten seconds.
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the queued entry was never written";
    EXPECT_EQ(messagesOf(readAvailable(fds[0])), std::vector<std::string>{"a lone visit"});
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A queue far smaller than what the threads write: they wait for room, and the
// stop in the middle of it all loses nothing and keeps each thread's order.
TEST(Logger, KeepsEveryEntryUnderManyThreadsAndAcrossAStop) {
  Pipe pipe;
  constexpr int kThreads = 8, kLines = 3000;
  std::string out;
  {
    base::Logger logger(pipe.writer(), base::LoggerLimits{.batchBytes = 256, .queueBytes = 1024});
    logger.startWriter();
    std::jthread reader([&] { out = pipe.readToEnd(); });
    {
      std::atomic<int> written{0};
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) {
            const std::string message = std::to_string(t) + " " + std::to_string(i);
            // Each thread prints 31 of its 3000 entries (0, 97, ... 2910) and queues the rest, so
            // both ways must keep one common order.
            if (i % 97 == 0)
              logger.print(message);
            else
              logger.queue(message);
            written.fetch_add(1);
          }
        });
      while (written.load() < kThreads * kLines / 2) std::this_thread::yield();
      // At this point at least 12000 of the 24000 entries are logged. The threads go on through
      // and after the stop, and what they log then must come out as well.
      logger.stop();
    }
    // The threads were joined at the end of the block above, so nobody writes to the closed end.
    // Without this the reader, joined at the end of this block, would wait forever.
    pipe.closeWriter();
  }
  std::map<int, int> next;
  std::size_t count = 0;
  for (const std::string& message : messagesOf(out)) {
    int thread = -1, line = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "%d %d", &thread, &line), 2) << message;
    // A thread's count starts at 0 in the map, and each of its lines must carry the next number,
    // so a lost, repeated or swapped entry fails here. The order between threads is left open.
    ASSERT_EQ(line, next[thread]++) << "thread " << thread;
    ++count;
  }
  // Entries missing at the end of a thread's run leave no gap in the numbers; only the total shows
  // them.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// Gives each test a new directory of its own, with path_ naming a log file in it that does not
// exist yet.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/logger-test-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so the pattern must be a writable array and
    // is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "tarvo.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that cannot be opened yields an empty list, which then shows up as a mismatch in the
  // comparison.
  static std::vector<std::string> messagesIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return messagesOf(text.str());
  }

  std::filesystem::path dir_;
  std::string path_;
};

// Lines queued before a rotation by rename end the old file; later ones start the new one.
TEST_F(LogFile, ReopensWhenThePathNamesAnotherFile) {
  struct Case {
    const char* name;
    bool signal;  // reopened at once, or found by the writer's own check
  };
  for (const Case& c : {Case{"signal", true}, Case{"check", false}}) {
    SCOPED_TRACE(c.name);
    const auto rotated = dir_ / (std::string("rotated-") + c.name);
    base::Logger logger;
    ASSERT_TRUE(logger.openFile(path_));
    logger.startWriter();
    logger.queue("before 1");
    logger.print("before 2");
    logger.queue("before 3");
    // An open descriptor follows the file through a rename. "before 3" may still be queued at this
    // moment, and must reach the old file even so.
    std::filesystem::rename(path_, rotated);
    if (c.signal) {
      logger.reopenFile();
    } else {
      // The path exists again once the logger has made a new file there; the wait gives up after
      // 1000 rounds of 10 ms.
      for (int i = 0; i < 1000 && !std::filesystem::exists(path_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling for the writer's check
      ASSERT_TRUE(std::filesystem::exists(path_)) << "never reopened";
    }
    logger.queue("after 1");
    logger.print("after 2");
    // Stopping writes out what is still queued, so both files are complete when they are read.
    logger.stop();
    EXPECT_EQ(messagesIn(rotated), (std::vector<std::string>{"before 1", "before 2", "before 3"}));
    EXPECT_EQ(messagesIn(path_), (std::vector<std::string>{"after 1", "after 2"}));
    // Frees the path, so that the second case starts without the lines of the first.
    std::filesystem::remove(path_);
  }
}

TEST_F(LogFile, AFailedReopenKeepsTheOldFileAndSaysSoOnce) {
  const auto sub = dir_ / "sub";
  std::filesystem::create_directory(sub);
  const std::string path = (sub / "tarvo.log").string();
  const auto kept = dir_ / "kept.log";
  base::Logger logger;
  ASSERT_TRUE(logger.openFile(path));
  logger.print("one");
  std::filesystem::rename(path, kept);
  // The directory can be removed only after the log has been moved out of it, as remove refuses
  // one that is not empty. With it gone, the path cannot be opened again.
  std::filesystem::remove(sub);
  logger.reopenFile();
  // The second failure in a row must add no line of its own, and "two" still goes to the old file,
  // which stays open under its new name.
  logger.reopenFile();
  logger.print("two");
  EXPECT_EQ(messagesIn(kept),
            (std::vector<std::string>{"one", "error reopening log file: open " + path + ": no such file or directory",
                                      "two"}));
}

TEST(Logger, OpenFileNamesTheFailure) {
  base::Logger logger;
  auto opened = logger.openFile("/nonexistent-dir/tarvo.log");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "open /nonexistent-dir/tarvo.log: no such file or directory");
}

TEST(Logger, ProcessLoggerStartsOnStandardError) {
  // Both calls must give the same object, so that a setting made through one holds for the whole
  // process.
  EXPECT_EQ(&base::processLogger(), &base::processLogger());
  EXPECT_EQ(base::processLogger().output(), 2);
}

}  // namespace
