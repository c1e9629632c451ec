/*
 * Table tests for purely textual path handling: cleaning, joining and taking the directory part,
 * with no file system involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.hpp"

namespace {

// A ".." removes the element before it, stays when a relative path has none left, and vanishes at
// the root: "a/../.." gives ".." but "/../a" gives "/a".
TEST(CleanPath, MatchesThePathPackage) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/abc/def/../ghi", "/abc/ghi"},
      {"a/b/c/../../d", "a/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::cleanPath(in), out) << in;
}

TEST(JoinAndDir, SkipEmptyElementsAndClean) {
  EXPECT_EQ(base::joinPath(std::vector<std::string>{"a", "", "b/../c"}), "a/c");
  // Joining only empty elements stays empty, although cleaning an empty path gives ".".
  EXPECT_EQ(base::joinPath(std::vector<std::string>{"", ""}), "");
  EXPECT_EQ(base::joinPath(std::vector<std::string>{"/srv", "static/favicon.ico"}), "/srv/static/favicon.ico");
  EXPECT_EQ(base::dirPath("templates/index.html"), "templates");
  EXPECT_EQ(base::dirPath("index.html"), ".");
  EXPECT_EQ(base::dirPath("/index.html"), "/");
}

}  // namespace
