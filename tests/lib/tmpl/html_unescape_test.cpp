// Attribute values decoded as a browser's tokenizer decodes them.

#include "html_unescape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UnescapeCase {
  const char* text;
  const char* want;
};

class HtmlUnescape : public testing::TestWithParam<UnescapeCase> {};

TEST_P(HtmlUnescape, DecodesAsABrowserInAnAttributeValue) {
  EXPECT_EQ(tmpl::detail::htmlUnescape(GetParam().text), GetParam().want) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Named, HtmlUnescape,
                         testing::Values(UnescapeCase{"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
                                         UnescapeCase{"&Tab;&NewLine;", "\t\n"},
                                         UnescapeCase{"&grave;&bsol;&colon;&lpar;&rpar;&semi;", "`\\:();"},
                                         UnescapeCase{"&nbsp;&copy;&euro;&hellip;", "\u00a0\u00a9\u20ac\u2026"},
                                         // Two code points; the longest name of all.
                                         UnescapeCase{"&NotEqualTilde;", "\u2242\u0338"},
                                         UnescapeCase{"&CounterClockwiseContourIntegral;", "\u2233"},
                                         // Names are case-sensitive; only some have an upper-case form.
                                         UnescapeCase{"&AMP;&Amp;&amP;", "&&Amp;&amP;"},
                                         UnescapeCase{"&unknown;&;&", "&unknown;&;&"},
                                         // Decoded once: the result is not read again.
                                         UnescapeCase{"&amp;amp;&amp;lt;", "&amp;&lt;"}));

// Legacy names need no ';', unless '=' or a letter or digit follows.
INSTANTIATE_TEST_SUITE_P(Legacy, HtmlUnescape,
                         testing::Values(UnescapeCase{"&amp", "&"}, UnescapeCase{"&amp-&lt &gt.", "&-< >."},
                                         UnescapeCase{"&ampx&amp=&amp1", "&ampx&amp=&amp1"},
                                         UnescapeCase{"&not", "\u00ac"}, UnescapeCase{"&notit;", "&notit;"},
                                         UnescapeCase{"&notin;", "\u2209"}, UnescapeCase{"&notin", "&notin"},
                                         UnescapeCase{"&not;it", "\u00acit"}, UnescapeCase{"&copy2024", "&copy2024"},
                                         UnescapeCase{"&Tab&grave", "&Tab&grave"},
                                         UnescapeCase{"?a=1&copy=2", "?a=1&copy=2"}, UnescapeCase{"&quot", "\""}));

INSTANTIATE_TEST_SUITE_P(Numeric, HtmlUnescape,
                         testing::Values(UnescapeCase{"&#65;&#x42;&#X43;&#x0000044;", "ABCD"},
                                         UnescapeCase{"&#65x&#x42g", "AxBg"},
                                         UnescapeCase{"&#9;&#x1F600;", "\t\U0001F600"},
                                         // No digits: text.
                                         UnescapeCase{"&#;&#x;&#xg;&#a", "&#;&#x;&#xg;&#a"},
                                         // Null, surrogates and numbers past Unicode become U+FFFD.
                                         UnescapeCase{"&#0;&#xD800;&#xDFFF;&#x110000;", "\ufffd\ufffd\ufffd\ufffd"},
                                         UnescapeCase{"&#99999999999999999999;&#xFFFFFFFFFFFF", "\ufffd\ufffd"},
                                         // 0x80 to 0x9F as windows-1252, where it has a character.
                                         UnescapeCase{"&#x80;&#150;&#x9F;", "\u20ac\u2013\u0178"},
                                         UnescapeCase{"&#x81;&#x9D;", "\u0081\u009d"},
                                         UnescapeCase{"&#xFFFF;&#x10FFFF;", "\uffff\U0010ffff"}));

}  // namespace
