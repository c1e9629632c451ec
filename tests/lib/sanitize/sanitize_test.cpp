#include "sanitize/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StrictTest : public testing::TestWithParam<Case> {};

TEST_P(StrictTest, Sanitises) { EXPECT_EQ(sanitize::strict(GetParam().input), GetParam().want); }

using namespace std::string_literals;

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
                    Case{"numeric_reference_out_of_range", "a&#x110000;b&#x9999999999999999;c", "a\uFFFDb\uFFFDc"}),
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
        Case{"path_like", "foo/<script>x</script>bar", "foo/bar"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whatever the markup, no tag of the input survives strict sanitising.
TEST(Strict, NeverLeavesAngleBrackets) {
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
  EXPECT_EQ(sanitize::ugc("<ul><li>" + html).find("x"), 8u + 3u * 20000u);
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Markup that would cost the parser seconds (deep nesting, thousands of attributes on one
// tag) is read in one pass instead.
TEST(Pathological, NestingAndAttributesAreCheap) {
  EXPECT_EQ(sanitize::strict(repeat("<div>", 200000) + "x"), "x");
  EXPECT_EQ(sanitize::ugc(repeat("<div>", 200000) + "x"), "x");
  EXPECT_EQ(sanitize::strict(repeat("<ul>x", 100000)), repeat("x", 100000));
  std::string attributes = "<a";
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i);
  attributes += ">t</a>";
  EXPECT_EQ(sanitize::strict(attributes), "t");
  EXPECT_EQ(sanitize::ugc(attributes), "t");
  EXPECT_EQ(sanitize::strict("<b>x</b>" + repeat(" word", 5000)), "x" + repeat(" word", 5000));
}

// Past that bound the policies still hold: many tags in front change nothing of what follows.
TEST(Pathological, StrictPolicyHoldsWithoutTheParser) {
  const std::string many = repeat("<span>", 1001);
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
