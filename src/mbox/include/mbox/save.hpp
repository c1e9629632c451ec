#pragma once
// The mailbox file writer: one mbox entry per message, appended whole.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mbox/form.hpp"

namespace mbox {

// A line writer bound to an open file (opened with O_APPEND and for writing; not owned,
// never closed): each call is one append, serialised within the process and, by an fcntl
// write lock on the whole file, with every other process that writes the file this way.
class LineWriter {
 public:
  LineWriter(int fd, std::string fileName);
  // Writes text (plus "\n" when it lacks one) in one append, checks it, and syncs the data.
  // A failure reads "write <fileName>: <reason>" (or "lock ...", "sync ..."); after a part
  // was written, the file is cut back to its size before this entry.
  base::Result<void> write(std::string_view text);
  const std::string& fileName() const { return fileName_; }

 private:
  std::mutex mutex_;
  int fd_;
  std::string fileName_;
};

inline constexpr int ValidationLevel = 1;
// Destination of every entry ("tarvo@localhost" until set at start-up); safe to read and
// write from any thread.
std::string destination();
void setDestination(const std::string& address);
// The writer bound to the mailbox file; set at start-up.
void setMail(std::shared_ptr<LineWriter> writer);

// Whether email may head an entry: it holds "@" and ".", and between its outer white space
// there is no white space or control character (in Unicode's sense, U+2028 and U+0085 too).
// Save refuses every other address; the submission tests with this first.
bool plausibleAddress(std::string_view email);

// Checks and normalises form.Email (written back), then appends one mbox entry through the
// writer. Fails with "Blank email address." (nothing written, form unchanged) or a write error.
base::Result<void> Save(Form& form);
// Save at a given instant, formatted in the process's local time zone.
base::Result<void> SaveAt(Form& form, std::chrono::system_clock::time_point now);

}  // namespace mbox
