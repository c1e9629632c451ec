// The escaper against its golden corpus: thousands of templates (the unit
// tests' own, the page templates and generated ones with every attribute
// type, quote, script, style, comment and URL) must render byte for byte as
// the build that wrote the corpus rendered them, errors included.

#include <gtest/gtest.h>

#include "corpus.hpp"

namespace tmpl {
namespace {

TEST(TmplEscapeCorpus, EveryCaseRendersAsRecorded) {
  auto cases = testing::readCorpus(TMPL_ESCAPE_CORPUS);
  ASSERT_TRUE(cases) << "cannot read " << TMPL_ESCAPE_CORPUS;
  ASSERT_GT(cases->size(), 5000U);
  std::size_t failed = 0;
  for (const auto& c : *cases) {
    const std::string got = testing::renderCase(c.text);
    if (got == c.want) continue;
    if (++failed <= 10)
      ADD_FAILURE() << "template: " << testing::corpusEscape(c.text) << "\n want: " << testing::corpusEscape(c.want)
                    << "\n  got: " << testing::corpusEscape(got);
  }
  EXPECT_EQ(failed, 0U) << "of " << cases->size() << " cases";
}

TEST(TmplEscapeCorpus, RecordFieldsRoundTrip) {
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  for (std::string_view s : {std::string_view(), std::string_view("a\\nb"), std::string_view(all)}) {
    const std::string e = testing::corpusEscape(s);
    EXPECT_EQ(e.find_first_of("\n\r"), std::string::npos);
    EXPECT_EQ(testing::corpusUnescape(e), std::string(s));
  }
  EXPECT_EQ(testing::corpusUnescape("\\"), std::nullopt);
  EXPECT_EQ(testing::corpusUnescape("\\x4"), std::nullopt);
  EXPECT_EQ(testing::corpusUnescape("\\q"), std::nullopt);
}

}  // namespace
}  // namespace tmpl
