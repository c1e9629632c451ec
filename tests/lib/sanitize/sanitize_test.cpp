/*
 * Feeds markup to the strict and the ugc policy and compares the result with exact text, or looks
 * for leftover angle brackets. Two tables of Case rows cover short inputs. The Characters tests
 * build control characters, noncharacters and private-use characters in bulk and check what
 * becomes of them. The Pathological tests use very large markup, or put 1001 span tags in front of
 * an input, to get past the bound where the parser is used, and then check the policies again.
 * Some ugc expectations differ there, so rows cannot be moved between the two modes unchecked.
 */
#include "sanitize/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The name doubles as the GoogleTest case name, so it has to be unique within its table and made
// of letters, digits and underscores. Input and want are std::string because some rows contain a
// NUL byte.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// Prints the name alone, which keeps raw control bytes out of the test listing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StrictTest : public testing::TestWithParam<Case> {};

TEST_P(StrictTest, Sanitises) { EXPECT_EQ(sanitize::strict(GetParam().input), GetParam().want); }

using namespace std::string_literals;

// Text is decoded first and escaped afterwards: "&amp;lt;" becomes "&lt;" and is written as
// "&amp;lt;" again, while "&eacute;" stays a plain character. Some rows differ from what an HTML
// parser's tree would give: "y" stays after "x" in the table row instead of moving in front of the
// table, and the newline after "<pre>" is kept. Rows with an embedded NUL need the s suffix, since
// a plain literal would end at that byte. "\013B" is octal because a hex escape would take the B
// as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictTest,
    testing::Values(Case{"empty", "", ""}, Case{"whitespace_only_unchanged", " \t\r\n ", " \t\r\n "},
                    Case{"unicode_whitespace_only_unchanged", "\u00a0\u3000", "\u00a0\u3000"},
                    Case{"plain", "hello world", "hello world"},
                    Case{"bold_and_ampersand", "message: I <b>love</b> R&D<br>\n", "message: I love R&amp;D\n"},
                    Case{"special_characters_escaped", "it's \"x\" > y", "it&#39;s &#34;x&#34; &gt; y"},
                    Case{"stray_less_than", "a < b and 1<2", "a &lt; b and 1&lt;2"},
                    Case{"script_with_content", "a<script>alert(1)</script>b", "ab"},
                    Case{"unclosed_script_swallows_rest", "a: 1<br>\nb: <script>x<br>\nc: 3<br>\n", "a: 1\nb: "},
                    Case{"style_and_title", "<style>p{}</style>x<title>T</title>y", "xy"},
                    Case{"iframe_noembed_noframes", "<iframe>i</iframe>1<noembed>n</noembed>2<noframes>f</noframes>3",
                         "123"},
                    Case{"noscript_object", "<noscript><b>n</b></noscript>1<object><p>o</p></object>2", "12"},
                    Case{"nostyle", "a<nostyle>hidden</nostyle>b", "ab"},
                    Case{"nostyle_closed_early_drops_the_rest", "<div><nostyle>a</div>b</nostyle>c", ""},
                    Case{"svg_script", "<svg><script>s</script></svg>k", "k"},
                    Case{"comment", "a<!-- secret -->b<!--unclosed", "ab"}, Case{"doctype", "<!DOCTYPE html>x", "x"},
                    Case{"crlf_and_lone_cr", "a\r\nb\rc", "a\nb\nc"},
                    Case{"entities", "&amp;lt; &eacute; &#39; &#x41;", "&amp;lt; \u00e9 &#39; A"},
                    Case{"self_closing_and_attributes", "<img src=x onerror=alert(1)/>z<br/>", "z"},
                    Case{"unfinished_tag", "a<b", "a"},
                    Case{"table_text_kept_in_source_order", "<table><td>x</td>y</table>z", "xyz"},
                    Case{"misnested_formatting", "<b>a<p>b</b>c", "abc"},
                    Case{"textarea_content_is_text", "<textarea><b>x</b></textarea>", "&lt;b&gt;x&lt;/b&gt;"},
                    Case{"pre_keeps_leading_newline", "<pre>\nx</pre>", "\nx"}, Case{"nul_dropped", "a\0b"s, "ab"},
                    Case{"numeric_reference_out_of_range", "a&#x110000;b&#x9999999999999999;c", "a\uFFFDb\uFFFDc"},
                    Case{"control_kept", "A\013B", "A\013B"},
                    Case{"controls_kept_nul_dropped", "a\x01\x1f\x7f\u0080\u009f\0b"s, "a\x01\x1f\x7f\u0080\u009fb"},
                    Case{"noncharacters_kept", "\uFDD0\U0001FFFE\U0010FFFF", "\uFDD0\U0001FFFE\U0010FFFF"},
                    Case{"private_use_kept", "\U0010FFFD\U0010FF00 \U0010FFFD\U0010FFFD\U0010FF7D \U0010FFFD",
                         "\U0010FFFD\U0010FF00 \U0010FFFD\U0010FFFD\U0010FF7D \U0010FFFD"},
                    Case{"controls_inside_markup", "<b>a\x01</b><p>\x02<i>\x03</p>\x04", "a\x01\x02\x03\x04"},
                    Case{"controls_in_table_text", "<table>\x01<td>x\x02</td>\x03y</table>", "\x01x\x02\x03y"},
                    Case{"controls_in_textarea", "<textarea>\x01<b>\x02</textarea>", "\x01&lt;b&gt;\x02"},
                    Case{"controls_in_dropped_parts", "a<!--\x01-->b<script>\x02</script>c<x \x03>d", "abcd"},
                    Case{"control_references", "&#1;&#x7F;&#x80;", "\x01\x7f\u20ac"},
                    Case{"broken_utf8_before_control", "\xF4\x8F\xBF\x01", "\uFFFD\x01"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class UgcTest : public testing::TestWithParam<Case> {};

TEST_P(UgcTest, Sanitises) { EXPECT_EQ(sanitize::ugc(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UgcTest,
    testing::Values(
        Case{"whitespace_only_unchanged", "  ", "  "},
        Case{"formatting_kept", "<b>b</b><i>i</i><em>e</em><strong>s</strong><code>c</code>",
             "<b>b</b><i>i</i><em>e</em><strong>s</strong><code>c</code>"},
        Case{"blocks_kept", "<p>p</p><blockquote>q</blockquote><ul><li>u</li></ul><ol><li>o</li></ol>a<br>b",
             "<p>p</p><blockquote>q</blockquote><ul><li>u</li></ul><ol><li>o</li></ol>a<br>b"},
        Case{"attributes_dropped", "<p class=x onclick=\"y()\">t</p>", "<p>t</p>"},
        Case{"unclosed_closed", "<b>bold", "<b>bold</b>"},
        Case{"http_link", "<a href=\"http://example.com/?a=1&amp;b=2\" title=t>x</a>",
             "<a href=\"http://example.com/?a=1&amp;b=2\" rel=\"nofollow\">x</a>"},
        Case{"https_and_mailto", "<a href='HTTPS://e.org'>1</a><a href=\"mailto:a@b.c\">2</a>",
             "<a href=\"HTTPS://e.org\" rel=\"nofollow\">1</a><a href=\"mailto:a@b.c\" rel=\"nofollow\">2</a>"},
        Case{"javascript_href_dropped", "<a href=\"javascript:alert(1)\">x</a>", "x"},
        Case{"obfuscated_javascript_href_dropped", "<a href=\" java&#x09;script:alert(1)\">x</a>", "x"},
        Case{"relative_href_dropped", "<a href=\"/path\">x</a><a>y</a>", "xy"},
        Case{"href_quote_escaped", "<a href='http://e.org/\"onmouseover=x'>x</a>",
             "<a href=\"http://e.org/&#34;onmouseover=x\" rel=\"nofollow\">x</a>"},
        Case{"script_dropped_with_content", "a<script>alert(1)</script><style>x</style>b", "ab"},
        Case{"other_tags_dropped", "<div><span>t</span></div><img src=x>", "t"},
        Case{"text_escaped", "it's <3 & \"so\"", "it&#39;s &lt;3 &amp; &#34;so&#34;"},
        Case{"path_like", "foo/<script>x</script>bar", "foo/bar"},
        Case{"controls_kept_nul_dropped", "<b>a\x01\0</b>\x7f\u0085"s, "<b>a\x01</b>\x7f\u0085"},
        Case{"control_in_link", "<a href=\"\x01http://e.org/\x02x\">x\x03</a>",
             "<a href=\"http://e.org/\x02x\" rel=\"nofollow\">x\x03</a>"},
        Case{"javascript_behind_control_dropped", "<a href=\"\x01javascript:alert(1)\">x</a>", "x"},
        Case{"private_use_in_link", "<a href=\"http://e.org/\U0010FFFD\U0010FF01\">\U0010FFFD</a>",
             "<a href=\"http://e.org/\U0010FFFD\U0010FF01\" rel=\"nofollow\">\U0010FFFD</a>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Reserves the full length up front, since callers ask for as many as 200000 copies.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// What the parser would read as U+FFFD: C0 controls but tab, LF, FF and CR (NUL is dropped),
// DEL, C1 controls and noncharacters.
std::vector<std::string> replacedByTheParser() {
  std::vector<std::string> runes;
  // Of the 31 values from 0x01 to 0x1F, four are skipped and 27 remain; vertical tab is among
  // those kept in the list.
  for (char c = 0x01; c < 0x20; ++c)
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r') runes.emplace_back(1, c);
  runes.emplace_back("\x7f");
  // U+0080 to U+009F encode as C2 followed by the code point's own value, so the counter serves
  // directly as the second byte. It is unsigned because these values do not fit a signed char.
  for (unsigned char c = 0x80; c <= 0x9F; ++c) runes.push_back(std::string("\xC2") + static_cast<char>(c));
  // EF B7 90 to EF B7 AF are the 32 noncharacters U+FDD0 to U+FDEF.
  for (unsigned char c = 0x90; c <= 0xAF; ++c) runes.push_back(std::string("\xEF\xB7") + static_cast<char>(c));
  runes.emplace_back("\uFFFE");
  runes.emplace_back("\uFFFF");
  // The last two code points of a plane share their first three UTF-8 bytes. Plane 1 gives F0 9F
  // BF, so BE and BF complete U+1FFFE and U+1FFFF. Plane 16 gives F4 8F BF for U+10FFFE and
  // U+10FFFF.
  for (char32_t plane = 1; plane <= 0x10; ++plane) {
    const std::string lead{static_cast<char>(0xF0 | plane >> 2), static_cast<char>(0x80 | (plane & 3) << 4 | 0xF),
                           '\xBF'};
    runes.push_back(lead + '\xBE');
    runes.push_back(lead + '\xBF');
  }
  return runes;
}

// The visitor's characters pass both policies, in text and inside kept or dropped markup.
TEST(Characters, EveryOneTheParserWouldReplaceIsKept) {
  const std::vector<std::string> runes = replacedByTheParser();
  // 27 C0 controls, DEL, 32 C1 controls, 32 noncharacters from U+FDD0, then two for each of the 17
  // planes: 27 + 1 + 32 + 32 + 34 = 126. The check stops the test if the helper builds a different
  // set.
  ASSERT_EQ(runes.size(), 126u);
  std::string all;
  for (const std::string& r : runes) {
    all += r;
    EXPECT_EQ(sanitize::strict("a" + r + "b"), "a" + r + "b");
    EXPECT_EQ(sanitize::strict("<p>" + r + "<span>" + r), r + r);
    EXPECT_EQ(sanitize::ugc("a" + r + "b"), "a" + r + "b");
    EXPECT_EQ(sanitize::ugc("<b>" + r + "</b><div>" + r), "<b>" + r + "</b>" + r);
  }
  // Puts the whole set into a single input, where the characters have to stay distinct from one
  // another. The NUL behind them is the one byte that disappears.
  EXPECT_EQ(sanitize::strict("x" + all + "\0y"s), "x" + all + "y");
  EXPECT_EQ(sanitize::ugc("<i>" + all + "\0</i>"s), "<i>" + all + "</i>");
  // The same set again, now behind enough tags to be read without the parser. Neither policy keeps
  // span, so the prefix adds nothing to the output.
  const std::string many = repeat("<span>", 1001);
  EXPECT_EQ(sanitize::strict(many + "x" + all + "\0y"s), "x" + all + "y");
  EXPECT_EQ(sanitize::ugc(many + "x" + all + "\0y"s), "x" + all + "y");
}

// Private-use characters that references name are text like any other, next to controls too.
TEST(Characters, ReferencesToPrivateUseStayWhatTheyName) {
  // Both reference strings name these five characters in this order. They vary the spelling: hex
  // in either case, "x" and "X", decimal, a leading zero, and a missing semicolon where the next
  // "&" ends the number. Decimal 1113982 is 0x10FF7E.
  const std::string named = "\U0010FF7E\U0010FF00\U0010FF7E\U0010FF7E\U0010FFFD";
  for (const char* refs :
       {"&#x10FF7E;&#x10ff00;&#x10FF7E&#X10FF7E;&#x10FFFD;", "&#1113982;&#1113856;&#01113982;&#1113982&#1114109;"}) {
    EXPECT_EQ(sanitize::strict(std::string(refs) + "\x01"), named + "\x01") << refs;
    EXPECT_EQ(sanitize::ugc(std::string("<b>") + refs + "\x01</b>"), "<b>" + named + "\x01</b>") << refs;
  }
  // Naming every private-use character the sanitiser could carry a control with leaves none.
  std::string every;
  std::string want;
  // Covers 128 code points, 0x10FF7E to 0x10FFFD. The expected text is gathered by sanitising one
  // reference at a time, with no control character beside it.
  for (int r = 0x10FF7E; r <= 0x10FFFD; ++r) {
    every += "&#" + std::to_string(r) + ";";
    want += sanitize::strict("&#" + std::to_string(r) + ";");
  }
  EXPECT_EQ(sanitize::strict(every + "\x01"), want + "\uFFFD");
}

// Whatever the markup, no tag of the input survives strict sanitising.
TEST(Strict, NeverLeavesAngleBrackets) {
  // Nested, split and cut-off tags, plus foreign content where parsing rules change. The check is
  // for the two bracket characters alone, because escaped text such as "&lt;" is allowed to
  // remain.
  const char* inputs[] = {"<<b>>",
                          "<scr<script>ipt>alert(1)</script>",
                          "</",
                          "<a href='<b>'>x</a>",
                          "<svg><![CDATA[<b>]]></svg>",
                          "<math><mtext><table><mglyph><style><img>"};
  for (const char* input : inputs) {
    const std::string out = sanitize::strict(input);
    EXPECT_EQ(out.find_first_of("<>"), std::string::npos) << input << " -> " << out;
  }
}

// Deeply nested markup is walked without recursion.
TEST(Strict, DeepNesting) {
  std::string html;
  for (int i = 0; i < 20000; ++i) html += "<b>";
  html += "x";
  EXPECT_EQ(sanitize::strict(html), "x");
  // The ugc policy keeps all these tags, so the position of "x" proves that none was lost: 8 bytes
  // for "<ul><li>" and 3 for each "<b>", which makes 60008.
  EXPECT_EQ(sanitize::ugc("<ul><li>" + html).find("x"), 8u + 3u * 20000u);
}

// Markup that would cost the parser seconds (deep nesting, thousands of attributes on one
// tag) is read in one pass instead.
TEST(Pathological, NestingAndAttributesAreCheap) {
  // No time limit is asserted; the expected text is checked, and a slow path would show in the
  // running time.
  EXPECT_EQ(sanitize::strict(repeat("<div>", 200000) + "x"), "x");
  EXPECT_EQ(sanitize::ugc(repeat("<div>", 200000) + "x"), "x");
  EXPECT_EQ(sanitize::strict(repeat("<ul>x", 100000)), repeat("x", 100000));
  std::string attributes = "<a";
  // The number makes the attribute names distinct, so they cannot be folded together as
  // duplicates.
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i);
  attributes += ">t</a>";
  EXPECT_EQ(sanitize::strict(attributes), "t");
  // The tag carries no href, so ugc drops it and keeps the text.
  EXPECT_EQ(sanitize::ugc(attributes), "t");
  EXPECT_EQ(sanitize::strict("<b>x</b>" + repeat(" word", 5000)), "x" + repeat(" word", 5000));
}

// Past that bound the policies still hold: many tags in front change nothing of what follows.
TEST(Pathological, StrictPolicyHoldsWithoutTheParser) {
  const std::string many = repeat("<span>", 1001);
  // The nested object row needs a depth count: the first "</object>" closes the inner element, so
  // "secret" is still inside the outer one and is dropped. In the title='>' row the quoted bracket
  // must not end the tag.
  const std::pair<std::string, std::string> cases[] = {
      {"a<script>alert(1)</script>b", "ab"},
      {"a: 1<br>\nb: <script>x<br>\nc: 3<br>\n", "a: 1\nb: "},
      {"<style>p{}</style>x<title>T</title>y", "xy"},
      {"<object><object></object>secret</object>k", "k"},
      {"a<!-- secret -->b<!--unclosed", "ab"},
      {"<!DOCTYPE html>x<?php y ?>z</ >w", "xzw"},
      {"it's \"x\" > y", "it&#39;s &#34;x&#34; &gt; y"},
      {"a < b and 1<2", "a &lt; b and 1&lt;2"},
      {"<img src=x onerror=alert(1)/>z<a title='>'>t</a>", "zt"},
      {"&amp;lt; &eacute; &#39; &#x41;", "&amp;lt; \u00e9 &#39; A"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"a<b", "a"},
  };
  for (const auto& [tail, want] : cases) EXPECT_EQ(sanitize::strict(many + tail), want) << tail;
  for (const char* input : {"<<b>>", "<scr<script>ipt>alert(1)</script>", "</", "<a href='<b>'>x</a>",
                            "<svg><![CDATA[<b>]]></svg>", "<math><mtext><table><mglyph><style><img>"}) {
    const std::string out = sanitize::strict(many + input);
    EXPECT_EQ(out.find_first_of("<>"), std::string::npos) << input << " -> " << out;
  }
}

// Expectations here are stricter than in the UgcTest table: even an http link loses its tag, and
// references are not decoded, so "&lt;" comes out as "&amp;lt;". Kept tags still have to balance.
// In "<i>a<b>b</i>c</b>" the "</i>" closes the open b first, and the later "</b>" finds nothing to
// close and vanishes.
TEST(Pathological, UgcPolicyHoldsWithoutTheParser) {
  const std::string many = repeat("<span>", 1001);
  const std::pair<std::string, std::string> cases[] = {
      {"<p class=x onclick=\"y()\">t</p>", "<p>t</p>"},
      {"<B>x</B>", "<b>x</b>"},
      {"<b>bold", "<b>bold</b>"},
      {"<i>a<b>b</i>c</b>", "<i>a<b>b</b></i>c"},
      {"</b>x", "x"},
      {"a<br/>b</br>c", "a<br>b<br>c"},
      {"<a href=\"http://e.org\">x</a><a href=\"javascript:alert(1)\">y</a>", "xy"},
      {"a<script>alert(1)</script><style>x</style>b", "ab"},
      {"it's <3 & \"so\"", "it&#39;s &lt;3 &amp; &#34;so&#34;"},
      {"&lt;script&gt;", "&amp;lt;script&amp;gt;"},
      {"a\r\nb\rc", "a\nb\nc"},
  };
  for (const auto& [tail, want] : cases) EXPECT_EQ(sanitize::ugc(many + tail), want) << tail;
}

}  // namespace
