// The template file cache: every load reads the file, equal bytes reuse the
// parsed and escaped set, and any change (a failure too) is parsed afresh.

#include "tmpl/file_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tmpl {
namespace {

namespace fs = std::filesystem;

// Tests that write template files, load them through a FileCache, and compare both the entries
// returned and what they render. Every test gets a new fixture object, hence an empty cache and
// its own temporary directory. The cache keeps a single entry, matched by path and bytes, so
// loading anything else that can be read replaces it. Callers hold their entries through the
// returned pointer, which keeps a replaced one usable.
class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/file_cache_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "index.html").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text, const std::string& path = {}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
    // load that follows sees the complete file.
    std::ofstream(path.empty() ? path_ : path, std::ios::binary | std::ios::trunc) << text;
  }
  // Folds the three outcomes into one string for comparison: a parse failure, a failed execution
  // with any output written before it, or the rendered text.
  static std::string run(const FileCache::Entry& entry, const Value& data = Map{{"Name", "<b>"}}) {
    std::string out;
    if (!entry.set) return "parse failed: " + entry.set.error().message;
    if (auto r = entry.set->execute("Index", data, out); !r) return out + "|failed: " + r.error().message;
    return out;
  }

  fs::path dir_;
  std::string path_;
  FileCache cache_{"Index"};
};

TEST_F(FileCacheTest, SameBytesReuseTheEntryAndAnEditShowsAtTheNextLoad) {
  write("<p>{{.Name}}</p>");
  auto first = cache_.load(path_);
  EXPECT_EQ(run(*first), "<p>&lt;b&gt;</p>");
  // Compares pointers, so it asks for the very same entry and not an equal one.
  EXPECT_EQ(cache_.load(path_), first);
  write("<p>{{.Name}}</p>");  // written again, the same bytes
  EXPECT_EQ(cache_.load(path_), first);

  write("<a href=\"/?q={{.Name}}\">x</a>");
  auto edited = cache_.load(path_);
  EXPECT_NE(edited, first);
  EXPECT_EQ(run(*edited), "<a href=\"/?q=%3cb%3e\">x</a>");
  EXPECT_EQ(run(*first), "<p>&lt;b&gt;</p>");  // a page still rendering from the old one keeps it
  EXPECT_EQ(cache_.load(path_), edited);

  write("<p>{{.Name}}</p>");  // back to the first bytes: only the last entry is kept
  auto again = cache_.load(path_);
  // The first entry is still held here, so a new one cannot happen to share its address.
  EXPECT_NE(again, first);
  EXPECT_EQ(run(*again), "<p>&lt;b&gt;</p>");
}

TEST_F(FileCacheTest, AFailureIsKeptAndGivenAgainUntilTheBytesChange) {
  write("<p>{{if .Name}}</p>");
  auto broken = cache_.load(path_);
  ASSERT_FALSE(broken->set);
  EXPECT_EQ(broken->set.error().message, "template: index.html:1: unexpected EOF");
  EXPECT_EQ(cache_.load(path_), broken);

  write("<p>{{.Name}}</p>");
  EXPECT_EQ(run(*cache_.load(path_)), "<p>&lt;b&gt;</p>");
}

TEST_F(FileCacheTest, AnEscapingFailureIsGivenAtEveryExecution) {
  write("<a {{if .Name}}href{{end}}=x>");
  auto entry = cache_.load(path_);
  // Parsing succeeds although the branches leave the tag in different contexts; that shows only
  // when the entry is executed.
  ASSERT_TRUE(entry->set);
  const std::string failure = run(*entry);
  EXPECT_NE(failure.find("|failed: html/template:index.html:"), std::string::npos) << failure;
  EXPECT_EQ(cache_.load(path_), entry);
  EXPECT_EQ(run(*entry), failure);
}

TEST_F(FileCacheTest, AFileThatDoesNotReadLeavesTheKeptEntry) {
  write("<p>{{.Name}}</p>");
  auto kept = cache_.load(path_);
  fs::remove(path_);
  auto missing = cache_.load(path_);
  ASSERT_FALSE(missing->set);
  EXPECT_EQ(missing->set.error().message, "open " + path_ + ": no such file or directory");
  EXPECT_NE(cache_.load(path_), missing);  // not kept: read again

  write("<p>{{.Name}}</p>");
  // The failed read did not displace the kept entry, so the restored bytes match it again.
  EXPECT_EQ(cache_.load(path_), kept);
}

// The file stays open between loads; whatever replaces it must still show at the next one.
TEST_F(FileCacheTest, AFileReplacedOrResizedShowsAtTheNextLoad) {
  write("<p>{{.Name}}</p>");
  EXPECT_EQ(run(*cache_.load(path_)), "<p>&lt;b&gt;</p>");

  const std::string renamed = (dir_ / "new.html").string();
  write("<i>{{.Name}}</i>", renamed);
  fs::rename(renamed, path_);  // how editors and deploys save: a new file under the old name
  EXPECT_EQ(run(*cache_.load(path_)), "<i>&lt;b&gt;</i>");
  write("<b>{{.Name}}</b>");  // the same length, other bytes
  EXPECT_EQ(run(*cache_.load(path_)), "<b>&lt;b&gt;</b>");

  write(std::string(20000, 'x') + "{{.Name}}");  // grown in place past the first read
  EXPECT_EQ(run(*cache_.load(path_)), std::string(20000, 'x') + "&lt;b&gt;");
  auto grown = cache_.load(path_);
  EXPECT_EQ(cache_.load(path_), grown);                                       // unchanged, and longer than one read
  const std::string tail = std::string(17000, 'x') + std::string(3000, 'y');  // changed past the first read
  write(tail + "{{.Name}}");
  EXPECT_EQ(run(*cache_.load(path_)), tail + "&lt;b&gt;");
  write("{{.Name}}");  // and shrunk
  EXPECT_EQ(run(*cache_.load(path_)), "&lt;b&gt;");

  fs::remove(path_);
  fs::create_directory(path_);
  auto directory = cache_.load(path_);
  ASSERT_FALSE(directory->set);
  EXPECT_EQ(directory->set.error().message, "read " + path_ + ": is a directory");
}

TEST_F(FileCacheTest, TheSameBytesAtAnotherPathAreParsedForThatPath) {
  const std::string other = (dir_ / "other.html").string();
  write("<p>{{if .Name}}</p>");
  write("<p>{{if .Name}}</p>", other);
  auto here = cache_.load(path_);
  auto there = cache_.load(other);
  EXPECT_NE(here, there);
  ASSERT_FALSE(there->set);
  // Parse errors carry the file name, so sharing the entry would blame index.html for a fault in
  // other.html.
  EXPECT_EQ(there->set.error().message, "template: other.html:1: unexpected EOF");
}

TEST_F(FileCacheTest, ThreadsLoadAndRunTheSharedEntryAtOnce) {
  write("<p title=\"{{.Name}}\">{{range .List}}<a href=\"{{.}}\">{{.}}</a>{{end}}</p>");
  const Value data = Map{{"Name", "<b>"}, {"List", List{"javascript:x", "/a b"}}};
  const std::string want = R"(<p title="&lt;b&gt;"><a href="#ZgotmplZ">javascript:x</a><a href="/a%20b">/a b</a></p>)";
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is never resized, and the results are
  // read after the joins, so no lock is needed.
  for (auto& g : got)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) g = run(*cache_.load(path_), data);
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(FileCacheTest, ThreadsReplacingTheEntryKeepWhatTheyLoaded) {
  const std::string other = (dir_ / "other.html").string();
  write("<p>{{.Name}}</p>");
  write("<i>{{.Name}}</i>", other);
  std::vector<int> wrong(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while threads run.
  for (std::size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 50; ++i) {
        const bool mine = (i + t) % 2 == 0;  // every load replaces the entry another thread runs
        // The temporary pointer lives until the whole condition is evaluated, so the entry
        // survives its run even if another thread replaces it in the cache meanwhile.
        if (run(*cache_.load(mine ? path_ : other)) != (mine ? "<p>&lt;b&gt;</p>" : "<i>&lt;b&gt;</i>")) ++wrong[t];
      }
    });
  for (auto& t : threads) t.join();
  for (const int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace tmpl
