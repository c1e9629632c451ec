/*
 * Checks how the header list stores and finds fields: order and spelling are kept as added, while
 * lookup ignores case. The helper flattens the list to text, so one comparison covers both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/headers.hpp"

namespace {

std::vector<std::string> lines(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& f : headers) out.push_back(f.name + ": " + f.value);
  return out;
}

TEST(Headers, NamesCompareWithoutCaseAndOrderIsKept) {
  http::Headers h;
  h.add("Cookie", "a=1");
  h.add("Host", "x");
  h.add("cookie", "b=2");
  EXPECT_EQ(h.get("COOKIE"), "a=1");
  EXPECT_EQ(h.count("Cookie"), 2u);
  EXPECT_EQ(h.values("cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_TRUE(h.has("host"));
  EXPECT_FALSE(h.has("Hos"));
  EXPECT_EQ(h.get("Missing"), "");

  // set replaces every field of the name with one at the end, as the written header shows.
  h.set("COOKIE", "c=3");
  EXPECT_EQ(lines(h), (std::vector<std::string>{"Host: x", "COOKIE: c=3"}));
  h.erase("host");
  EXPECT_EQ(lines(h), (std::vector<std::string>{"COOKIE: c=3"}));
}

TEST(Headers, HoldFieldsOfAnySize) {
  http::Headers h;
  const std::string big(1 << 20, 'v');
  // The name is longer than 16 bits can count and the value is 1 MiB; the lookup in capitals shows
  // that case is ignored at that length too.
  h.add(std::string(70000, 'n'), big);
  EXPECT_EQ(h.get(std::string(70000, 'N')), big);
}

}  // namespace
