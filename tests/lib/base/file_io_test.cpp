/*
 * Checks writeAll, readFile and readAll on real files and pipes, with sizes from empty to 200000
 * bytes, and the wording of their errors. Writing reports 0 or an errno value, while reading gives
 * either the text or an error that names the call and the path.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"

namespace {

std::string tempPath(const char* name) { return testing::TempDir() + "file_io_test_" + name; }

// The letters repeat every 26 bytes, so a 16384-byte piece put in the wrong place shows up as a
// shift of four letters.
std::string bytes(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(FileIo, WritesAndReadsWholeFilesOfEverySize) {
  const std::string path = tempPath("whole");
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{200000}}) {
    const std::string text = bytes(n);
    {
      // O_TRUNC clears what an earlier run may have left, which the first size, 0, would otherwise
      // read back. The block closes the descriptor before the file is read.
      base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      EXPECT_EQ(base::writeAll(fd.get(), text), 0);
    }
    auto read = base::readFile(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, text) << n;
  }
  ::unlink(path.c_str());
}

TEST(FileIo, ALimitAdmitsItsSizeAndRefusesMoreFromFilesAndPipes) {
  const std::string path = tempPath("limit");
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(base::writeAll(fd.get(), bytes(4096)), 0);
  }
  EXPECT_TRUE(base::readFile(path, 4096));
  EXPECT_EQ(base::readFile(path, 4095).error().message, "read " + path + ": file is larger than 4095 bytes");
  ::unlink(path.c_str());

  // A pipe has no size to tell: the limit is found while reading, past the first piece (the
  // refusal comes only once the byte over it is read, so the writer is never cut off).
  for (std::size_t n : {std::size_t{40000}, std::size_t{40001}}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    base::UniqueFd in(ends[0]), out(ends[1]);
    // The writer has its own thread because a pipe holds a limited amount, and a write beyond that
    // blocks until someone reads.
    std::thread writer([&] {
      (void)base::writeAll(out.get(), bytes(n));
      // The reader sees the end of the pipe only once the write end is closed; at exactly 40000
      // bytes it would otherwise wait for more.
      out.reset();
    });
    struct stat info {};
    ASSERT_EQ(::fstat(in.get(), &info), 0);
    auto read = base::readAll(in.get(), info, "pipe", 40000);
    // Joined before the checks, since a failed ASSERT returns from the test and destroying a
    // joinable std::thread ends the process.
    writer.join();
    if (n == 40000) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, bytes(n));
    } else {
      EXPECT_EQ(read.error().message, "read pipe: file is larger than 40000 bytes");
    }
  }
}

TEST(FileIo, FailuresNameTheCallAndThePath) {
  EXPECT_EQ(base::readFile("/nonexistent/tarvo").error().message, "open /nonexistent/tarvo: no such file or directory");
  // A directory can be opened for reading, and only the read fails, so the message names that
  // call.
  EXPECT_EQ(base::readFile("/").error().message, "read /: is a directory");
  base::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(base::writeAll(readOnly.get(), "x"), EBADF);
  // With nothing to write, even a read-only descriptor gives no error.
  EXPECT_EQ(base::writeAll(readOnly.get(), ""), 0);
}

TEST(FileIo, SizeText) {
  EXPECT_EQ(base::sizeText(1 << 20), "1 MiB");
  EXPECT_EQ(base::sizeText(64u << 20), "64 MiB");
  EXPECT_EQ(base::sizeText(4096), "4 KiB");
  // A unit is used only when it divides the size evenly: 1536 is one and a half KiB and stays in
  // bytes. Zero would divide evenly too, but is given in bytes.
  EXPECT_EQ(base::sizeText(1536), "1536 bytes");
  EXPECT_EQ(base::sizeText(0), "0 bytes");
}

}  // namespace
