/*
 * Runs the outbox queue on a real directory with a fake relay and a clock moved by hand. store()
 * puts a message into new/, and deliverDue() offers what is due to the relay. The outcome then
 * decides: the file is removed, renamed with a later try, or moved to failed/. Since the directory
 * holds the whole state, the tests can reopen it, share it between two queues, drop files into it
 * or kill a process half-way, and then look at what is left. Returned due times drive the clock
 * from one pass to the next.
 */
#include "outbox_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "outbox_test_support.hpp"

namespace {

using namespace std::chrono;
using delivery::Outcome;
using delivery::outbox::Clock;
using delivery::outbox::FileName;
using delivery::outbox::Queue;
using delivery::outbox::Schedule;
using outbox_test::FakeRelay;
using outbox_test::messageAbout;
using outbox_test::TempDir;

// A whole second, because file names carry no fractions and the due times are compared exactly.
const Clock::time_point kStart = sys_days{year{2027} / 1 / 4} + 18h;

// Goes round Queue::store(), for files that a crash or a person left. The stream is closed at the
// end of the statement, so the text is on file when the function returns.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The system stamps files with the real time, while the queue lives on the test's clock, so ages
// have to be set by hand. UTIME_OMIT leaves the access time as it is.
void setModified(const std::filesystem::path& path, Clock::time_point t) {
  const timespec times[2] = {{0, UTIME_OMIT}, {duration_cast<seconds>(t.time_since_epoch()).count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string fileText(const std::string& subject) {
  return *delivery::outbox::formatFile(messageAbout(subject),
                                       {.via = "smtp", .sender = "", .recipient = "o@example.org"});
}

// A queue on the test's directory, on a clock the test moves by hand.
class OutboxQueue : public testing::Test {
 protected:
  // new/ is read again only after rescanEvery: until then a pass returns the next message's due time.
  std::unique_ptr<Queue> open(Clock::duration rescanEvery = days(1)) {
    // The clock reads now_ through the fixture, so a change to now_ counts from the next call on,
    // and the queue must not outlive the test.
    auto queue = Queue::open(dir_.str(), Schedule{.firstRetry = 1min,
                                                  .longestRetry = 1h,
                                                  .giveUpAfter = days(5),
                                                  .rescanEvery = rescanEvery,
                                                  .clock = [this] { return now_; }});
    EXPECT_TRUE(queue) << queue.error().message;
    // A failed open is already recorded here; callers assert on the pointer before they use it.
    return queue ? std::move(*queue) : nullptr;
  }
  // Returns the file's name in new/. Before the first try that name is the bare id, which the
  // retry test relies on.
  std::string store(Queue& queue, const std::string& subject) {
    auto name = queue.store(fileText(subject));
    EXPECT_TRUE(name) << name.error().message;
    return name.value_or("");
  }
  // Makes one pass at now_ and returns when the queue wants the next one.
  Clock::time_point pass(Queue& queue, FakeRelay& relay) {
    return queue.deliverDue(relay, [] { return false; });
  }

  TempDir dir_;
  Clock::time_point now_ = kStart;
};

TEST_F(OutboxQueue, StoredMessagesAreSentAndRemoved) {
  auto queue = open();
  ASSERT_TRUE(queue);
  for (auto sub : {"tmp", "new", "failed"}) EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / sub)) << sub;
  const std::string name = store(*queue, "first");
  EXPECT_EQ(dir_.files("new"), std::vector<std::string>{name});
  // Messages hold visitors' text, so the file must be readable and writable by its owner and
  // nobody else.
  EXPECT_EQ((std::filesystem::status(dir_.path() / "new" / name).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(queue->stats().queued, 1u);
  EXPECT_EQ(queue->stats().oldestQueued, floor<seconds>(kStart));

  FakeRelay relay;
  pass(*queue, relay);
  EXPECT_EQ(relay.subjects(), std::vector<std::string>{"first"});
  EXPECT_EQ(relay.got()[0].body, "Hi there\n");
  EXPECT_TRUE(dir_.files("new").empty());
  EXPECT_TRUE(dir_.files("tmp").empty());
  EXPECT_EQ(queue->stats().queued, 0u);
  EXPECT_FALSE(queue->stats().oldestQueued);
}

TEST_F(OutboxQueue, FailedForNowIsTriedAgainTwiceAsLateUpToAnHour) {
  auto queue = open();
  ASSERT_TRUE(queue);
  const std::string id = store(*queue, "later");
  FakeRelay relay(Outcome::failedForNow);
  // The wait doubles from one minute; after 32 it would be 64 and is cut to the longest retry of
  // 60.
  const std::vector<minutes> waits{1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min, 60min};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const Clock::time_point next = pass(*queue, relay);
    ASSERT_EQ(relay.got().size(), i + 1);
    EXPECT_EQ(next, now_ + waits[i]);
    const std::string expected =
        FileName{.queued = {}, .id = id, .tries = static_cast<unsigned>(i + 1), .next = next}.text();
    EXPECT_EQ(dir_.files("new"), std::vector<std::string>{expected});
    // Not due a second early.
    now_ = next - 1s;
    // A pass that is too early must neither reach the relay nor shift the due time. The next round
    // then starts exactly at the due time, which shows that this moment already counts as due.
    EXPECT_EQ(pass(*queue, relay), next);
    EXPECT_EQ(relay.got().size(), i + 1);
    now_ = next;
  }
  relay.script({Outcome::delivered});
  pass(*queue, relay);
  EXPECT_EQ(relay.got().size(), waits.size() + 1);
  EXPECT_TRUE(dir_.files("new").empty());
  EXPECT_TRUE(dir_.files("failed").empty());
}

TEST_F(OutboxQueue, AfterFiveDaysOfFailuresTheMessageIsFailed) {
  auto queue = open();
  ASSERT_TRUE(queue);
  store(*queue, "never");
  FakeRelay relay(Outcome::failedForNow);
  Clock::time_point last{};
  // Jumps from one due time to the next until the message lands in failed/. The guard ends the
  // loop should that not happen.
  for (int guard = 0; guard < 1000 && dir_.files("failed").empty(); ++guard) {
    last = now_;
    now_ = pass(*queue, relay);
  }
  ASSERT_EQ(dir_.files("failed").size(), 1u);
  EXPECT_TRUE(dir_.files("new").empty());
  // 1 + 2 + … + 32 minutes, then hourly; the last try falls on the deadline itself.
  EXPECT_EQ(last, kStart + days(5));
  // The first try is at 0, and six more follow at minutes 1, 3, 7, 15, 31 and 63. Five days are
  // 7200 minutes, so (7200 - 63) / 60 gives 118 hourly tries, the last at minute 7143. The next
  // would fall behind the deadline and is moved onto it, at 7200. Together that is 6 + 118 + 1 + 1
  // = 126.
  const std::size_t tries = 6 + (120 * 60 - 63) / 60 + 1 + 1;
  EXPECT_EQ(relay.got().size(), tries);
  // The final failure moves the file without counting itself in the name, which therefore says
  // 125.
  EXPECT_EQ(FileName::parse(dir_.files("failed")[0])->tries, tries - 1);
  EXPECT_EQ(queue->stats().failed, 1u);
  EXPECT_EQ(queue->stats().queued, 0u);
}

TEST_F(OutboxQueue, FailedForGoodIsFailedAtOnce) {
  auto queue = open();
  ASSERT_TRUE(queue);
  store(*queue, "refused");
  store(*queue, "fine");
  FakeRelay relay;
  // Outcomes are used in the order of the deliveries, so the refused message is the first in
  // subjects(), whichever of the two that was.
  relay.script({Outcome::failedForGood, Outcome::delivered});
  pass(*queue, relay);
  EXPECT_EQ(relay.got().size(), 2u);
  EXPECT_EQ(dir_.files("failed").size(), 1u);
  EXPECT_TRUE(dir_.files("new").empty());
  ASSERT_EQ(relay.subjects().size(), 2u);
  // Whichever went first, the refused one is kept whole for a person.
  std::string kept;
  // Reads up to a NUL, which the text doesn't contain, and so gets the whole file in one call.
  std::getline(std::ifstream(dir_.path() / "failed" / dir_.files("failed")[0]), kept, '\0');
  EXPECT_EQ(kept, fileText(relay.subjects()[0]));
}

TEST_F(OutboxQueue, ARestartSendsWhatWasQueuedAndClearsWhatACrashLeft) {
  {
    // The block ends the first queue before the second opens, so nothing but the directory passes
    // between them.
    auto first = open();
    ASSERT_TRUE(first);
    store(*first, "tried once");
    FakeRelay down(Outcome::failedForNow);
    pass(*first, down);
    store(*first, "never tried");
  }
  // A writer that died half-way, one still writing (it holds the lock), one just begun.
  const auto tmp = dir_.path() / "tmp";
  writeFile(tmp / "stale", "half");
  setModified(tmp / "stale", kStart - 2min);
  writeFile(tmp / "writing", "half");
  setModified(tmp / "writing", kStart - 2min);
  // An flock lock belongs to the open file, not to the process, so it also holds off the queue's
  // own open in this same process. The descriptor has to stay alive until the second queue has
  // opened.
  base::UniqueFd writer(::open((tmp / "writing").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  writeFile(tmp / "young", "half");
  setModified(tmp / "young", kStart + 30s);

  // One minute on, the message tried once is due again. In tmp/, "stale" is now three minutes old
  // and goes, while "young" is 30 seconds old and stays.
  now_ += 1min;
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(dir_.files("tmp"), (std::vector<std::string>{"writing", "young"}));
  FakeRelay relay;
  pass(*second, relay);
  auto subjects = relay.subjects();
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"never tried", "tried once"}));
  EXPECT_TRUE(dir_.files("new").empty());
}

TEST_F(OutboxQueue, ACrashAfterTheRelayTookAMessageSendsItAgainNeverNone) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    store(*first, "taken");
    // The process dies the moment the relay has the message, before its file is removed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakeRelay dying;
      // _exit() ends the child inside the delivery, without destructors or the fixture's cleanup,
      // which would remove the directory the parent still needs. Status 0 proves that the relay
      // was reached; the child ends with 1 if the pass returns.
      dying.onDeliver = [](const delivery::Message&) { ::_exit(0); };
      pass(*first, dying);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The file remains, so the message goes out a second time: a duplicate is accepted, a loss is
  // not.
  EXPECT_EQ(dir_.files("new").size(), 1u);
  auto restarted = open();
  ASSERT_TRUE(restarted);
  FakeRelay relay;
  pass(*restarted, relay);
  EXPECT_EQ(relay.subjects(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(dir_.files("new").empty());
}

TEST_F(OutboxQueue, TwoProcessesOnOneDirectorySendEachMessageOnce) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  for (auto s : {"a", "b", "c", "d"}) store(*first, s);
  // The other sends while this one holds its first message: it must leave that one alone.
  FakeRelay relaySecond;
  FakeRelay relayFirst;
  bool nested = false;
  // Runs the second queue's whole pass inside the first one's first delivery, which makes the
  // overlap certain without threads. The flag keeps later deliveries from starting another.
  relayFirst.onDeliver = [&](const delivery::Message&) {
    if (nested) return;
    nested = true;
    pass(*second, relaySecond);
  };
  pass(*first, relayFirst);
  // The first sends just the message it held; the other three had been sent by the time it went
  // on.
  EXPECT_EQ(relayFirst.got().size(), 1u);
  EXPECT_EQ(relaySecond.got().size(), 3u);
  std::vector<std::string> all = relayFirst.subjects();
  for (const auto& s : relaySecond.subjects()) all.push_back(s);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(dir_.files("new").empty());
}

TEST_F(OutboxQueue, FilesAPersonPutsInNewAreSentOrSetAside) {
  auto queue = open(1min);
  ASSERT_TRUE(queue);
  FakeRelay idle;
  // Uses up the first reading of new/, so the files written below can be found by a rescan alone.
  pass(*queue, idle);
  // One moved back from failed/ under its old name, one under a name of the person's, one not a message.
  writeFile(dir_.path() / "new" / "20270101T000000Z.00112233445566ff,tries=40,next=20270102T000000Z",
            fileText("moved back"));
  writeFile(dir_.path() / "new" / "retry.eml", fileText("by hand"));
  // A valid queue name with a body that doesn't parse, so it is the content that sends it to
  // failed/, under the same name.
  const std::string junk = "20270104T175959Z.0123456789abcdef";
  writeFile(dir_.path() / "new" / junk, "not a message");
  // One still being copied in, by the look of its time: left for a later pass.
  writeFile(dir_.path() / "new" / "copying.eml", fileText("half"));
  setModified(dir_.path() / "new" / "retry.eml", kStart);
  setModified(dir_.path() / "new" / "copying.eml", kStart + 55s);
  // Makes the rescan due. "retry.eml" is then 60 seconds old and is taken, "copying.eml" just 5
  // and left alone.
  now_ += 1min;
  FakeRelay relay;
  pass(*queue, relay);
  auto subjects = relay.subjects();
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"by hand", "moved back"}));
  EXPECT_EQ(dir_.files("new"), std::vector<std::string>{"copying.eml"});
  EXPECT_EQ(dir_.files("failed"), std::vector<std::string>{junk});
}

TEST_F(OutboxQueue, AFullDiskIsAFailureThatLeavesNothingBehind) {
  auto queue = open();
  ASSERT_TRUE(queue);
  // In a child, so that the file-size limit stays there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The body of 10000 bytes can't fit into 4096. With SIGXFSZ ignored, the write fails with an
    // error instead of the signal ending the child.
    const rlimit size{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(2);
    auto message = messageAbout("big");
    message.body.assign(10000, 'x');
    auto name = queue->store(
        *delivery::outbox::formatFile(message, {.via = "smtp", .sender = "", .recipient = "o@example.org"}));
    // The error must name the file in tmp/, which shows that the message had not reached new/. The
    // exit status carries the answer to the parent, since a failed expectation in the child would
    // not be seen there.
    const bool named = !name && name.error().message.starts_with("write " + dir_.str() + "/tmp/") &&
                       name.error().message.ends_with(": file too large");
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child ends through _exit(), so it is store() itself that has to remove the half-written
  // file.
  EXPECT_TRUE(dir_.files("tmp").empty());
  EXPECT_TRUE(dir_.files("new").empty());
}

TEST(OutboxQueueOpen, DirectoriesThatCannotHoldTheOutboxAreRefused) {
  TempDir dir;
  writeFile(dir.path() / "file", "x");
  std::filesystem::create_directories(dir.path() / "newfile");
  // A plain file stands where the queue needs its directory new/.
  writeFile(dir.path() / "newfile" / "new", "x");
  const Schedule schedule{
      .firstRetry = 1min, .longestRetry = 1h, .giveUpAfter = days(5), .rescanEvery = 1min, .clock = [] {
        return kStart;
      }};
  // Opening makes the subdirectories but not the outbox itself, so a mistyped path is reported
  // instead of becoming a new, empty outbox. The errors name the path that failed, down to the
  // subdirectory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.str() + "/missing", "open " + dir.str() + "/missing: no such file or directory"},
      {dir.str() + "/file", dir.str() + "/file is not a directory"},
      {dir.str() + "/newfile", "open " + dir.str() + "/newfile/new: not a directory"},
  };
  for (const auto& [path, error] : cases) {
    auto queue = Queue::open(path, schedule);
    ASSERT_FALSE(queue) << path;
    EXPECT_EQ(queue.error().message, error);
  }
}

}  // namespace
