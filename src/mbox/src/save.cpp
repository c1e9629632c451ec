#include "mbox/save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/date.hpp"
#include "base/duration.hpp"
#include "base/logger.hpp"
#include "base/system_error.hpp"

#include "base/utf8.hpp"
#include "text.hpp"

namespace mbox {
namespace {

// ---- the address ----------------------------------------------------------

bool passesBasicCheck(std::string_view email) {
  return email != "@" && email != " " && email.find('@') != std::string_view::npos &&
         email.find('.') != std::string_view::npos;
}

// White space or a control character inside an address would break its header lines.
bool hasSpaceOrControl(std::string_view text) {
  while (!text.empty()) {
    const auto [rune, width] = base::decodeRune(text);
    if (width == 0) {
      text.remove_prefix(1);
      continue;
    }
    if (base::isSpaceRune(rune) || base::isControlRune(rune)) return true;
    text.remove_prefix(width);
  }
  return false;
}

}  // namespace

bool plausibleAddress(std::string_view email) {
  return passesBasicCheck(email) && !hasSpaceOrControl(trimSpace(email));
}

namespace {

base::Result<std::string> normalisedAddress(std::string_view email) {
  if (!plausibleAddress(email)) return base::fail("Blank email address.");
  std::string_view trimmed = trimSpace(email);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return toLower(trimmed);
}

// ---- the entry ------------------------------------------------------------

// "From:" with the display name as an RFC 5322 quoted string; on one line whatever the record holds.
std::string fromHeader(const Form& form) {
  if (form.Name.empty()) return form.Email;
  std::string out = "\"";
  for (char c : controlsAsSpaces(form.Name)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\" <" + form.Email + ">";
}

// The separator line frames the mailbox, and readers take it for ASCII: every byte of the
// address outside printable ASCII (white space too) is written as '?' there.
std::string separatorAddress(std::string_view email) {
  std::string out(email);
  for (char& c : out)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) > '~') c = '?';
  return out;
}

// mboxrd quoting: a body line matching ">*From " gets one more ">", so it cannot start an entry.
void appendQuotedBody(std::string& out, std::string_view body) {
  while (true) {
    const auto end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    const auto text = line.find_first_not_of('>');
    if (text != std::string_view::npos && line.substr(text).starts_with("From ")) out += '>';
    out += line;
    if (end == std::string_view::npos) return;
    out += '\n';
    body.remove_prefix(end + 1);
  }
}

struct Stamps {
  std::string ansi;     // as asctime writes it: "Tue Dec  1 09:05:03 2026"
  std::string rfc1123;  // "Tue, 1 Dec 2026 09:05:03 +0100"
};

Stamps formatTime(std::chrono::system_clock::time_point now) {
  const base::CivilTime t = base::localTime(now);
  const std::string_view day = base::weekdayName(t.weekday), month = base::monthName(t.month);
  const long offset = std::labs(t.offset) / 60;
  // The mailbox's own forms, older than base::formatDate's: the day is not zero-padded.
  return {
      fmt::format("{} {} {:2} {:02}:{:02}:{:02} {:04}", day, month, t.day, t.hour, t.minute, t.second, t.year),
      fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", day, t.day, month, t.year, t.hour, t.minute,
                  t.second, t.offset < 0 ? '-' : '+', offset / 60, offset % 60),
  };
}

std::string entry(const Form& form, const std::string& destination, const Stamps& time) {
  const std::string& e = form.Email;
  // The MIME lines tell readers the body's character set (an armored body is ASCII, which UTF-8 holds).
  std::string out = fmt::format(
      "From {} {}\nReturn-path: <{}>\nEnvelope-to: {}\nDelivery-date: {}\nTo: {}\nSubject: {}\nFrom: {}\nDate: {}\n"
      "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n",
      separatorAddress(e), time.ansi, e, destination, time.rfc1123, destination, controlsAsSpaces(form.Subject),
      fromHeader(form), time.rfc1123);
  appendQuotedBody(out, form.Message);
  // The body's last line ends, then two blank lines close the entry; the writer adds no line feed
  // to text that already ends in one.
  out += "\n\n\n";
  return out;
}

// The write lock on the whole file, for one entry: other processes appending to the same
// mailbox wait for it, so their entries never interleave and a cut-back only ever removes
// the bytes of the entry that failed. A lock still held by another process at the deadline
// is an error: the submission is answered rather than left hanging.
class FileLock {
 public:
  FileLock(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      error_ = ::fcntl(fd_, F_SETLK, &whole) == 0 ? 0 : errno;
      if (error_ == EINTR) continue;
      if (error_ != EACCES && error_ != EAGAIN) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  ~FileLock() {
    if (error_ != 0) return;
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    (void)::fcntl(fd_, F_SETLK, &whole);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int error() const { return error_; }
  bool timedOut() const { return error_ == EACCES || error_ == EAGAIN; }

 private:
  int fd_;
  int error_ = 0;
};

base::FileIdentity identityOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? base::FileIdentity::of(info) : base::FileIdentity{};
}

}  // namespace

EntryWriter::EntryWriter(base::UniqueFd fd, std::string fileName, std::chrono::milliseconds lockWait)
    : fd_(std::move(fd)), fileName_(std::move(fileName)), identity_(identityOf(fd_.get())), lockWait_(lockWait) {}

// One stat per entry: a rotation that renamed the file away, or put another in its place,
// sends this entry and the later ones to the file the path names now. Empty while the path
// still names the open file.
base::UniqueFd EntryWriter::reopenIfMoved() {
  struct stat info {};
  if (::stat(fileName_.c_str(), &info) == 0 && base::FileIdentity::of(info) == identity_) return {};
  // A file made here gets the permissions of the one before it: an owner's group that could
  // read the mailbox still can after a rotation.
  const mode_t former = identityOf(fd_.get()).mode & 0777;
  const mode_t mode = former != 0 ? former : 0600;
  base::UniqueFd fresh(::open(fileName_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fresh) {
    // The file it named before still takes the entries: nothing is lost meanwhile.
    if (!reopenFailed_)
      base::logLine("mailbox: " + base::pathError("open", fileName_, errno).message +
                    "; entries go on to the file it named before");
    reopenFailed_ = true;
    return {};
  }
  reopenFailed_ = false;
  return fresh;
}

base::Result<void> EntryWriter::write(std::string_view text) {
  std::string owned;
  if (!text.ends_with('\n')) {
    owned.reserve(text.size() + 1);
    owned.append(text).push_back('\n');
    text = owned;
  }
  const auto deadline = std::chrono::steady_clock::now() + lockWait_;
  auto notFree = [this] {
    return base::fail("lock " + fileName_ + ": not free within " + base::formatDuration(lockWait_));
  };
  // The mutex orders this process's threads (a POSIX lock belongs to the whole process);
  // the file lock orders the processes.
  {
    std::unique_lock lock(turnMutex_);
    if (!turnFree_.wait_until(lock, deadline, [this] { return !busy_; })) return notFree();
    busy_ = true;
  }
  struct EndTurn {
    EntryWriter& writer;
    ~EndTurn() {
      {
        const std::lock_guard lock(writer.turnMutex_);
        writer.busy_ = false;
      }
      writer.turnFree_.notify_one();
    }
  } endTurn{*this};
  std::optional<FileLock> fileLock(std::in_place, fd_.get(), deadline);
  if (fileLock->timedOut()) return notFree();
  if (fileLock->error() != 0) return std::unexpected(base::pathError("lock", fileName_, fileLock->error()));
  // Checked under the lock, where a rotation that locks as we do cannot be halfway.
  if (base::UniqueFd fresh = reopenIfMoved()) {
    fileLock.reset();
    fd_ = std::move(fresh);
    identity_ = identityOf(fd_.get());
    fileLock.emplace(fd_.get(), deadline);
    if (fileLock->timedOut()) return notFree();
    if (fileLock->error() != 0) return std::unexpected(base::pathError("lock", fileName_, fileLock->error()));
  }
  // A full disk takes part of an entry before it refuses the rest: that part is cut off
  // again, or the next entry would be glued to it. Under the lock the end cannot move.
  const off_t start = ::lseek(fd_.get(), 0, SEEK_END);
  bool partial = false;
  // One write(2) on an O_APPEND descriptor; the loop only finishes a genuine short write.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (partial && start >= 0) (void)::ftruncate(fd_.get(), start);
      return std::unexpected(base::pathError("write", fileName_, error));
    }
    if (n == 0) {
      if (partial && start >= 0) (void)::ftruncate(fd_.get(), start);
      return base::fail("write " + fileName_ + ": short write");
    }
    partial = true;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Special files such as /dev/null cannot be synced (EINVAL); there is nothing to lose there.
  if (::fdatasync(fd_.get()) != 0 && errno != EINVAL) return std::unexpected(base::pathError("sync", fileName_, errno));
  return {};
}

Mailbox::Mailbox(base::UniqueFd fd, std::string fileName, std::string destination)
    : writer_(std::move(fd), std::move(fileName)), destination_(std::move(destination)) {}

base::Result<void> Mailbox::Save(Form& form) { return SaveAt(form, std::chrono::system_clock::now()); }

base::Result<void> Mailbox::SaveAt(Form& form, std::chrono::system_clock::time_point now) {
  auto email = normalisedAddress(form.Email);
  if (!email) return std::unexpected(email.error());
  form.Email = std::move(*email);
  return writer_.write(entry(form, destination_, formatTime(now)));
}

}  // namespace mbox
