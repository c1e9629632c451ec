/*
 * Checks which static and template directories are chosen and when the built-in copies are written
 * out. The finders prefer the working directory, then the system-wide path, and otherwise unpack
 * the embedded assets locally. A test lays out files, calls a finder and compares the returned
 * path, the resulting tree or the log. The fixture changes the working directory, umask and log
 * output of the whole process and puts them back afterwards, so these tests cannot run in parallel
 * threads of one process.
 */
#include "directories.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "assets/bindata.hpp"
#include "base/logger.hpp"
#include "base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A bare name such as "static" has no parent, and the guard keeps an empty path away from
// create_directories. The temporary stream closes at the end of its statement, so the content is
// on disk before a finder looks for it.
void writeFile(const fs::path& file, const std::string& content) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

constexpr const char* parsableIndex = "{{define \"Index\"}}<p>{{.Status}}</p>{{end}}\n";

// Runs each test in a fresh working directory with its own "system-wide"
// installation path (absent unless the test makes it), a known umask, and the
// process log captured in a file.
class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/directories_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "cwd");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    // Under this mask a file created with mode 0777 ends up as 0755, the permissions the tests
    // expect.
    oldMask_ = ::umask(022);
    // The trailing slash is part of the value, since the expected paths are formed by appending
    // "static/" or "templates/" directly.
    options_.systemDir = (root_ / "system").string() + "/";

    // The log lies beside the working directory, not in it, so it never shows up in tree().
    logFile_.reset(::open((root_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFile_);
    oldLogFd_ = base::processLogger().output();
    base::processLogger().setOutput(logFile_.get());
  }

  void TearDown() override {
    // The logger gets its old descriptor back before the log file is closed, so it is never left
    // writing to a closed one. Likewise the process leaves the temporary directory before that is
    // removed.
    base::processLogger().setOutput(oldLogFd_);
    logFile_.reset();
    ::umask(oldMask_);
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }

  // The logged messages, without their date-and-time prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(root_ / "log"));
    for (std::string line; std::getline(in, line);) {
      // The prefix takes twenty characters. A shorter line is kept whole, because substr throws
      // when the start lies beyond the end.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // Everything below the working directory.
  static std::vector<std::string> tree() {
    // Directory iteration has no fixed order, so tests that expect several names compare them
    // unordered.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(".")) {
      names.push_back(entry.path().lexically_relative(".").string());
    }
    return names;
  }

  fs::path systemDir() const { return root_ / "system"; }

  app::DirectoryOptions options_;

 private:
  fs::path root_;
  fs::path oldCwd_;
  mode_t oldMask_ = 0;
  base::UniqueFd logFile_;
  int oldLogFd_ = 2;
};

TEST_F(DirectoriesTest, EmptyWorkingDirectoryGetsTheBuiltInCopies) {
  EXPECT_EQ(app::staticFinder(options_), "./static/");
  EXPECT_EQ(app::templateFinder(options_), "./templates/");
  EXPECT_THAT(tree(), UnorderedElementsAre("static", "static/favicon.ico", "static/favicon.ico.gif", "templates",
                                           "templates/error.html", "templates/form.html", "templates/index.html"));
  for (const std::string name : {"static/favicon.ico", "static/favicon.ico.gif", "templates/error.html",
                                 "templates/form.html", "templates/index.html"}) {
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
    // The unpacked file carries the modification time recorded with the embedded asset, not the
    // time of writing.
    EXPECT_EQ(info.st_mtim.tv_sec, assets::AssetInfo(name)->ModTime().time_since_epoch().count()) << name;
    EXPECT_EQ(readFile(name), *assets::Asset(name)) << name;
  }
}

TEST_F(DirectoriesTest, SystemWideStaticIsUsedWhenTheLocalOneIsMissing) {
  fs::create_directories(systemDir() / "static");
  EXPECT_EQ(app::staticFinder(options_), options_.systemDir + "static/");
  EXPECT_THAT(tree(), IsEmpty());
}

// Only the existence of the name counts, not its kind: a regular file is enough to stop both the
// system-wide lookup and the unpacking.
TEST_F(DirectoriesTest, PlainFileNamedStaticCountsAsPresent) {
  writeFile("static", "not a directory");
  EXPECT_EQ(app::staticFinder(options_), "./static/");
  EXPECT_THAT(tree(), ElementsAre("static"));
  EXPECT_EQ(readFile("static"), "not a directory");
}

TEST_F(DirectoriesTest, LocalStaticIsUsedAsItIs) {
  fs::create_directories("static");
  fs::create_directories(systemDir() / "static");
  EXPECT_EQ(app::staticFinder(options_), "./static/");
  EXPECT_THAT(tree(), ElementsAre("static"));
}

TEST_F(DirectoriesTest, SystemWideTemplatesAreUsedWhenTheLocalIndexIsMissing) {
  fs::create_directories("templates");
  writeFile(systemDir() / "templates/index.html", parsableIndex);
  options_.debug = true;

  EXPECT_EQ(app::templateFinder(options_), options_.systemDir + "templates/");
  EXPECT_THAT(tree(), ElementsAre("templates"));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Trying ./templates/");
  EXPECT_THAT(lines[1], HasSubstr("./templates/index.html"));
  EXPECT_EQ(lines[2], "...Trying " + options_.systemDir + "templates/");
  EXPECT_EQ(lines[3], "Using " + options_.systemDir + "templates directory");
}

// Neither index parses, so the search falls through to the built-in copies. These fill only the
// gaps: error.html appears, while the broken index and the customised form stay untouched.
TEST_F(DirectoriesTest, BrokenLocalIndexIsKeptAndOnlyMissingFilesAreRestored) {
  const std::string broken = "{{define \"Index\"}}{{if .Status}}never closed";
  writeFile("templates/index.html", broken);
  writeFile("templates/form.html", "the operator's own form");
  writeFile(systemDir() / "templates/index.html", "{{end}}");  // does not parse either

  EXPECT_EQ(app::templateFinder(options_), "./templates/");
  EXPECT_EQ(readFile("templates/index.html"), broken);
  EXPECT_EQ(readFile("templates/form.html"), "the operator's own form");
  EXPECT_EQ(readFile("templates/error.html"), *assets::Asset("templates/error.html"));
}

// An empty index counts as a valid template, so the search ends at once; the missing form.html and
// error.html are not restored.
TEST_F(DirectoriesTest, LocalTemplatesAreUsedEvenWhenIndexIsEmpty) {
  writeFile("templates/index.html", "");
  writeFile(systemDir() / "templates/index.html", parsableIndex);
  options_.debug = true;

  EXPECT_EQ(app::templateFinder(options_), "./templates/");
  EXPECT_THAT(tree(), UnorderedElementsAre("templates", "templates/index.html"));
  EXPECT_THAT(logLines(), ElementsAre("Trying ./templates/", "Using ./templates/ directory"));
}

// Debug turns the messages on, and quiet then silences those about templates but not the one about
// static. Without debug nothing is logged, whatever quiet says.
TEST_F(DirectoriesTest, LogLinesFollowTheFlags) {
  struct Case {
    bool debug;
    bool quiet;
    std::vector<std::string> expected;  // "*" stands for the read error's text
  };
  const std::string system = options_.systemDir;
  for (const auto& [debug, quiet, expected] : std::vector<Case>{
           {true,
            false,
            {"No staticDir. Creating one.", "Trying ./templates/", "*", "...Trying " + system + "templates/",
             "...No templatesDir found, creating one.", "Using ./templates/ directory"}},
           {true, true, {"No staticDir. Creating one."}},
           {false, false, {}},
           {false, true, {}},
       }) {
    SCOPED_TRACE(::testing::Message() << "debug=" << debug << " quiet=" << quiet);
    // Each case must start without local directories, or the copies unpacked by the previous one
    // would be found and the fallback skipped.
    fs::remove_all("static");
    fs::remove_all("templates");
    // Truncating does not move the write position, and the log was not opened for appending;
    // without the rewind the next message would land after a gap of zero bytes.
    ASSERT_EQ(::ftruncate(base::processLogger().output(), 0), 0);
    ::lseek(base::processLogger().output(), 0, SEEK_SET);

    options_.debug = debug;
    options_.quiet = quiet;
    EXPECT_EQ(app::staticFinder(options_), "./static/");
    EXPECT_EQ(app::templateFinder(options_), "./templates/");
    EXPECT_TRUE(fs::exists("static/favicon.ico") && fs::exists("templates/index.html"));

    const auto lines = logLines();
    // The counts must match before the loop, which uses one index for both lists.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (expected[i] == "*") {
        EXPECT_THAT(lines[i], HasSubstr("./templates/index.html"));
      } else {
        EXPECT_EQ(lines[i], expected[i]);
      }
    }
  }
}

}  // namespace
