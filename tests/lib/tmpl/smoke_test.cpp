/*
 * Parses a one-field template and executes it, checking that the value comes out HTML-escaped.
 */
#include <gtest/gtest.h>
#include "tmpl/template.hpp"
TEST(Smoke, Runs) {
  auto s = tmpl::Set::parse("Index", "<p>{{.A}}</p>");
  ASSERT_TRUE(s) << s.error().message;
  std::string out;
  auto r = s->execute("Index", tmpl::Map{{"A", "<x>"}}, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out, "<p>&lt;x&gt;</p>");
}
