#pragma once
// The mailbox file writer: one mbox entry per message, appended whole.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file_identity.hpp"
#include "base/unique_fd.hpp"
#include "mbox/form.hpp"

namespace mbox {

// Writes whole entries to a file it owns, opened with O_APPEND and for writing: each call is one
// append, serialised within the process and, by an fcntl write lock on the whole file,
// with every other process that writes the file this way. When the path fileName comes to
// name another file (a rotation renamed it away), the next call reopens the path.
class EntryWriter {
 public:
  // How long a call waits for the file: for this process's other calls and for another
  // process's lock, together.
  static constexpr std::chrono::milliseconds kLockWait{10000};

  EntryWriter(base::UniqueFd fd, std::string fileName, std::chrono::milliseconds lockWait = kLockWait);
  // Writes text (plus "\n" when it lacks one) in one append, checks it, and syncs the data.
  // A failure reads "write <fileName>: <reason>" (or "lock ...", "sync ..."); after a part
  // was written, the file is cut back to its size before this entry.
  base::Result<void> write(std::string_view text);
  const std::string& fileName() const { return fileName_; }

 private:
  base::UniqueFd reopenIfMoved();

  // This process's calls, one at a time, each waiting no longer than its deadline. Not a
  // std::timed_mutex: ThreadSanitizer cannot see its timed lock and reports every unlock.
  std::mutex turnMutex_;
  std::condition_variable turnFree_;
  bool busy_ = false;
  base::UniqueFd fd_;
  std::string fileName_;
  base::FileIdentity identity_;  // of the file fd_ is open on
  std::chrono::milliseconds lockWait_;
  bool reopenFailed_ = false;  // the last reopen failed, and was logged
};

// Whether email may head an entry: it holds "@" and ".", and between its outer white space
// there is no white space or control character (in Unicode's sense, U+2028 and U+0085 too).
// Save refuses every other address; the submission tests with this first.
bool plausibleAddress(std::string_view email);

// The mailbox file and the address its entries are for. Saves may run on many threads at once.
class Mailbox {
 public:
  // fd: the mailbox file, opened with O_APPEND and for writing; the mailbox owns it.
  Mailbox(base::UniqueFd fd, std::string fileName, std::string destination = "tarvo@localhost");

  // Destination of every entry, fixed when the mailbox is made.
  const std::string& destination() const { return destination_; }

  // Checks and normalises form.Email (written back), then appends one mbox entry, its From:
  // naming form.Name as the display name when there is one. Fails with
  // "Blank email address." (nothing written, form unchanged) or a write error.
  base::Result<void> Save(Form& form);
  // Save at a given instant, formatted in the process's local time zone.
  base::Result<void> SaveAt(Form& form, std::chrono::system_clock::time_point now);

 private:
  EntryWriter writer_;
  const std::string destination_;
};

}  // namespace mbox
