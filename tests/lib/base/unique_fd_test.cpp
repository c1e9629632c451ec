/*
 * Follows real descriptors through an owning guard and asks the kernel whether each one is still
 * open. Most tests take a fresh pipe, note a raw number with get(), act on the guard, then probe
 * that number. The number has to be noted first, because the guard gives it up in the act.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// F_GETFD changes nothing and fails on a closed descriptor, so it serves as a pure probe.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each end of a fresh pipe, owned.
struct Pipe {
  base::UniqueFd reader;
  base::UniqueFd writer;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
  }
};

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes) {
  int fd = -1;
  {
    Pipe pipe;
    fd = pipe.reader.get();
    ASSERT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFd, EmptyHoldsNothing) {
  base::UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  EXPECT_EQ(none.close(), 0);
  EXPECT_FALSE(base::UniqueFd(-1));
}

TEST(UniqueFd, MovingHandsTheDescriptorOver) {
  Pipe pipe;
  const int fd = pipe.reader.get();
  base::UniqueFd moved(std::move(pipe.reader));
  EXPECT_FALSE(pipe.reader);  // NOLINT(bugprone-use-after-move): a moved-from guard is empty
  EXPECT_EQ(moved.get(), fd);

  // A dup gives target a descriptor of its own, so the assignment has something to close.
  base::UniqueFd target(::dup(pipe.writer.get()));
  const int replaced = target.get();
  target = std::move(moved);
  EXPECT_EQ(target.get(), fd);
  EXPECT_TRUE(isOpen(fd));
  EXPECT_FALSE(isOpen(replaced));

  // Going through a reference avoids the compiler warning for a plain self-move.
  auto& self = target;
  target = std::move(self);
  EXPECT_EQ(target.get(), fd);
  EXPECT_TRUE(isOpen(fd));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
  Pipe pipe;
  // After this the test owns fd and has to close it itself.
  const int fd = pipe.reader.release();
  EXPECT_FALSE(pipe.reader);
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

TEST(UniqueFd, ResetClosesTheOldOne) {
  Pipe pipe;
  const int old = pipe.reader.get();
  const int copy = ::dup(pipe.writer.get());
  pipe.reader.reset(copy);
  EXPECT_FALSE(isOpen(old));
  EXPECT_EQ(pipe.reader.get(), copy);
  pipe.reader.reset();
  EXPECT_FALSE(isOpen(copy));
}

TEST(UniqueFd, CloseReportsAndEmpties) {
  Pipe pipe;
  const int fd = pipe.writer.get();
  EXPECT_EQ(pipe.writer.close(), 0);
  EXPECT_FALSE(pipe.writer);
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
