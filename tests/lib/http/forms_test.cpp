/*
 * Tests how form data becomes ordered lists of values by name, from URL-encoded text, multipart
 * bodies and whole requests. The parser tests pass text straight to the parsing functions, while
 * the request tests build a POST with postRequest and read the merged result through form,
 * postForm and multipartForm. Expected contents are mostly written as a std::map, which sorts its
 * keys, so a toMap comparison says nothing about the order of names. Tests that care about that
 * order walk the container itself. The order of values under one name is checked in both ways,
 * since the lists keep it.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/form_values.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// Values and error are checked together because parsing does not stop at a bad pair: the good
// pairs are still returned beside the error.
struct QueryCase {
  std::string text;
  Values values;
  std::string error;  // empty: none
};

class ParseQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, MatchesThePlatformsQueryParser) {
  const auto& c = GetParam();
  auto parsed = http::parseQuery(c.text);
  EXPECT_EQ(parsed.values.toMap(), c.values);
  // A result without an error reads as the empty string here, so a case with an empty error also
  // asserts that none was reported.
  EXPECT_EQ(parsed.error ? parsed.error->message : "", c.error);
}

// Text is split at "&" before anything else. In "a;b=1&c=2" the piece "a;b=1" holds a semicolon
// and is dropped whole, while c=2 survives. Among escape errors the first one stays: "%zzz=1&x=%q"
// reports %zz from the name, not %q. Empty pieces are skipped, so "&&x&y=" gives only x and y, and
// a name without "=" gets the same empty value as one with nothing after it.
INSTANTIATE_TEST_SUITE_P(Cases, ParseQueryTest,
                         testing::Values(QueryCase{"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
                                         QueryCase{"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
                                         QueryCase{"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
                                         QueryCase{"a=1;b=2", {}, "invalid semicolon separator in query"},
                                         QueryCase{"a;b=1&c=2", {{"c", {"2"}}}, "invalid semicolon separator in query"},
                                         QueryCase{"a=%zz&b=1", {{"b", {"1"}}}, "invalid URL escape \"%zz\""},
                                         QueryCase{"a=%&b=1", {{"b", {"1"}}}, "invalid URL escape \"%\""},
                                         QueryCase{"a=%4&b=1", {{"b", {"1"}}}, "invalid URL escape \"%4\""},
                                         QueryCase{"%zzz=1&x=%q", {}, "invalid URL escape \"%zz\""},
                                         // A later semicolon error replaces an escape error.
                                         QueryCase{"a=%zz&b;c", {}, "invalid semicolon separator in query"},
                                         QueryCase{"&&x&y=", {{"x", {""}}, {"y", {""}}}, ""},
                                         QueryCase{"=v", {{"", {"v"}}}, ""}, QueryCase{"", {}, ""}));

// The names arrive as b, a, b and then, through the merge, c, a. A repeat adds to the existing
// list and does not move the name, which leaves b, a, c.
TEST(FormValues, KeepsNamesInOrderOfFirstAppearance) {
  http::FormValues values;
  values.add("b", "1");
  values.add("a", "2");
  values.add("b", "3");
  http::FormValues more;
  more.add("c", "4");
  more.add("a", "5");
  values.merge(more);
  std::vector<std::string> names;
  for (const auto& [name, list] : values) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(values.find("a")->all(), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(values.first("b"), "1");
  // first gives an empty string for an unknown name, just as it would for a name whose first value
  // is empty. Use find to tell the two apart.
  EXPECT_EQ(values.first("missing"), "");
}

// Enough names that the index grows several times, with repeats spread among them.
TEST(FormValues, ManyNamesKeepTheirOrderAndValues) {
  constexpr int kNames = 5000;
  http::FormValues values;
  // The first round creates the names and the second has to find each one again among all 5000, so
  // a lookup that missed would show up as a duplicate name or a short list.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kNames; ++i) values.add("n" + std::to_string(i), std::to_string(round));
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kNames));
  int i = 0;
  for (const auto& [name, list] : values) {
    // ASSERT stops at the first mismatch, where EXPECT could print thousands of failures.
    ASSERT_EQ(name, "n" + std::to_string(i++));
    ASSERT_EQ(list.all(), (std::vector<std::string>{"0", "1"}));
  }
  // "n" is a prefix of every stored name and "n5000" is one past the last, so neither may match.
  EXPECT_FALSE(values.find("n"));
  EXPECT_FALSE(values.find("n5000"));
}

TEST(FormValues, MergeAppendsByNameAndAddsNewNamesAtTheEnd) {
  http::FormValues values;
  http::FormValues more;
  for (int i = 0; i < 1000; ++i) values.add("a" + std::to_string(i), "x");
  // Counting down from 999, an even number gives an "a" name that values already holds and an odd
  // one gives a new "b" name. So 500 entries extend existing lists and 500 are appended: 1000 +
  // 500 = 1500 names.
  for (int i = 999; i >= 0; --i) more.add((i % 2 == 0 ? "a" : "b") + std::to_string(i), "y");
  values.merge(more);
  ASSERT_EQ(values.size(), 1500u);
  EXPECT_EQ(values.find("a0")->all(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(values.find("a1")->all(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(values.find("b1")->all(), (std::vector<std::string>{"y"}));
  // New names come in other's order: b999 first.
  EXPECT_EQ(std::next(values.begin(), 1000)->first, "b999");
  // The countdown meets its last odd number at 1, so b1 ends the list.
  EXPECT_EQ(std::prev(values.end())->first, "b1");
}

// A copy finds names on its own, and adding to it leaves the original alone.
TEST(FormValues, CopiesAreIndependent) {
  http::FormValues values;
  for (int i = 0; i < 100; ++i) values.add(std::to_string(i), "v");
  http::FormValues copy = values;
  // Tripling the number of names makes the copy grow well past the original, which would expose
  // any storage the two still shared.
  for (int i = 100; i < 300; ++i) copy.add(std::to_string(i), "w");
  // "7" is in both forms by now, so this checks that the list of values was copied too, not just
  // the set of names.
  copy.add("7", "w");
  EXPECT_EQ(values.size(), 100u);
  EXPECT_FALSE(values.find("150"));
  EXPECT_EQ(values.find("7")->all(), (std::vector<std::string>{"v"}));
  EXPECT_EQ(copy.find("7")->all(), (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(copy.first("299"), "w");
  // Only moved is read from here on; nothing is assumed about what is left in copy.
  http::FormValues moved = std::move(copy);
  EXPECT_EQ(moved.first("150"), "w");
}

TEST(FormValues, EmptyNamesAndEmptyFormsAreFound) {
  http::FormValues values;
  // Looks up names in a form that has had nothing added yet.
  EXPECT_FALSE(values.find(""));
  EXPECT_EQ(values.first("a"), "");
  values.add("", "v");
  // An empty value counts as a value: the list grows to two entries.
  values.add("", "");
  EXPECT_EQ(values.find("")->all(), (std::vector<std::string>{"v", ""}));
}

// Parsed text, added values and merges keep the order of names and of each name's values.
TEST(FormValues, ParsedAndAddedValuesMergeInOrder) {
  // "+" decodes to a space and %21 to "!", so the first value of b is " x!".
  http::FormValues all = http::parseQuery("a=1&b=+x%21&a=2").values;
  http::FormValues added;
  added.add("b", "3");
  added.add("c", "4");
  // The merged form is a temporary that ends with this statement, yet its values are read further
  // down, so merge has to leave all with values that outlast it. This merge also runs before the
  // next one, which is why c holds 5 before 4.
  all.merge(http::parseQuery("c=5&a=6").values);
  all.merge(added);
  EXPECT_EQ(all.toMap(), (Values{{"a", {"1", "2", "6"}}, {"b", {" x!", "3"}}, {"c", {"5", "4"}}}));
  std::vector<std::string> names;
  for (const auto& [name, list] : all) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all.find("b")->all(), (std::vector<std::string>{" x!", "3"}));
  EXPECT_EQ(all.find("c")->size(), 2u);
  EXPECT_EQ(all.first("b"), " x!");
}

// A body of one name repeated holds one name; its values are still all there, in order.
TEST(FormValues, RepeatedNamesAreOneField) {
  std::string body;
  // Each "a&" is a name without "=", so it adds one empty value to a.
  for (int i = 0; i < 100000; ++i) body += "a&";
  // The tail adds "last" and "A" (from %41), which makes 100000 + 2 = 100002 values. The pair
  // b=%zz is dropped with an error, so b never becomes a name and the size stays 1.
  body += "a=last&b=%zz&a=%41";
  const auto parsed = http::viewQuery(body);
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->message, "invalid URL escape \"%zz\"");
  ASSERT_EQ(parsed.values.size(), 1u);
  const auto a = parsed.values.find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 100002u);
  EXPECT_EQ(a->front(), "");
  const auto all = a->all();
  ASSERT_EQ(all.size(), 100002u);
  EXPECT_EQ(all[all.size() - 2], "last");
  EXPECT_EQ(all.back(), "A");
}

TEST(MediaType, ParsesParametersAndQuotedStrings) {
  // The type and the parameter names come back in lower case, while values keep their case. Inside
  // quotes, a backslash before a quote mark is an escape and disappears.
  auto media = http::parseMediaType(R"(Form-Data; Name="a \"b\""; filename=x.txt)");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->type, "form-data");
  EXPECT_EQ(media->params.at("name"), "a \"b\"");
  EXPECT_EQ(media->params.at("filename"), "x.txt");

  // These backslashes stand before ordinary letters and are kept, so a Windows path survives
  // unchanged.
  auto windows = http::parseMediaType(R"(form-data; filename="C:\dir\f.txt")");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->params.at("filename"), R"(C:\dir\f.txt)");

  // The extended form carries a character set and percent-encoded bytes. The value is stored under
  // the plain name, without the star, as the decoded UTF-8 bytes.
  auto encoded = http::parseMediaType("form-data; name*=utf-8''%E2%82%AC");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->params.at("name"), "\xE2\x82\xAC");

  // A trailing semicolon is tolerated. A repeated parameter, a missing subtype, a parameter
  // without a name and empty text each make the whole value invalid.
  EXPECT_TRUE(http::parseMediaType("text/plain;"));
  EXPECT_FALSE(http::parseMediaType("text/plain; a=1; a=2"));
  EXPECT_FALSE(http::parseMediaType("text/"));
  EXPECT_FALSE(http::parseMediaType("text/plain; =x"));
  EXPECT_FALSE(http::parseMediaType(""));
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  // The quotes are removed and the space inside them stays part of the boundary.
  EXPECT_EQ(http::multipartBoundary(R"(multipart/form-data; boundary="a b")").value(), "a b");
  EXPECT_FALSE(http::multipartBoundary("multipart/form-data"));
  EXPECT_FALSE(http::multipartBoundary("text/plain; boundary=x"));
}

// One body that gathers the delimiter edge cases: text before the first and after the last
// delimiter, a line that starts like a delimiter but goes on with other text, a delimiter followed
// by spaces, a header folded onto a second line, and a part with no content.
const std::string body =
    "preamble\r\n"
    "--XX\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "one\r\n--XXnot a boundary\r\n"
    "--XX  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file content\r\n"
    "--XX\r\n"
    "Content-Disposition: form-data;\r\n name=\"a\"\r\n"
    "\r\n"
    "\r\n"
    "--XX\r\n"
    "Content-Disposition: attachment; name=\"skipped\"\r\n"
    "\r\n"
    "x\r\n"
    "--XX\r\n"
    "Content-Disposition: form-data; name=\"b\"\r\n"
    "\r\n"
    "two\r\n"
    "--XX--\r\n"
    "epilogue";

TEST(Multipart, ReadsValuePartsAndSkipsFiles) {
  auto values = http::parseMultipartForm(body, "XX");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(values) << values.error().message;
  // The line break before a delimiter belongs to the delimiter, so the first a ends in "boundary"
  // without one. The folded part adds the empty second value. The part with a filename is left
  // out, and so is the attachment, which is not form-data.
  EXPECT_EQ(values->toMap(), (Values{{"a", {"one\r\n--XXnot a boundary", ""}}, {"b", {"two"}}}));
}

TEST(Multipart, AcceptsBareLineFeeds) {
  // The same line ending rules hold for a lone line feed: the one before the delimiter is not part
  // of "v".
  auto values = http::parseMultipartForm("--b\nContent-Disposition: form-data; name=x\n\nv\n--b--\n", "b");
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(values->toMap(), (Values{{"x", {"v"}}}));
}

// In order: no closing delimiter, a header line without a colon, text that ends inside a part's
// header, and text after the closing delimiter on its line. The last two start with a complete
// part, and that part is not returned either.
TEST(Multipart, MalformedBodiesFailWhole) {
  for (std::string bad : {
           "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nno end",
           "--b\r\nno colon here\r\n\r\nv\r\n--b--\r\n",
           "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--b\r\ngarbage",
           "--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--b-- trailing\r\n",
       }) {
    EXPECT_FALSE(http::parseMultipartForm(bad, "b")) << bad;
  }
  // A closing delimiter alone is a valid body without parts.
  EXPECT_TRUE(http::parseMultipartForm("--b--", "b"));
}

// Builds the request in memory, with no server involved. The query is given without its leading
// "?".
http::Request postRequest(std::string contentType, std::string body, std::string query) {
  http::Request request;
  request.method = "POST";
  request.rawQuery = std::move(query);
  request.headers.set("Content-Type", contentType);
  request.body = std::move(body);
  return request;
}

TEST(RequestForm, UrlEncodedBodyComesBeforeTheQuery) {
  auto request = postRequest("application/x-www-form-urlencoded; charset=utf-8", "a=body&b=2", "a=query&c=3");
  // For a name found in both places the body's value comes first, so formValue, which returns the
  // first one, prefers the body. postForm leaves the query out.
  EXPECT_EQ(request.form().toMap(), (Values{{"a", {"body", "query"}}, {"b", {"2"}}, {"c", {"3"}}}));
  EXPECT_EQ(request.formValue("a"), "body");
  EXPECT_EQ(request.postForm().toMap(), (Values{{"a", {"body"}}, {"b", {"2"}}}));
  EXPECT_TRUE(request.multipartForm().empty());
}

TEST(RequestForm, QueryComesBeforeMultipartValues) {
  auto request =
      postRequest("multipart/form-data; boundary=b",
                  "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nmultipart\r\n--b--\r\n", "a=query");
  // The order is the reverse of the URL-encoded case: here the query's value leads and the
  // multipart value follows.
  EXPECT_EQ(request.form().toMap(), (Values{{"a", {"query", "multipart"}}}));
  EXPECT_EQ(request.multipartForm().toMap(), (Values{{"a", {"multipart"}}}));
  EXPECT_EQ(request.postForm().toMap(), (Values{{"a", {"multipart"}}}));
}

TEST(RequestForm, BodyIsReadOnlyForPostPutAndPatch) {
  auto request = postRequest("application/x-www-form-urlencoded", "a=body", "q=1");
  // The method is changed before any form is read. With GET the body is ignored, even though its
  // Content-Type is a form type.
  request.method = "GET";
  EXPECT_EQ(request.form().toMap(), (Values{{"q", {"1"}}}));
}

TEST(RequestForm, BrokenPartsAreLeftOut) {
  // A bad pair in the body or in the query is dropped without a sign to the caller of form, and
  // its neighbours are kept.
  auto request = postRequest("application/x-www-form-urlencoded", "a=%zz&b=1", "c=%&d=2");
  EXPECT_EQ(request.form().toMap(), (Values{{"b", {"1"}}, {"d", {"2"}}}));
  // A multipart body fails as a whole, so only the query's values remain.
  auto multipart = postRequest("multipart/form-data; boundary=b", "--b\r\nbroken", "q=1");
  EXPECT_EQ(multipart.form().toMap(), (Values{{"q", {"1"}}}));
}

// Without query values the form is the body's alone, in the body's order, and stays so in copies.
TEST(RequestForm, WithoutAQueryTheFormIsTheBodys) {
  // The query "&" is not empty text but holds no pairs, so it must count as no query values.
  auto request = postRequest("application/x-www-form-urlencoded", "b=1&a=2&b=3", "&");
  EXPECT_EQ(request.form().toMap(), (Values{{"a", {"2"}}, {"b", {"1", "3"}}}));
  EXPECT_EQ(request.form().begin()->first, "b");
  // Comparing addresses shows that form hands out the body's form itself and not a merged copy of
  // it.
  EXPECT_EQ(&request.form(), &request.postForm());
  const http::Request copy = request;
  EXPECT_EQ(copy.form().toMap(), request.form().toMap());
  auto multipart = postRequest("multipart/form-data; boundary=b",
                               "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nm\r\n--b--\r\n", "");
  EXPECT_EQ(multipart.form().toMap(), (Values{{"a", {"m"}}}));
  EXPECT_EQ(multipart.postForm().toMap(), (Values{{"a", {"m"}}}));
}

// The forms view the request's own text: a moved or copied request, whose short body
// moved out of its old place, parses its own.
TEST(RequestForm, AMovedOrCopiedRequestReadsItsOwnText) {
  // %32 decodes to "2", so b has a value that differs from the request's raw text, while a and c
  // can be read as they stand. The heap allocation lets the test destroy the source early.
  auto original = std::make_unique<http::Request>(postRequest("application/x-www-form-urlencoded", "a=1&b=%32", "c=3"));
  // Reading a value first means the original has already parsed its forms when it is moved, so
  // anything kept from that parse must not be carried along as it was.
  EXPECT_EQ(original->formValue("b"), "2");
  http::Request moved = std::move(*original);
  const http::Request copied = moved;
  // With the source gone before the checks, a form that still pointed into it would read freed
  // memory.
  original.reset();
  // The cast gives both list elements the same type, which the braced list needs: moved is not
  // const and copied is.
  for (const http::Request* request : {static_cast<const http::Request*>(&moved), &copied}) {
    EXPECT_EQ(request->form().toMap(), (Values{{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}}));
    EXPECT_EQ(request->postForm().toMap(), (Values{{"a", {"1"}}, {"b", {"2"}}}));
  }
}

}  // namespace
