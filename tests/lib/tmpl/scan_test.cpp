// The byte scans of the template engine at every length and alignment: the
// block scan and the portable loop it falls back to must agree with a plain
// search wherever a block starts or ends (a build with TARVO_PORTABLE_SCAN
// runs these against the portable loops alone).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bytes.hpp"
#include "render.hpp"

namespace tmpl {
namespace {

using detail::ByteSet;
using detail::findAny;

std::size_t plainFindAny(std::string_view s, std::string_view members, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (members.find(s[i]) != std::string_view::npos) return i;
  return std::string_view::npos;
}

// Every length up to 64 bytes, at every offset within a 16-byte block of an
// aligned buffer, searched from every point, with a member of the set at each
// position: the member and the search's start fall on each side of every
// block edge.
TEST(TmplScan, FindAnyAgreesWithAPlainSearchAtEveryLengthAndAlignment) {
  for (std::string_view members : {std::string_view("\""), std::string_view("(\"'/"), std::string_view("\"`'/{}<-#")}) {
    const ByteSet set(members);
    alignas(16) char buffer[96];
    for (std::size_t align = 0; align < 16; ++align) {
      for (std::size_t n = 0; n <= 64; ++n) {
        for (std::size_t hit = 0; hit <= n; ++hit) {  // hit == n: no member at all
          std::fill_n(buffer, sizeof buffer, 'x');
          if (hit < n) buffer[align + hit] = members.back();
          buffer[align + n] = members[0];  // just past the end: never found
          const std::string_view s(buffer + align, n);
          for (std::size_t from = 0; from <= n; ++from) {
            if (findAny(s, set, from) == plainFindAny(s, members, from)) continue;
            ADD_FAILURE() << "members " << members << " length " << n << " align " << align << " hit " << hit
                          << " from " << from;
            return;
          }
        }
      }
    }
  }
}

TEST(TmplScan, FindAnyFindsTheFirstOfSeveralMembers) {
  const ByteSet set("ab");
  const std::string s = std::string(40, '.') + "b" + std::string(10, '.') + "a";
  EXPECT_EQ(findAny(s, set), 40U);
  EXPECT_EQ(findAny(s, set, 41), 51U);
  EXPECT_EQ(findAny(s, set, 52), std::string_view::npos);
}

// Text with single braces and newlines, so that a "{{" at any point lies
// next to bytes a scan must step over. It never ends in a brace, which would
// join the action after it.
std::string filler(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i % 7 == 3 && i + 1 < n ? '{' : i % 5 == 4 ? '\n' : 'a';
  return s;
}

// The lexer finds an action starting at any point of a text run, after a run
// of any length, and counts the run's lines for the messages that name them.
TEST(TmplScan, ActionsAndLinesAreFoundAtEveryOffset) {
  for (std::size_t lead = 0; lead < 3; ++lead) {  // where the scan starts: after an action or not
    const std::string before = lead == 0 ? "" : lead == 1 ? "{{.E}}" : "x{{.E}}" + filler(13);
    const std::string shownBefore = lead == 0 ? "" : lead == 1 ? "" : "x" + filler(13);
    for (std::size_t n = 0; n <= 64; ++n) {
      const std::string text = filler(n);
      EXPECT_EQ(testing::render(before + text + "{{.N}}" + text), shownBefore + text + "42" + text)
          << "lead " << lead << " length " << n;
      const auto lines =
          1 + std::count(before.begin(), before.end(), '\n') + std::count(text.begin(), text.end(), '\n');
      EXPECT_EQ(testing::render(before + text + "{{.N"),
                "ERR: template: index.html:" + std::to_string(lines) + ": unclosed action")
          << "lead " << lead << " length " << n;
    }
  }
}

}  // namespace
}  // namespace tmpl
