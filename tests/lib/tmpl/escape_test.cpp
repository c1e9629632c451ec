// Contextual escaping: what each context makes of hostile values, byte for
// byte as the reference engine writes them, and the templates it refuses.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "render.hpp"

namespace tmpl {
namespace {

using testing::caseName;
using testing::render;
using Case = testing::RenderCase;

// Carries no state of its own; it exists so that the tables below can feed their rows to one
// shared test body. A new case is therefore a new row, not a new test. The function passed last to
// each instantiation turns a row into the test's name suffix, and GoogleTest requires those
// suffixes to be distinct within one table and to consist of letters, digits or underscores, so
// two rows of a table cannot share a name.
class TmplEscape : public ::testing::TestWithParam<Case> {};

TEST_P(TmplEscape, MatchesReference) {
  // A reference is enough here, because GoogleTest keeps the parameter alive for as long as the
  // test runs.
  const Case& c = GetParam();
  // The comparison is on exact bytes, so a different but equivalent escape also fails: "&quot;" in
  // place of "&#34;" would break the first row. That row shows the path of a value: the sample S
  // is <b>"x'&+ and comes out in text as &lt;b&gt;&#34;x&#39;&amp;&#43;, with the plus sign
  // escaped too. The template is streamed into the failure message because the two results alone
  // may not show which construct was being escaped.
  EXPECT_EQ(render(c.text), c.want) << c.text;
}

// Outputs observed from the reference engine for the same template and data.
INSTANTIATE_TEST_SUITE_P(
    Contexts, TmplEscape,
    ::testing::Values(
        Case{"text", "<p>{{.S}}</p>", "<p>&lt;b&gt;&#34;x&#39;&amp;&#43;</p>"},
        Case{"quotedAttrs", "<a title=\"{{.S}}\" class='{{.S}}'>x</a>",
             "<a title=\"&lt;b&gt;&#34;x&#39;&amp;&#43;\" class='&lt;b&gt;&#34;x&#39;&amp;&#43;'>x</a>"},
        Case{"unquotedAttr", "<a title={{.S}} class={{.Sp}}>x</a>",
             "<a title=&lt;b&gt;&#34;x&#39;&amp;&#43; class=x&#32;y>x</a>"},
        Case{"urls", "<a href=\"{{.U}}\">x</a><a href=\"/x?q={{.Q}}\">y</a><a href=\"/{{.Q}}\">z</a>",
             "<a href=\"#ZgotmplZ\">x</a><a href=\"/x?q=a%20b%3fc%3dd%26e\">y</a><a href=\"/a%20b?c=d&amp;e\">z</a>"},
        Case{"urlParts", "<a href=\"http://x/{{.Sp}}?a={{.Sp}}#{{.Sp}}\">x</a>",
             "<a href=\"http://x/x%20y?a=x%20y#x%20y\">x</a>"},
        Case{"urlLikeAttrs", "<div data-url=\"{{.U}}\" data-x=\"{{.U}}\" xlink:href=\"{{.U}}\"></div>",
             "<div data-url=\"#ZgotmplZ\" data-x=\"javascript:alert(1)\" xlink:href=\"#ZgotmplZ\"></div>"},
        Case{"srcset", "<img srcset=\"{{.U}} 1x, {{.Sp}} 2x\">", "<img srcset=\"#ZgotmplZ 1x, x y 2x\">"},
        Case{"eventHandler", "<button onclick=\"f({{.S}}, {{.N}}, {{.L}}, {{.M}}, {{.T}}, {{.F}})\">x</button>",
             "<button onclick=\"f(&#34;\\u003cb\\u003e\\&#34;x&#39;\\u0026&#43;&#34;,  42 , [1,&#34;a&#34;], "
             "{&#34;a&#34;:1,&#34;b&#34;:2},  true ,  1.5 )\">x</button>"},
        Case{"entityInHandler", "<a onclick=\"alert(&quot;{{.S}}&quot;)\">x</a>",
             "<a onclick=\"alert(&quot;\\u003cb\\u003e\\u0022x\\u0027\\u0026\\u002b&quot;)\">x</a>"},
        Case{"script", "<script>var a = {{.S}}; var b = '{{.S}}'; var c = \"{{.Q}}\"; var r = /{{.S}}/;</script>",
             "<script>var a = \"\\u003cb\\u003e\\\"x'\\u0026+\"; var b = "
             "'\\u003cb\\u003e\\u0022x\\u0027\\u0026\\u002b'; "
             "var c = \"a b?c=d\\u0026e\"; var r = /\\u003cb\\u003e\\u0022x\\u0027\\u0026\\u002b/;</script>"},
        Case{"scriptDivision", "<script>{{.N}} / 2; a = b\n/{{.N}}/</script>",
             "<script> 42  / 2; a = b\n/ 42 /</script>"},
        Case{"scriptControlChars", "<script>var a = \"{{\"\\b\\f\\x01\"}}\"; var b = {{\"\\b\\f\\x01\"}}</script>",
             "<script>var a = \"\\u0008\\f\\u0001\"; var b = \"\\u0008\\u000c\\u0001\"</script>"},
        Case{"nonScriptType",
             "<script type=\"text/template\">{{.S}}</script><script type=\"text/javascript\">{{.S}}</script>",
             "<script type=\"text/template\">&lt;b&gt;&#34;x&#39;&amp;&#43;</script>"
             "<script type=\"text/javascript\">\"\\u003cb\\u003e\\\"x'\\u0026+\"</script>"},
        Case{"scriptComments", "<script>// line {{.S}}\nvar x = 1; /* block {{.S}} */ y = 2;\n</script>",
             "<script>\nvar x = 1;    y = 2;\n</script>"},
        Case{"style", "<style>p { color: {{.S}}; width: {{.N}}px; background: url({{.U}}); font: \"{{.Sp}}\" }</style>",
             "<style>p { color: ZgotmplZ; width: 42px; background: url(#ZgotmplZ); font: \"x y\" }</style>"},
        Case{"styleAttr", "<p style=\"color: {{.E}}; x: {{\"expression(alert(1))\"}}; y: {{\"red\"}}\">x</p>",
             "<p style=\"color: ; x: ZgotmplZ; y: red\">x</p>"},
        Case{"cssURL", "<div style=\"background: url('{{.Q}}')\"></div>",
             "<div style=\"background: url('a%20b?c=d&amp;e')\"></div>"},
        Case{"htmlCommentsStripped", "a<!-- secret {{.S}} -->b<!-- -->c", "abc"},
        Case{"trustedHTML", "{{.H}}<a title=\"{{.H}}\">x</a><textarea>{{.H}}{{.S}}</textarea>",
             "<i>h</i><a title=\"h\">x</a><textarea>&lt;i&gt;h&lt;/i&gt;&lt;b&gt;&#34;x&#39;&amp;&#43;</textarea>"},
        Case{"titleRCDATA", "<title>{{.S}} & <b></title>{{.S}}",
             "<title>&lt;b&gt;&#34;x&#39;&amp;&#43; & &lt;b></title>&lt;b&gt;&#34;x&#39;&amp;&#43;"},
        Case{"textLessThan", "a < b {{.N}} <3 <!DOCTYPE html>", "a &lt; b 42 &lt;3 <!DOCTYPE html>"},
        Case{"attrNames", "<a {{\"title\"}}=\"x\" {{\"onclick\"}}=\"y\" {{.E}}>",
             "<a title=\"x\" ZgotmplZ=\"y\" ZgotmplZ>"},
        Case{"emptyUnquoted", "<a title={{.E}}>", "<a title=>"},
        Case{"calledTemplates",
             "{{define \"t\"}}<b>{{.}}</b>{{end}}<a title=\"{{template \"t\" .S}}\">{{template \"t\" .S}}</a>",
             "<a title=\"<b>&lt;b&gt;&#34;x&#39;&amp;&#43;</b>\"><b>&lt;b&gt;&#34;x&#39;&amp;&#43;</b></a>"},
        Case{"predefinedEscapers", "{{html .S}} {{.S | html}} {{urlquery .Q}}",
             "&lt;b&gt;&#34;x&#39;&amp;+ &lt;b&gt;&#34;x&#39;&amp;+ a&#43;b%3Fc%3Dd%26e"},
        Case{"jsInsideString", "<script>var x = \"{{js .S}}\";</script>",
             "<script>var x = \"\\\\u003Cb\\\\u003E\\\\\\u0022x\\\\\\u0027\\\\u0026\\u002b\";</script>"},
        Case{"ambiguousSlashResolved", "<script>{{if .T}}x{{else}}1{{end}}/{{.S}}/</script>",
             "<script>x/\"\\u003cb\\u003e\\\"x'\\u0026+\"/</script>"},
        Case{"branchesInOnePlaceOfURL", "<a href=\"/a/{{if .T}}b{{else}}c{{end}}/{{.Sp}}\">",
             "<a href=\"/a/b/x%20y\">"},
        Case{"missingKeyIsEmpty", "<a href=\"/{{.Nope}}\" title=\"{{.Nope}}\">{{.Nope}}</a>",
             "<a href=\"/\" title=\"\"></a>"}),
    caseName);

// The classic injections come out inert.
INSTANTIATE_TEST_SUITE_P(
    Attacks, TmplEscape,
    ::testing::Values(
        Case{"scriptInText", "<p>{{\"<script>alert(1)</script>\"}}</p>",
             "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        Case{"attributeBreakout", "<input value=\"{{\"\\\" onmouseover=\\\"x\"}}\">",
             "<input value=\"&#34; onmouseover=&#34;x\">"},
        Case{"unquotedBreakout", "<input value={{\"x onmouseover=alert(1)\"}}>",
             "<input value=x&#32;onmouseover&#61;alert(1)>"},
        Case{"javascriptURL", "<a href=\"{{\"JavaScript:alert(1)\"}}\">x</a><a href=\"{{\" javascript:x\"}}\">y</a>",
             "<a href=\"#ZgotmplZ\">x</a><a href=\"#ZgotmplZ\">y</a>"},
        Case{"dataURL", "<img src=\"{{\"data:text/html,x\"}}\">", "<img src=\"#ZgotmplZ\">"},
        Case{"safeSchemes", "<a href=\"{{\"mailto:a@b\"}}\">x</a><a href=\"{{\"https://x/?a=b\"}}\">y</a>",
             "<a href=\"mailto:a@b\">x</a><a href=\"https://x/?a=b\">y</a>"},
        Case{"scriptEndInString", "<script>var s = {{\"</script><script>alert(1)</script>\"}};</script>",
             "<script>var s = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
        Case{"cssExpression", "<p style=\"width: {{\"expression(alert(1))\"}}\">", "<p style=\"width: ZgotmplZ\">"},
        Case{"cssBreakout", "<style>p { color: {{\"red; } body { x: y\"}} }</style>",
             "<style>p { color: ZgotmplZ }</style>"},
        Case{"handlerInjection", "<a onclick=\"f('{{\"');alert(1);//\"}}')\">",
             "<a onclick=\"f('\\u0027);alert(1);\\/\\/')\">"}),
    caseName);

// Character references in an attribute value mean to the escaper what they mean to a browser:
// the whole named table, so that a reference cannot hide a character that moves the value's
// own rules (a URL's leading white space, a JS quote, backslash or template literal).
INSTANTIATE_TEST_SUITE_P(
    References, TmplEscape,
    ::testing::Values(
        // As the reference engine writes them: the URL starts with white space, so the value is checked.
        Case{"tabBeforeURL", "<a href=\"&Tab;{{.U}}\">x</a><a href=\"&NewLine;{{.U}}\">y</a>",
             "<a href=\"&Tab;#ZgotmplZ\">x</a><a href=\"&NewLine;#ZgotmplZ\">y</a>"},
        // A browser strips every C0 control before a URL's scheme, not only HTML white space.
        Case{"controlBeforeURL",
             "<a href=\"&#1;{{.U}}\">x</a><a href=\"&#11;{{.U}}\">y</a><a href=\"&#x1f;&#8; {{.U}}\">z</a>",
             "<a href=\"&#1;#ZgotmplZ\">x</a><a href=\"&#11;#ZgotmplZ\">y</a><a href=\"&#x1f;&#8; #ZgotmplZ\">z</a>"},
        Case{"controlBeforeSafeURL", "<a href=\"&#1;{{\"https://x/\"}}\">x</a>", "<a href=\"&#1;https://x/\">x</a>"},
        // Without ';' Tab is no reference, so the URL starts with text.
        Case{"tabWithoutSemicolon", "<a href=\"&Tab{{.U}}\">x</a>", "<a href=\"&Tabjavascript:alert%281%29\">x</a>"},
        Case{"graveOpensTemplateLiteral", "<a onclick=\"x=&grave;{{\"${alert(1)}\"}}&grave;\">x</a>",
             "<a onclick=\"x=&grave;\\u0024\\u007balert(1)\\u007d&grave;\">x</a>"},
        Case{"backslashKeepsStringOpen", "<a onclick=\"x='a&bsol;'; y={{\"';alert(1);x='\"}}\">x</a>",
             "<a onclick=\"x='a&bsol;'; y=\\u0027;alert(1);x=\\u0027\">x</a>"},
        // Legacy names need no ';': "&amp" opens the query's next pair. Before a letter they are
        // text, so "&quotx" opens no string and the value is a JS value, not string content.
        Case{"legacyAmpInQuery", "<a href=\"/?a=1&amp{{.Q}}\">x</a>", "<a href=\"/?a=1&ampa%20b%3fc%3dd%26e\">x</a>"},
        Case{"legacyNameBeforeALetter", "<a onclick=\"x=&quotx; y={{.S}}\">x</a>",
             "<a onclick=\"x=&quotx; y=&#34;\\u003cb\\u003e\\&#34;x&#39;\\u0026&#43;&#34;\">x</a>"}),
    caseName);

// Templates whose actions cannot be escaped safely fail before anything runs.
INSTANTIATE_TEST_SUITE_P(
    Refused, TmplEscape,
    ::testing::Values(Case{"branchesDiffer", "{{if .T}}<a href=\"{{else}}<b>{{end}}\">",
                           "ERR: html/template:index.html:1:5: {{if}} branches end in different contexts: "
                           "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}, "
                           "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
                      Case{"branchOpensTag", "\n\n{{if .S}}<a{{end}}",
                           "ERR: html/template:index.html:3:5: {{if}} branches end in different contexts: "
                           "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}, "
                           "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
                      Case{"ambiguousURL", "<a href=\"{{if .T}}/x?{{else}}/y{{end}}{{.S}}\">",
                           "ERR: html/template:index.html:1:40: {{.S}} appears in an ambiguous context within a URL"},
                      Case{"unterminatedScript", "<script>var x = 1;",
                           "ERR: html/template:index.html: ends in a non-text context: "
                           "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript <nil>}"},
                      Case{"quoteInAttrName", "<a b\"c=\"d\">",
                           "ERR: html/template:index.html: \"\\\"\" in attribute name: \" b\\\"c=\\\"d\\\">\""},
                      Case{"quoteInUnquotedValue", "<a title=x'{{.S}}>",
                           "ERR: html/template:index.html: \"'\" in unquoted attr: \"x'\""},
                      Case{"predefinedNotLast", "{{.S | html | printf \"%s\"}}",
                           "ERR: html/template:index.html:1:2: predefined escaper \"html\" disallowed in template"},
                      Case{"htmlInUnquotedAttr", "<a title={{.S | html}}>",
                           "ERR: html/template:index.html:1:11: predefined escaper \"html\" disallowed in template"},
                      Case{"noSuchTemplate", "{{template \"nope\"}}",
                           "ERR: html/template:index.html:1:11: no such template \"nope\""},
                      // The failing call sits in a copy of "r" escaped for the handler and then discarded.
                      Case{"errorInCalledCopy",
                           "<a onclick=\"{{template \"r\" .}}\">{{define \"r\"}}x{{template \"nope\"}}{{end}}",
                           "ERR: html/template:index.html:1:58: no such template \"nope\""},
                      Case{"rangeReentry", "{{range .L}}<a {{end}}>",
                           "ERR: html/template:index.html:1: on range loop re-entry: \"<\" in attribute name: \"<a \""},
                      Case{"ambiguousSlash", "<script>{{if .T}}x{{else}}a+{{end}}/{{.S}}</script>",
                           "ERR: html/template:index.html: '/' could start a division or regexp: \"/\""}),
    caseName);

// Newer behaviour of the reference engine than the version used to record the
// cases above: template literals are escaped, and "</script" inside script
// strings is written so that it cannot end the element.
INSTANTIATE_TEST_SUITE_P(
    ScriptLiterals, TmplEscape,
    ::testing::Values(Case{"templateLiteral", "<script>var s = `a{{.S}}b${ {{.N}} }c`;</script>",
                           "<script>var s = `a\\u003cb\\u003e\\u0022x\\u0027\\u0026\\u002bb${  42  }c`;</script>"},
                      Case{"scriptEndInLiteral", "<script>var s = \"</script>\"; var t = {{.N}};</script>",
                           "<script>var s = \"\\x3C/script>\"; var t =  42 ;</script>"}),
    caseName);

// Pipelines, argument lists and template bodies longer than the few values a
// tree node holds inline, escaped in place and in copies of called templates.
INSTANTIATE_TEST_SUITE_P(
    LongLists, TmplEscape,
    ::testing::Values(
        Case{"longPipelinesInUrls",
             "<a href=\"{{.U | printf \"%s\" | printf \"%s\" | printf \"%s\" | printf \"%s\"}}\">x</a>"
             "<a href=\"/?q={{.Q | printf \"%s\" | printf \"%s\" | printf \"%s\"}}\">y</a>",
             "<a href=\"#ZgotmplZ\">x</a><a href=\"/?q=a%20b%3fc%3dd%26e\">y</a>"},
        Case{"manyArguments", "{{printf \"%v|%v|%v|%v|%v|%v\" 1 2 3 .N .F .S}}",
             "1|2|3|42|1.5|&lt;b&gt;&#34;x&#39;&amp;&#43;"},
        Case{"longBodyCalledInTwoContexts",
             "{{define \"t\"}}{{.}}a{{.}}b{{.}}c{{printf \"%v|%v|%v|%v\" . . . . | printf \"%s\" | printf \"%s\" | "
             "printf \"%s\"}}{{end}}<p title=\"{{template \"t\" .S}}\">{{template \"t\" .S}}</p>",
             "<p "
             "title=\"&lt;b&gt;&#34;x&#39;&amp;&#43;a&lt;b&gt;&#34;x&#39;&amp;&#43;b&lt;b&gt;&#34;x&#39;&amp;&#43;c&lt;"
             "b&gt;&#34;"
             "x&#39;&amp;&#43;|&lt;b&gt;&#34;x&#39;&amp;&#43;|&lt;b&gt;&#34;x&#39;&amp;&#43;|&lt;b&gt;&#34;x&#39;&amp;&"
             "#43;\">"
             "&lt;b&gt;&#34;x&#39;&amp;&#43;a&lt;b&gt;&#34;x&#39;&amp;&#43;b&lt;b&gt;&#34;x&#39;&amp;&#43;c&lt;b&gt;&#"
             "34;x&#39;"
             "&amp;&#43;|&lt;b&gt;&#34;x&#39;&amp;&#43;|&lt;b&gt;&#34;x&#39;&amp;&#43;|&lt;b&gt;&#34;x&#39;&amp;&#43;</"
             "p>"},
        Case{"predefinedEscaperWithArguments",
             "<a title=\"{{html .S .N .F}}\">{{html .S .N .F}}</a><a href=\"/{{urlquery .Q .N}}\">x</a>",
             "<a title=\"&lt;b&gt;&#34;x&#39;&amp;+42 1.5\">&lt;b&gt;&#34;x&#39;&amp;+42 1.5</a>"
             "<a href=\"/a&#43;b%3Fc%3Dd%26e42\">x</a>"},
        Case{"fieldChains", "{{$m := .M}}{{$m.a}}|{{(.M).b}}|{{with $x := .M}}{{$x.a}}{{$.M.b}}{{end}}", "1|2|12"}),
    caseName);

// Runs one set three times with the same value. The first execution has to escape the trees; the
// later ones meet a set that is already escaped and must give the same bytes. The set is created
// outside the loop on purpose, since parsing again in each pass would hand every run a fresh,
// unescaped set and leave the reuse untested.
TEST(TmplEscapeOnce, EscapingIsAppliedOncePerSet) {
  auto set = Set::parse("Index", "<a href=\"/{{.}}\">{{.}}</a>");
  // A fatal assertion, because the loop dereferences the set; a non-fatal check would carry on
  // into that dereference after a failed parse.
  ASSERT_TRUE(set);
  for (int i = 0; i < 3; ++i) {
    // Declared inside the loop so that each run begins with an empty string and the comparison
    // covers the output of that run alone.
    std::string out;
    ASSERT_TRUE(set->execute("Index", Value("a b"), out));
    // One value, two contexts: after the literal "/" in the href the space must be written as %20,
    // while in the element's text it may stay as it is. "a b" therefore appears once as a%20b and
    // once unchanged.
    EXPECT_EQ(out, "<a href=\"/a%20b\">a b</a>");
  }
}

// A set whose escaping failed must keep failing. The second pass is the point of the loop: it
// executes a set that has already been through a failed escape, and must get the same error rather
// than output from trees that were left partly escaped.
TEST(TmplEscapeOnce, EscapeErrorIsReportedEveryTime) {
  // Parsing succeeds, as the text is valid template syntax. The error comes from the context in
  // which the template ends, inside an open script element, and surfaces at execution. There is no
  // action in the template, so it is refused even though no value would be written into it.
  auto set = Set::parse("Index", "<script>");
  ASSERT_TRUE(set);
  for (int i = 0; i < 2; ++i) {
    std::string out;
    // An empty value will do, because the template reads no data and the failure does not depend
    // on any.
    auto r = set->execute("Index", Value(), out);
    ASSERT_FALSE(r);
    // Only the start of the message is compared here; the dump of the final context that follows
    // it is pinned by the unterminatedScript row above. The name after "html/template:" is the one
    // given to the parser, so it is Index here and index.html in the table rows.
    EXPECT_TRUE(r.error().message.starts_with("html/template:Index: ends in a non-text context")) << r.error().message;
    // The literal "<script>" comes before the point of failure, yet it must not reach the caller:
    // escaping covers the whole template before any output is produced.
    EXPECT_EQ(out, "");
  }
}

// A called template cannot be rewritten in place for one caller, since another caller may need
// different escapers around the same action. The test calls "t" from three places and then runs it
// by name, to show that the variants do not disturb one another or the template they come from.
TEST(TmplEscapeOnce, CalledTemplateGetsOneCopyPerContext) {
  // "t" runs in text and in an attribute; each use is escaped for its place.
  auto set = Set::parse("Index",
                        "{{define \"t\"}}{{.}}{{end}}<p title=\"{{template \"t\" .}}\">{{template \"t\" .}}</p>"
                        "<script>var x = {{template \"t\" .}};</script>");
  ASSERT_TRUE(set);
  std::string out;
  // The value contains angle brackets and double quotes, characters that the HTML contexts and the
  // script context write differently, so a variant used in the wrong place shows up in the output.
  ASSERT_TRUE(set->execute("Index", Value("<\"a\">"), out));
  EXPECT_EQ(
      out,
      "<p title=\"&lt;&#34;a&#34;&gt;\">&lt;&#34;a&#34;&gt;</p><script>var x = \"\\u003c\\\"a\\\"\\u003e\";</script>");
  // This has to come after the run of Index, when "t" has already been escaped for its callers.
  // Run by name, "t" must behave as a template that starts in plain text. Had the script variant
  // replaced the original, a quoted JS string would appear here; had the HTML escaper been applied
  // a second time, &lt; would have become &amp;lt;.
  std::string direct;
  ASSERT_TRUE(set->execute("t", Value("<\"a\">"), direct));
  EXPECT_EQ(direct, "&lt;&#34;a&#34;&gt;");
}

// An escaped name runs without a lock while first executions of other names
// escape them, adding derived trees to the same set.
TEST(TmplEscapeOnce, ThreadsRunAnEscapedNameWhileOthersEscape) {
  // Index calls neither "u" nor "v", so escaping Index leaves both still to be done. "u" uses "t"
  // in text, as Index does, whereas "v" uses it inside an attribute value and so needs a further
  // variant of "t" in the shared set.
  auto set = Set::parse("Index",
                        "{{define \"t\"}}<b>{{.}}</b>{{end}}{{define \"u\"}}{{template \"t\" .}}{{end}}"
                        "{{define \"v\"}}<i title=\"{{template \"t\" .}}\">{{end}}<p>{{template \"t\" .}}</p>");
  ASSERT_TRUE(set);
  // Must happen before any thread starts: it makes Index the name that is already escaped, while
  // the first executions of "u" and "v" are left to the threads.
  ASSERT_TRUE(set->escape("Index"));
  // In the result for "v" the <b> tags stay raw inside the title, because they are literal text of
  // "t"; the escaping applies to the value, <x>. The list is constant, so the threads can read it
  // together without a lock.
  const std::vector<std::pair<std::string, std::string>> runs{
      {"Index", "<p><b>&lt;x&gt;</b></p>"}, {"u", "<b>&lt;x&gt;</b>"}, {"v", "<i title=\"<b>&lt;x&gt;</b>\">"}};
  // One counter per thread. Different elements of a vector<int> may be written at the same time
  // without a race, provided the vector is not resized while the threads run; a single shared
  // counter would need to be atomic. The threads count mismatches and leave the assertions to the
  // main thread.
  std::vector<int> wrong(6);
  std::vector<std::thread> threads;
  // The index is captured by copy, because the loop variable moves on while a new thread may still
  // be starting. Everything else is captured by reference, which holds as long as the threads are
  // joined before these locals are destroyed.
  for (std::size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 20; ++i) {
        // Shifting the start by the thread number mixes the names from the outset. With three
        // names and six threads, threads 0 and 3 begin with Index, 1 and 4 with "u", and 2 and 5
        // with "v", so runs of the escaped name can overlap first executions of the others, and
        // two threads can compete to escape the same name.
        const auto& [name, want] = runs[(t + i) % runs.size()];
        std::string out;
        // A failed execution and a wrong output both count as one mismatch; after a failure the
        // output is not looked at.
        if (!set->execute(name, Value("<x>"), out) || out != want) ++wrong[t];
      }
    });
  // The counters may be read only after this, as joining is what makes the threads' writes visible
  // here. It must also stay on every path out of the test once threads exist: destroying a thread
  // that is still joinable terminates the process, so a fatal assertion must not be placed between
  // starting and joining.
  for (auto& t : threads) t.join();
  // A nonzero value tells how many of that thread's 20 runs went wrong.
  for (const int w : wrong) EXPECT_EQ(w, 0);
}

// Escaping a recursive template normally settles once a call comes up in a context that has been
// met before, since the variant made for it can be reused. Here that point is not reached, so
// following the calls has to be cut off and turned into an ordinary error; unbounded recursion
// would exhaust the stack and take the whole test program down.
TEST(TmplEscapeRecursion, ContextThatGrowsAtEveryCallIsAnErrorNotACrash) {
  // Inside a template literal's "${", each call opens one more "{", so no two calls share a context.
  auto set = Set::parse("Index", "{{define \"r\"}}{ {{template \"r\"}}{{end}}<script>`${ {{template \"r\"}}</script>");
  // The parser accepts the self-call, so the problem is left for the escaper to find at execution.
  ASSERT_TRUE(set);
  std::string out;
  // No data is needed. "r" calls itself unconditionally, so the error has to come from escaping,
  // before the template is run.
  auto run = set->execute("Index", Value(), out);
  // Checked first and fatally, because the error is read from the result below.
  ASSERT_FALSE(run);
  // The name in the message is that of a variant: the template's own name, then "$htmltemplate_"
  // and a description of the context it was made for, which here begins with stateJS. The search
  // stops at that point, so the remainder of the description, and whatever precedes the fragment,
  // can change without breaking the test.
  EXPECT_NE(run.error().message.find("cannot compute output context for template r$htmltemplate_stateJS"),
            std::string::npos)
      << run.error().message;
}

}  // namespace
}  // namespace tmpl
