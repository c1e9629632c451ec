#include "outbox_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.hpp"
#include "base/logger.hpp"
#include "base/system_error.hpp"

namespace delivery::outbox {

namespace {

using namespace std::chrono;

// A message is at most a form's body; anything far larger in new/ is not one of ours.
constexpr std::size_t kLargestFile = 64u << 20;
// A writer locks its file in tmp/ at once; one unlocked for this long was left by a crash.
constexpr auto kStaleTmp = minutes(1);
// A file a person puts in new/ under a name of their own is taken once unchanged this long:
// it may be still being copied in.
constexpr auto kSettled = seconds(10);

Clock::time_point modified(const struct stat& info) {
  return Clock::time_point(seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec));
}

std::vector<std::string> names(int dirFd) {
  std::vector<std::string> out;
  // fdopendir takes the descriptor it is given: a fresh one on the same directory.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') out.emplace_back(entry->d_name);
  ::closedir(dir);
  return out;
}

base::Result<std::string> readAll(int fd, const std::string& name) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(base::errnoText(errno));
  return base::readAll(fd, info, name, kLargestFile);
}

// Whether name in dirFd is still the file open as fd: another process may have sent it,
// and renamed or removed it, between our open and our lock.
bool stillNamed(int dirFd, const std::string& name, int fd) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino && S_ISREG(named.st_mode);
}

base::Result<base::UniqueFd> openSubdirectory(int dirFd, const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  if (::mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::pathError("mkdir", path, errno));
  base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::pathError("open", path, errno));
  // Root passes every permission check, but not a read-only file system.
  if (::faccessat(dirFd, name, W_OK | X_OK, AT_EACCESS) != 0)
    return base::fail("cannot write to " + path + ": " + base::errnoText(errno));
  return fd;
}

Clock::time_point ceilSeconds(Clock::time_point t) { return ceil<seconds>(t); }

std::string readableStamp(Clock::time_point t) {
  const std::string s = formatStamp(t);  // "20270104T183357Z"
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(9, 2) + ":" + s.substr(11, 2) +
         ":" + s.substr(13, 2) + " UTC";
}

// "5 days", "90 minutes": the give-up time as the log says it.
std::string spoken(Clock::duration d) {
  if (d >= days(1) && d % days(1) == Clock::duration::zero()) return fmt::format("{} days", d / days(1));
  if (d >= hours(1) && d % hours(1) == Clock::duration::zero()) return fmt::format("{} hours", d / hours(1));
  return fmt::format("{} seconds", duration_cast<seconds>(d).count());
}

}  // namespace

Clock::duration Schedule::delayAfter(unsigned tries) const {
  Clock::duration delay = firstRetry;
  for (unsigned i = 1; i < tries && delay < longestRetry; ++i) delay *= 2;
  return std::min(delay, longestRetry);
}

base::Result<std::unique_ptr<Queue>> Queue::open(const std::string& dir, Schedule schedule) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(base::pathError("open", dir, errno));
  if (!S_ISDIR(info.st_mode)) return base::fail(dir + " is not a directory");
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::pathError("open", dir, errno));
  auto tmp = openSubdirectory(fd.get(), dir, "tmp");
  if (!tmp) return std::unexpected(tmp.error());
  auto fresh = openSubdirectory(fd.get(), dir, "new");
  if (!fresh) return std::unexpected(fresh.error());
  auto failed = openSubdirectory(fd.get(), dir, "failed");
  if (!failed) return std::unexpected(failed.error());
  std::unique_ptr<Queue> queue(
      new Queue(dir, std::move(*tmp), std::move(*fresh), std::move(*failed), std::move(schedule)));
  queue->sweepTmp();
  return queue;
}

Queue::Queue(std::string dir, base::UniqueFd tmp, base::UniqueFd fresh, base::UniqueFd failed, Schedule schedule)
    : dir_(std::move(dir)),
      tmp_(std::move(tmp)),
      new_(std::move(fresh)),
      failed_(std::move(failed)),
      schedule_(std::move(schedule)) {}

base::Result<std::string> Queue::store(std::string_view text) {
  auto name = FileName::fresh(schedule_.clock());
  if (!name) return std::unexpected(name.error());
  const std::string& id = name->id;
  const std::string tmpPath = dir_ + "/tmp/" + id;
  base::UniqueFd fd(::openat(tmp_.get(), id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(base::pathError("open", tmpPath, errno));
  // Held until the file is in new/: the sweep of tmp/ leaves it alone, and no sender takes it early.
  ::flock(fd.get(), LOCK_EX);
  auto undo = [&](std::string_view op, const std::string& path, int err) {
    ::unlinkat(tmp_.get(), id.c_str(), 0);
    return std::unexpected(base::pathError(op, path, err));
  };
  if (const int err = base::writeAll(fd.get(), text)) return undo("write", tmpPath, err);
  if (::fdatasync(fd.get()) != 0) return undo("sync", tmpPath, errno);
  if (::renameat(tmp_.get(), id.c_str(), new_.get(), id.c_str()) != 0) return undo("rename", tmpPath, errno);
  if (::fsync(new_.get()) != 0) {
    // Not known to last: taken back, so that what the visitor is told stays true.
    const int err = errno;
    ::unlinkat(new_.get(), id.c_str(), 0);
    return std::unexpected(base::pathError("sync", dir_ + "/new", err));
  }
  // Unlocked before the delivery thread hears of it, or it would find the file taken.
  fd.reset();
  {
    std::lock_guard lock(storedMutex_);
    stored_.push_back(id);
  }
  return id;
}

Clock::time_point Queue::deliverDue(Delivery& relay, const std::function<bool()>& stopping) {
  if (schedule_.clock() >= rescanAt_) {
    rescan();
    sweepTmp();
    rescanAt_ = schedule_.clock() + schedule_.rescanEvery;
  }
  {
    std::lock_guard lock(storedMutex_);
    for (std::string& id : stored_) {
      if (auto file = FileName::parse(id)) due_.emplace(file->next, std::move(id));
    }
    stored_.clear();
  }
  while (!due_.empty() && due_.begin()->first <= schedule_.clock() && !stopping()) {
    const std::string name = due_.begin()->second;
    due_.erase(due_.begin());
    if (auto later = attempt(name, relay)) due_.insert(std::move(*later));
  }
  return due_.empty() ? rescanAt_ : std::min(rescanAt_, due_.begin()->first);
}

void Queue::rescan() {
  due_.clear();
  for (std::string& name : names(new_.get())) {
    if (auto file = FileName::parse(name)) {
      due_.emplace(file->next, std::move(name));
      continue;
    }
    // A file a person put here, perhaps one moved back from failed/: queued anew under a name of ours.
    struct stat info {};
    if (::fstatat(new_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        schedule_.clock() - modified(info) < kSettled)
      continue;
    auto fresh = FileName::fresh(schedule_.clock());
    if (!fresh) continue;
    if (::renameat(new_.get(), name.c_str(), new_.get(), fresh->id.c_str()) != 0) continue;
    base::logf("Outbox: {}/new/{} queued as {}", dir_, name, fresh->id);
    due_.emplace(fresh->next, fresh->id);
  }
}

void Queue::sweepTmp() {
  const auto now = schedule_.clock();
  for (const std::string& name : names(tmp_.get())) {
    base::UniqueFd fd(::openat(tmp_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // being written
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) continue;
    if (now - modified(info) < kStaleTmp || !stillNamed(tmp_.get(), name, fd.get())) continue;
    if (::unlinkat(tmp_.get(), name.c_str(), 0) == 0)
      base::logf("Outbox: removed {}/tmp/{}, left half-written", dir_, name);
  }
}

std::optional<Queue::Due> Queue::attempt(const std::string& name, Delivery& relay) {
  base::UniqueFd fd(::openat(new_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;  // sent and removed by another process
  // Another process sending it now holds the lock; it names the file anew when done.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(new_.get(), name, fd.get())) return std::nullopt;
  const auto file = FileName::parse(name);
  if (!file) return std::nullopt;
  auto text = readAll(fd.get(), name);
  if (!text) {
    moveToFailed(name, "cannot be read: " + text.error().message);
    return std::nullopt;
  }
  auto message = parseFile(*text);
  if (!message) {
    moveToFailed(name, "not a message the outbox can send: " + message.error().message);
    return std::nullopt;
  }
  const Result result = relay.deliver(*message);
  if (!result.reason.empty()) base::logLine(result.reason);
  switch (result.outcome) {
    case Outcome::delivered:
      // A crash before this sends it again at the next start: twice, never none.
      if (::unlinkat(new_.get(), name.c_str(), 0) != 0)
        base::logLine("Outbox: " + base::pathError("remove", dir_ + "/new/" + name, errno).message);
      return std::nullopt;
    case Outcome::failedForGood:
      moveToFailed(name, result.reason.empty() ? "refused for good" : "refused for good: " + result.reason);
      return std::nullopt;
    case Outcome::failedForNow: return afterFailure(name, *file);
  }
  return std::nullopt;
}

std::optional<Queue::Due> Queue::afterFailure(const std::string& name, const FileName& file) {
  const auto now = schedule_.clock();
  FileName next = file;
  next.tries = file.tries + 1;
  const auto giveUp = file.queued + schedule_.giveUpAfter;
  if (now >= giveUp) {
    moveToFailed(name, fmt::format("not sent in {}, {} tries", spoken(schedule_.giveUpAfter), next.tries));
    return std::nullopt;
  }
  // The last try falls on the deadline itself.
  next.next = ceilSeconds(std::min(now + schedule_.delayAfter(next.tries), giveUp));
  const std::string renamed = next.text();
  if (::renameat(new_.get(), name.c_str(), new_.get(), renamed.c_str()) != 0) {
    base::logLine("Outbox: " + base::pathError("rename", dir_ + "/new/" + name, errno).message);
    return Due{next.next, name};
  }
  base::logf("Outbox: try {} of {} failed for now; the next is at {}", next.tries, file.id, readableStamp(next.next));
  return Due{next.next, renamed};
}

void Queue::moveToFailed(const std::string& name, std::string_view why) {
  if (::renameat(new_.get(), name.c_str(), failed_.get(), name.c_str()) != 0) {
    base::logLine("Outbox: " + base::pathError("rename", dir_ + "/new/" + name, errno).message);
    return;
  }
  ::fsync(failed_.get());
  ::fsync(new_.get());
  base::logf("Outbox: moved {} to {}/failed: {}", name, dir_, why);
}

OutboxStats Queue::stats() const {
  OutboxStats stats;
  for (const std::string& name : names(new_.get())) {
    ++stats.queued;
    if (auto file = FileName::parse(name); file && (!stats.oldestQueued || file->queued < *stats.oldestQueued))
      stats.oldestQueued = file->queued;
  }
  stats.failed = names(failed_.get()).size();
  return stats;
}

}  // namespace delivery::outbox
