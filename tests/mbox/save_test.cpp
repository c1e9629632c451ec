/*
 * Checks how a submitted form becomes an entry in an mbox file, by saving through the mailbox or
 * its writer and then reading the file back by path. The first tests give each case a fresh file
 * and compare exact text: dates, addresses, subject, display name and body quoting. Later ones let
 * threads and forked processes append to one file, each entry carrying an id at both ends, and
 * parse the result strictly, so that a lost, torn or mixed entry shows. The last tests rename the
 * file under an open writer and hold its lock from another process.
 */
#include "mbox/save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-12-01 08:05:03 UTC, a Tuesday.
const system_clock::time_point kFirstOfDecember = sys_days{year{2026} / 12 / 1} + 8h + 5min + 3s;

// A process time zone for the life of the object.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // getenv returns a pointer into the environment, which the setenv below may invalidate, so the
    // old value is copied into a string first.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Removes TZ again if it was not set before. Setting it to an empty string would not be the
  // same, since an empty TZ selects UTC while a missing one selects the system's zone. The closing
  // tzset makes the C library take up the restored value.
  ~ZoneScope() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// A mailbox on a fresh file, with a known destination.
class SaveTest : public testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. A parameterised test's name holds a
  // slash, as in FormatsBothStampsFromOneInstant/0, so the path can be two levels deep and needs
  // create_directories. If the open fails, the assertion ends SetUp and the test body does not
  // run.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("tarvo-save-" + std::to_string(::getpid()) + "-" + info->name());
    fs::create_directories(dir_);
    path_ = dir_ / "tarvo.mbox";
    base::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    mailbox_.emplace(std::move(fd), path_.string(), "owner@example.org");
  }
  // The mailbox goes first, so that its descriptor is closed before the directory is deleted.
  // Resetting is harmless if SetUp failed before filling the optional.
  void TearDown() override {
    mailbox_.reset();
    fs::remove_all(dir_);
  }

  mbox::Mailbox& mailbox() { return *mailbox_; }

  // Reads through a stream of its own, so the mailbox's descriptor and offset are not touched. For
  // an empty file the insertion copies nothing and sets only the stream's fail bit, and the result
  // is an empty string.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static mbox::Form form(std::string email, std::string subject = "Hello", std::string message = "message: hi\n") {
    return mbox::Form{
        .Name = "", .Email = std::move(email), .Subject = std::move(subject), .Message = std::move(message)};
  }

  fs::path dir_;
  fs::path path_;
  std::optional<mbox::Mailbox> mailbox_;
};

TEST_F(SaveTest, WritesTheWholeEntry) {
  // POSIX zone strings count westward, so XYZ-1 is one hour ahead of UTC: 08:05:03 UTC is written
  // as 09:05:03 +0100.
  ZoneScope zone("XYZ-1");
  mbox::Form f = form("visitor@example.org");
  ASSERT_TRUE(mailbox().SaveAt(f, kFirstOfDecember));
  // The separator pads a one-digit day with a space ("Dec  1") while the headers do not ("1 Dec").
  // The message's own line feed ends its last line, and three empty lines follow it.
  EXPECT_EQ(contents(),
            "From visitor@example.org Tue Dec  1 09:05:03 2026\n"
            "Return-path: <visitor@example.org>\n"
            "Envelope-to: owner@example.org\n"
            "Delivery-date: Tue, 1 Dec 2026 09:05:03 +0100\n"
            "To: owner@example.org\n"
            "Subject: Hello\n"
            "From: visitor@example.org\n"
            "Date: Tue, 1 Dec 2026 09:05:03 +0100\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: 8bit\n"
            "\n"
            "message: hi\n"
            "\n\n\n");
}

// One instant and the zone to show it in. fromLine is the whole first line without its line feed;
// dateLine is the value that both date headers must share.
struct TimeCase {
  const char* zone;
  system_clock::time_point instant;
  const char* fromLine;
  const char* dateLine;
};

class SaveTimeTest : public SaveTest, public testing::WithParamInterface<TimeCase> {};

TEST_P(SaveTimeTest, FormatsBothStampsFromOneInstant) {
  ZoneScope zone(GetParam().zone);
  mbox::Form f = form("a@b.c");
  ASSERT_TRUE(mailbox().SaveAt(f, GetParam().instant));
  const std::string text = contents();
  EXPECT_EQ(text.substr(0, text.find('\n')), GetParam().fromLine);
  // The leading line feed ties each search to the start of a line, and the trailing one makes sure
  // nothing follows the offset.
  EXPECT_NE(text.find(std::string("\nDelivery-date: ") + GetParam().dateLine + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\nDate: ") + GetParam().dateLine + "\n"), std::string::npos) << text;
}

// The ABC+5:30 case moves every part of the date: 02:00 UTC on 1 January 2027 less five and a half
// hours is 20:30 on 31 December 2026, a Thursday. It also checks a negative offset with minutes,
// -0530.
INSTANTIATE_TEST_SUITE_P(
    Zones, SaveTimeTest,
    testing::Values(TimeCase{"UTC0", sys_days{year{2026} / 12 / 20} + 9h + 5min + 3s,
                             "From a@b.c Sun Dec 20 09:05:03 2026", "Sun, 20 Dec 2026 09:05:03 +0000"},
                    TimeCase{"XYZ-1", kFirstOfDecember, "From a@b.c Tue Dec  1 09:05:03 2026",
                             "Tue, 1 Dec 2026 09:05:03 +0100"},
                    TimeCase{"ABC+5:30", sys_days{year{2027} / 1 / 1} + 2h, "From a@b.c Thu Dec 31 20:30:00 2026",
                             "Thu, 31 Dec 2026 20:30:00 -0530"},
                    TimeCase{"UTC0", sys_days{year{2027} / 1 / 4} + 16h + 24min + 45s,
                             "From a@b.c Mon Jan  4 16:24:45 2027", "Mon, 4 Jan 2027 16:24:45 +0000"}));

// Mail readers find entries by the separator's date in the form C's asctime gives it.
TEST_F(SaveTest, SeparatorDateIsAsctimes) {
  ZoneScope zone("UTC0");
  // The 31 days of March 2027 cover all seven weekdays and both one-digit and two-digit days,
  // where the padding differs.
  for (int day = 1; day <= 31; ++day) {
    const system_clock::time_point instant = sys_days{year{2027} / 3 / day} + 7h + 8min + 9s;
    mbox::Form f = form("a@b.c");
    ASSERT_TRUE(mailbox().SaveAt(f, instant));
    const time_t seconds = system_clock::to_time_t(instant);
    struct tm t {};
    char written[32];
    ASSERT_NE(asctime_r(gmtime_r(&seconds, &t), written), nullptr);
    const std::string text = contents();
    const auto last = text.rfind("From a@b.c ");
    EXPECT_EQ(text.substr(last, text.find('\n', last) + 1 - last), std::string("From a@b.c ") + written) << day;
  }
}

TEST_F(SaveTest, NormalisesTheAddressIntoTheRecord) {
  mbox::Form f = form("  Visitor@Example.ORG.. ");
  ASSERT_TRUE(mailbox().Save(f));
  // Save rewrites the caller's form: outer spaces and trailing dots go and letters become lower
  // case. The record must carry the same address as the form afterwards.
  EXPECT_EQ(f.Email, "visitor@example.org");
  const std::string text = contents();
  EXPECT_TRUE(text.starts_with("From visitor@example.org ")) << text;
  EXPECT_NE(text.find("\nReturn-path: <visitor@example.org>\n"), std::string::npos);
  EXPECT_NE(text.find("\nFrom: visitor@example.org\n"), std::string::npos);
}

TEST_F(SaveTest, RejectedAddressesWriteNothing) {
  // The list covers missing parts (no @, no dot after it), inner white space, control characters
  // and line breaks. A line break let through would begin a header or an entry of its own.
  for (const char* email : {"", "@", " ", "a@nodot", "no.at.sign", "a b@c.d", "a@b.c\r\nBcc: x@y.z", "a\t@b.c",
                            "a@b\x7f.c", "a@b.c\nFrom x", "a\u00a0b@c.d", "a@b.c\u2028x"}) {
    mbox::Form f = form(email);
    const auto saved = mailbox().Save(f);
    ASSERT_FALSE(saved) << email;
    EXPECT_EQ(saved.error().message, "Blank email address.");
    // A refused form keeps its address exactly as it was given, without trimming or lower case.
    EXPECT_EQ(f.Email, email);
  }
  EXPECT_EQ(contents(), "");
}

struct SeparatorCase {
  const char* email;
  const char* separator;  // the address in the "From " line
  const char* header;     // the address in the header lines
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SeparatorCase. It prints the separator form, which is plain ASCII, for a readable test
// parameter.
void PrintTo(const SeparatorCase& c, std::ostream* os) { *os << c.separator; }

class SaveSeparatorTest : public SaveTest, public testing::WithParamInterface<SeparatorCase> {};

// Readers take the separator line for ASCII; the headers keep the address as the visitor wrote it.
TEST_P(SaveSeparatorTest, SeparatorLineIsPrintableAscii) {
  mbox::Form f = form(GetParam().email);
  ASSERT_TRUE(mailbox().Save(f));
  const std::string text = contents();
  EXPECT_TRUE(text.starts_with(std::string("From ") + GetParam().separator + " ")) << text;
  EXPECT_NE(text.find(std::string("\nReturn-path: <") + GetParam().header + ">\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\nFrom: ") + GetParam().header + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SaveSeparatorTest,
    testing::Values(SeparatorCase{"o'brien+tag~x@example.org", "o'brien+tag~x@example.org",
                                  "o'brien+tag~x@example.org"},
                    SeparatorCase{"\u00dcn\u00ef@Example.org", "??n??@example.org", "\u00fcn\u00ef@example.org"},
                    SeparatorCase{"\u7528@\u4f8b.\u4e2d\u56fd", "???@???.??????", "\u7528@\u4f8b.\u4e2d\u56fd"},
                    SeparatorCase{"a\x80@b.c", "a???@b.c", "a\uFFFD@b.c"}));

// The submission's check and Save's agree on every address, whatever its characters.
TEST_F(SaveTest, PlausibleAddressIsWhatSaveAccepts) {
  struct Case {
    const char* email;
    bool plausible;
  };
  // The same character can be fine outside and wrong inside: U+2028 at the end is trimmed away,
  // but between letters it makes the address implausible. U+0080 to U+009F count as control
  // characters although they lie outside ASCII.
  const Case cases[] = {
      {"a@b.c", true},
      {" \u00a0a@b.c\u2028\u3000", true},  // outer white space is trimmed
      {"\u00e9l\u00e8ve@\u00e9cole.fr", true},
      {"a@b.c\xff", true},  // stray bytes are no characters, so neither space nor control
      {"a\u2028b@c.d", false},
      {"a@b\u2029.c", false},
      {"a\u0085@b.c", false},
      {"a@b.c\u0085x", false},
      {"a\u0080@b.c", false},
      {"a\u009f@b.c", false},
      {"a\u1680@b.c", false},
      {"a\u200a@b.c", false},
      {"a\u3000@b.c", false},
      {"a\x01@b.c", false},
      {"a@b.c\nBcc: x@y.z", false},
      {"a@nodot", false},
      {"@", false},
  };
  for (const auto& [email, plausible] : cases) {
    EXPECT_EQ(mbox::plausibleAddress(email), plausible) << email;
    // Each case needs a new form, because a successful Save changes the address in it.
    mbox::Form f = form(email);
    const auto saved = mailbox().Save(f);
    EXPECT_EQ(saved.has_value(), plausible) << email;
    // The error is read only when the save failed; a success is compared as an empty text.
    EXPECT_EQ(saved ? "" : saved.error().message, plausible ? "" : "Blank email address.") << email;
  }
}

TEST_F(SaveTest, TrimsUnicodeWhiteSpace) {
  mbox::Form f = form("\u00a0\u3000A@B.C.\u2003\n");
  ASSERT_TRUE(mailbox().Save(f));
  EXPECT_EQ(f.Email, "a@b.c");
}

TEST_F(SaveTest, EmptyMessageGivesFourLineFeeds) {
  mbox::Form f = form("a@b.c", "s", "");
  ASSERT_TRUE(mailbox().Save(f));
  const std::string text = contents();
  const auto lastHeader = text.find("\nContent-Transfer-Encoding: ");
  ASSERT_NE(lastHeader, std::string::npos);
  const auto lineEnd = text.find('\n', lastHeader + 1);
  // Of the four line feeds, the first is the empty line that ends the headers and the other three
  // are the empty lines that close an entry. The empty message adds none.
  EXPECT_EQ(text.substr(lineEnd + 1), "\n\n\n\n");
}

TEST_F(SaveTest, MessageEndingInLineFeedIsFollowedByThreeEmptyLines) {
  mbox::Form f = form("a@b.c", "s", "line\n");
  ASSERT_TRUE(mailbox().Save(f));
  EXPECT_TRUE(contents().ends_with("\n\nline\n\n\n\n"));
}

TEST_F(SaveTest, ControlCharactersInSubjectBecomeSpaces) {
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // the e of "end" would be read as part of it.
  mbox::Form f = form("a@b.c",
                      "Hi\r\nBcc: victim@x.y\tand\x01\x7f"
                      "end");
  ASSERT_TRUE(mailbox().Save(f));
  // Each control character gives one space: two for the CR and LF, one for the tab, two for \x01
  // and \x7f. The subject thus stays on one line, with From: directly after it.
  EXPECT_NE(contents().find("\nSubject: Hi  Bcc: victim@x.y and  end\nFrom: a@b.c\n"), std::string::npos) << contents();
}

// The display name goes into From: only, quoted; the separator and Return-path keep the address.
TEST_F(SaveTest, DisplayNameIsQuotedInFromOnly) {
  struct Case {
    const char* name;
    const char* from;
  };
  // Inside the quotes only the quotation mark and the backslash get a backslash before them;
  // commas and angle brackets stand as they are. Line breaks, U+2028 and control characters become
  // one space each, and those at the end are kept.
  const Case cases[] = {
      {"Visitor \u0412\u0430\u0441\u044f", "\"Visitor \u0412\u0430\u0441\u044f\" <v@example.org>"},
      {"Ann \"Q\" O\\Lee, Jr. <x@y.z>", "\"Ann \\\"Q\\\" O\\\\Lee, Jr. <x@y.z>\" <v@example.org>"},
      {"Eve\r\nBcc: x@y.z\u2028\x01", "\"Eve  Bcc: x@y.z  \" <v@example.org>"},
  };
  for (const Case& c : cases) {
    mbox::Form f = form("V@Example.org");
    f.Name = c.name;
    ASSERT_TRUE(mailbox().Save(f));
    const std::string text = contents();
    // Entries pile up in one file across the cases, so the checks are confined to the text from
    // the last separator on.
    const auto start = text.rfind("From v@example.org ");
    ASSERT_NE(start, std::string::npos) << text;
    const std::string entry = text.substr(start);
    EXPECT_NE(entry.find("\nReturn-path: <v@example.org>\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find(std::string("\nFrom: ") + c.from + "\nDate: "), std::string::npos) << entry;
    EXPECT_EQ(entry.find("\nBcc:"), std::string::npos) << entry;
  }
}

TEST_F(SaveTest, BodyLinesThatWouldStartAnEntryAreQuoted) {
  // A line gains one ">" when it consists of any number of ">" followed by "From " with its space.
  // Already quoted lines gain one too, so a reader can restore the text by taking one away. "From"
  // with nothing after it and "not From" stay as they are.
  mbox::Form f = form("a@b.c", "s", "From me\n>From you\n>>From them\nnot From\nFrom\n");
  ASSERT_TRUE(mailbox().Save(f));
  EXPECT_NE(contents().find("\n\n>From me\n>>From you\n>>>From them\nnot From\nFrom\n\n\n\n"), std::string::npos)
      << contents();
}

// Splits an mbox file the way a reader does: an entry starts at a line beginning "From ".
std::vector<std::string> splitEntries(const std::string& text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    // A last line without a line feed ends at the end of the text, which also ends the loop.
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    // The first line opens the first entry and closes none, hence the test for zero. For "From
    // a\nx\nFrom b\n" the match at offset 9 pushes the first nine bytes, and the rest is pushed
    // after the loop.
    if (at != 0 && text.compare(at, 5, "From ") == 0) {
      entries.push_back(text.substr(start, at - start));
      start = at;
    }
    at = next;
  }
  if (start < text.size()) entries.push_back(text.substr(start));
  return entries;
}

TEST_F(SaveTest, ConcurrentSavesGiveWholeEntries) {
  constexpr int kThreads = 16;
  constexpr int kEach = 500;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The second body line looks like a separator. Were it not quoted, splitEntries would cut
        // each entry in two and the count would be 16000 instead of 8000.
        mbox::Form f = form("sender" + id + "@example.org", "subject " + id, "message: " + id + "\nFrom the body\n");
        // A failed assertion here leaves only this thread's lambda; the failure is still recorded
        // and the other threads go on.
        ASSERT_TRUE(mailbox().Save(f));
      }
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the file is read.
  threads.clear();

  const std::vector<std::string> entries = splitEntries(contents());
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const std::string& entry : entries) {
    const auto at = entry.find('@');
    const std::string id = entry.substr(11, at - 11);
    ASSERT_TRUE(entry.starts_with("From sender" + id + "@example.org ")) << entry;
    ASSERT_NE(entry.find("\nSubject: subject " + id + "\nFrom: sender" + id + "@example.org\nDate: "),
              std::string::npos)
        << entry;
    ASSERT_TRUE(entry.ends_with("\n\nmessage: " + id + "\n>From the body\n\n\n\n")) << entry;
    seen.insert(id);
  }
  // The ids are distinct by construction, so equal sizes mean that no entry was written twice;
  // with the count above, none is lost either.
  EXPECT_EQ(seen.size(), entries.size());
}

TEST(EntryWriter, AddsALineFeedOnlyWhenMissing) {
  const fs::path path = fs::temp_directory_path() / ("tarvo-linewriter-" + std::to_string(::getpid()));
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  mbox::EntryWriter writer(std::move(fd), path.string());
  ASSERT_TRUE(writer.write("one"));
  ASSERT_TRUE(writer.write("two\n"));
  // An empty text has no line feed at its end either, so it gets one and leaves an empty line.
  ASSERT_TRUE(writer.write(""));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "one\ntwo\n\n");
  fs::remove(path);
}

TEST(EntryWriter, WriteErrorsAreReported) {
  // Linux fails every write to /dev/full with ENOSPC, which gives a full disk without filling one.
  // The message must name the operation, the path and the system's reason.
  base::UniqueFd fd(::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  mbox::Mailbox mailbox(std::move(fd), "/dev/full");
  mbox::Form f{.Name = "", .Email = "a@b.c", .Subject = "s", .Message = "m"};
  const auto saved = mailbox.Save(f);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "write /dev/full: no space left on device");
}

TEST(EntryWriter, NullDeviceNeedsNoSync) {
  base::UniqueFd fd(::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  mbox::EntryWriter writer(std::move(fd), "/dev/null");
  // fsync on this device fails with EINVAL because there is nothing to sync; the write must count
  // as done all the same.
  EXPECT_TRUE(writer.write("x"));
}

// ---- several processes on one mailbox --------------------------------------

// One entry of a writer's series: its name and number open and close it, so that
// a torn or glued entry cannot pass for a whole one.
std::string seriesEntry(const std::string& writer, int number, std::size_t padding) {
  // For example, writer "a", number 2 and padding 3 give "From a-2\nxxx\nend a-2\n". The text ends
  // in a line feed, so EntryWriter adds nothing and wholeEntries can compare it byte for byte.
  const std::string name = writer + "-" + std::to_string(number);
  return "From " + name + "\n" + std::string(padding, 'x') + "\nend " + name + "\n";
}

// Runs body in a child process with its own descriptor on path; the child's exit
// status is the number of writes that failed.
pid_t spawnWriter(const fs::path& path, const std::function<int(mbox::EntryWriter&)>& body) {
  // The child never returns to the test: it leaves by _exit, which skips exit handlers and
  // buffered output inherited from the parent.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  // An exit status holds eight bits, so 255 stands for a child that could not start its work. The
  // series must stay shorter than that for a count of failures to be unambiguous; the longest here
  // is 200.
  if (!fd) ::_exit(255);
  mbox::EntryWriter writer(std::move(fd), path.string());
  ::_exit(body(writer));
}

// Waits for the child to end. A child killed by a signal gives -1, which no count of failures can
// equal.
int failuresOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Goes on after a failure, and the failed number is not used again. Since wholeEntries expects
// numbers without gaps, a failure passes there only at the end of a series.
int writeSeries(mbox::EntryWriter& writer, const std::string& name, int count, std::size_t padding) {
  int failed = 0;
  for (int i = 0; i < count; ++i)
    if (!writer.write(seriesEntry(name, i, padding))) ++failed;
  return failed;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many entries of each writer the file holds, in order, when it holds nothing but
// whole entries of the given padding per writer; otherwise a test failure.
std::map<std::string, int> wholeEntries(const std::string& text, const std::map<std::string, std::size_t>& padding) {
  // The next number expected of each writer, which is also the count of its entries seen so far. A
  // new name starts at 0 through operator[].
  std::map<std::string, int> next;
  std::size_t at = 0;
  while (at < text.size()) {
    // The name runs up to the first dash, so a writer's name must not contain one.
    const auto dash = text.find('-', at);
    // The function returns a value, so the fatal ASSERT macros cannot be used; each EXPECT is
    // followed by a return on the same condition. Going on would only misread the rest.
    EXPECT_EQ(text.compare(at, 5, "From "), 0) << "at " << at;
    if (dash == std::string::npos || text.compare(at, 5, "From ") != 0) return next;
    const std::string name = text.substr(at + 5, dash - at - 5);
    const auto known = padding.find(name);
    EXPECT_NE(known, padding.end()) << "at " << at;
    if (known == padding.end()) return next;
    const std::string expected = seriesEntry(name, next[name], known->second);
    EXPECT_EQ(text.compare(at, expected.size(), expected), 0) << "at " << at;
    if (text.compare(at, expected.size(), expected) != 0) return next;
    ++next[name];
    at += expected.size();
  }
  return next;
}

class SharedMailbox : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("tarvo-shared-" + std::to_string(::getpid()) + "-" + info->name() + ".mbox");
    // The temporary descriptor closes at once. This only creates an empty file, which each writer
    // then opens for itself.
    ASSERT_TRUE(base::UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(SharedMailbox, ProcessesAppendingAtOnceLeaveWholeEntries) {
  // Entries larger than a pipe buffer or a page, so a writer's bytes could land in pieces.
  const std::map<std::string, std::size_t> padding{{"a", 70000}, {"b", 5000}, {"c", 100}};
  std::vector<pid_t> writers;
  for (const auto& [name, size] : padding)
    writers.push_back(
        spawnWriter(path_, [name, size](mbox::EntryWriter& w) { return writeSeries(w, name, 150, size); }));
  // Waiting for the children is also what makes the file complete before it is read below.
  for (pid_t pid : writers) EXPECT_EQ(failuresOf(pid), 0);

  const auto counts = wholeEntries(readAll(path_), padding);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"a", 150}, {"b", 150}, {"c", 150}}));
}

TEST_F(SharedMailbox, ACutBackRemovesOnlyTheFailedEntry) {
  // The big writer may not grow the file past ten of its entries and half of one more,
  // so its eleventh entry is cut off after a part of it was written; meanwhile the small
  // writer's entries, all together less than that half, land wherever they fall.
  constexpr std::size_t kBig = 65536;
  constexpr std::size_t kSmall = 100;
  const std::string sample = seriesEntry("big", 10, kBig);
  // An entry with a two-digit number is 65560 bytes, so the limit is 655600 + 32780 = 688380. The
  // 200 small entries take at most 130 bytes each, 26000 together, so ten big entries fit wherever
  // the small ones land, and the eleventh does not.
  const rlim_t limit = 10 * sample.size() + sample.size() / 2;
  ASSERT_LT(200 * seriesEntry("small", 199, kSmall).size(), sample.size() / 2);
  // The limit is set in the child, so it binds the big writer alone. SIGXFSZ must be ignored
  // there, because by default it kills the process; ignored, the write returns an error that the
  // writer can handle.
  const pid_t big = spawnWriter(path_, [limit](mbox::EntryWriter& w) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
    return writeSeries(w, "big", 11, kBig);
  });
  const pid_t small = spawnWriter(path_, [](mbox::EntryWriter& w) { return writeSeries(w, "small", 200, kSmall); });

  EXPECT_EQ(failuresOf(big), 1);
  EXPECT_EQ(failuresOf(small), 0);
  // A remnant of the eleventh big entry, or a small entry damaged by the cut, would stop the parse
  // or change the counts.
  const auto counts = wholeEntries(readAll(path_), {{"big", kBig}, {"small", kSmall}});
  EXPECT_EQ(counts, (std::map<std::string, int>{{"big", 10}, {"small", 200}}));
}

// ---- rotation and the lock's wait --------------------------------------------

TEST_F(SharedMailbox, ARenamedFileIsFollowedByTheNextEntry) {
  base::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  mbox::EntryWriter writer(std::move(fd), path_.string());
  const fs::path first = path_.string() + ".1";
  const fs::path second = path_.string() + ".2";
  const fs::path third = path_.string() + ".3";
  ASSERT_TRUE(writer.write("one"));
  fs::rename(path_, first);
  // Nothing at the path: the writer makes the file, with the permissions of the one before.
  ASSERT_TRUE(writer.write("two"));
  // SetUp made the file with mode 0600, and the new file must have the same although the old one
  // is no longer at the path.
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // An owner's group given read access keeps it across the next rotation.
  fs::permissions(path_, fs::perms::group_read, fs::perm_options::add);
  fs::rename(path_, second);
  ASSERT_TRUE(writer.write("three"));
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::rename(path_, third);
  // A file put in its place, as logrotate's create does, takes the next entry.
  ASSERT_TRUE(base::UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)));
  ASSERT_TRUE(writer.write("four"));
  ASSERT_TRUE(writer.write("five"));
  // One line in each renamed file shows that the writer left its old descriptor before the next
  // entry, and did not go on appending to the renamed file.
  EXPECT_EQ(readAll(first), "one\n");
  EXPECT_EQ(readAll(second), "two\n");
  EXPECT_EQ(readAll(third), "three\n");
  EXPECT_EQ(readAll(path_), "four\nfive\n");
  // TearDown removes only the file at path_, so the renamed ones are deleted here.
  for (const auto& rotated : {first, second, third}) fs::remove(rotated);
}

TEST_F(SharedMailbox, ALockHeldTooLongFailsTheEntryAndALaterOneSucceeds) {
  // A child holds the whole file's lock until told to let go.
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The lock has to sit in another process, because fcntl record locks belong to a process and
    // do not conflict within it. The zeroed l_len means up to the end of the file, however far it
    // grows.
    const int fd = ::open(path_.c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    char byte = 0;
    // The byte goes out only once the lock is granted. The parent's read below waits for it, so
    // the writer surely meets a held lock.
    if (fd < 0 || ::fcntl(fd, F_SETLKW, &whole) != 0 || ::write(locked[1], "x", 1) != 1) ::_exit(1);
    ::_exit(::read(release[0], &byte, 1) == 1 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);

  base::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // A wait of 200ms keeps the test short. The steady clock then shows that the writer waited that
  // long before giving up.
  mbox::EntryWriter writer(std::move(fd), path_.string(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  const auto refused = writer.write("waited");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "lock " + path_.string() + ": not free within 200ms");

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  // The wait for the child's end comes before the next write, since the lock is released when the
  // child exits.
  EXPECT_EQ(failuresOf(holder), 0);
  EXPECT_TRUE(writer.write("written"));
  // The refused entry must leave no trace, so the file holds the later one alone.
  EXPECT_EQ(readAll(path_), "written\n");
  for (int end : {locked[0], locked[1], release[0], release[1]}) ::close(end);
}

}  // namespace
