// The template language: actions, literals, variables, functions, printing
// and the messages for malformed templates, with plain-text data so that
// escaping does not get in the way.

#include <gtest/gtest.h>

#include "render.hpp"

namespace tmpl {
namespace {

using testing::render;
using Case = testing::RenderCase;

// Holds no state: each suite below feeds its rows through the single test body, and a row's name
// becomes part of the test's name. GoogleTest therefore needs names that are unique within a suite
// and made of letters, digits or underscores.
class TmplLanguage : public ::testing::TestWithParam<Case> {};

// Passes no data, so every row runs against sampleData(), where N is 42, E is empty, Z is 0, L is
// [1 a] and M holds a and b. Changing a value there changes what these rows expect. Since render()
// turns a failure into "ERR: " plus its message, rows for output and rows for errors share this
// one comparison.
TEST_P(TmplLanguage, Renders) {
  const Case& c = GetParam();
  // Both strings arrive as const char*, so a row cannot carry a NUL byte: the text would end
  // there. The template is streamed on failure because PrintTo shows only the row's name.
  EXPECT_EQ(render(c.text), c.want) << c.text;
}

// The less obvious rows: a trim marker is a minus with a space on its inner side, so {{-3}} is a
// number, and trimBoth keeps the two leading spaces because text stands between them and the
// action. In variables, = assigns to the outer $x, so 2 outlives the if. A piped value becomes the
// last argument: printf gets "%s%s", "b", "a" and writes ba. Inside a called template $ is the
// data passed to it, hence 7. In rangeBreak the check comes before the output, so index 0 writes 1
// and index 1 writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Actions, TmplLanguage,
    ::testing::Values(
        Case{"text", "plain text", "plain text"}, Case{"field", "{{.N}}", "42"},
        Case{"nestedField", "{{.M.a}}-{{(.M).b}}", "1-2"},
        Case{"missingKeyIsEmpty", "[{{.Nope}}][{{.Nope.Deeper}}]{{if .Nope}}x{{end}}", "[][]"},
        Case{"dot", "{{with .M}}{{.}}{{end}}", "map[a:1 b:2]"}, Case{"comment", "a{{/* note */}}b", "ab"},
        Case{"trimBoth", "  a  {{- .N -}}  b", "  a42b"}, Case{"trimComment", "a  {{- /* c */ -}}  b", "ab"},
        Case{"minusIsNotTrim", "{{-3}}", "-3"},
        Case{"ifElseChain", "{{if .E}}a{{else if .Z}}b{{else if .N}}c{{else}}d{{end}}", "c"},
        Case{"withElse", "{{with .E}}x{{else}}none{{end}}", "none"},
        Case{"withElseWith", "{{with .E}}x{{else with .N}}n={{.}}{{end}}", "n=42"},
        Case{"rangeList", "{{range .L}}[{{.}}]{{end}}", "[1][a]"},
        Case{"rangeMapInKeyOrder", "{{range $k, $v := .M}}{{$k}}={{$v}};{{end}}", "a=1;b=2;"},
        Case{"rangeIndex", "{{range $i, $e := .L}}{{$i}}:{{$e}} {{end}}", "0:1 1:a "},
        Case{"rangeElse", "{{range .Nope}}x{{else}}empty{{end}}", "empty"},
        Case{"rangeBreak", "{{range $i, $e := .L}}{{if eq $i 1}}{{break}}{{end}}{{$e}}{{end}}", "1"},
        Case{"rangeContinue", "{{range $i, $e := .L}}{{if eq $i 0}}{{continue}}{{end}}{{$e}}{{end}}", "a"},
        Case{"rangeInt", "{{range 3}}{{.}}{{end}}", "012"},
        Case{"variables", "{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", "2"},
        Case{"dollarIsData", "{{with .M}}{{$.N}}{{end}}", "42"}, Case{"variableField", "{{$m := .M}}{{$m.b}}", "2"},
        Case{"define", "{{define \"a\"}}A({{.}}){{end}}{{template \"a\" .N}}{{template \"a\" \"s\"}}", "A(42)A(s)"},
        Case{"templateWithoutData", "{{define \"a\"}}[{{.}}]{{end}}{{template \"a\"}}", "[]"},
        Case{"templateHasOwnVariables", "{{define \"a\"}}{{$}}{{end}}{{$x := 1}}{{template \"a\" 7}}", "7"},
        Case{"block", "{{block \"b\" .N}}B{{.}}{{end}}", "B42"},
        Case{"recursion", "{{define \"r\"}}{{if .}}x{{template \"r\" false}}{{end}}{{end}}{{template \"r\" true}}",
             "x"},
        Case{"pipeLastArgument", "{{\"a\" | printf \"%s%s\" \"b\"}}", "ba"},
        Case{"parenthesised", "{{printf \"%d\" (len .L)}}", "2"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Literals, TmplLanguage,
    ::testing::Values(
        Case{"integers", "{{1}} {{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-3}}", "1 31 15 15 5 1000 -3"},
        Case{"floats", "{{1.5}} {{1e3}} {{.5}} {{1e6}} {{1.0}} {{3.14159}}", "1.5 1000 0.5 1e&#43;06 1 3.14159"},
        Case{"characters", "{{'a'}} {{'\\n'}} {{'\\u00e9'}}", "97 10 233"},
        Case{"strings", "{{\"\\u00e9\\t\"}}|{{`raw\\n`}}", "\xC3\xA9\t|raw\\n"},
        Case{"booleans", "{{true}} {{false}}", "true false"}, Case{"nilArgument", "{{print nil}}", "&lt;nil&gt;"}),
    [](const auto& info) { return std::string(info.param.name); });

// The functions and and or return an operand, not a boolean: "and 1 0 2" stops at 0, "or 0 "" 3"
// gives 3, and "or 0 .E" gives its last operand, the empty string, which leaves the trailing
// space. Since .L has two items, "index .L 9" would fail if evaluated; the empty output of
// andShortCircuits shows that it is not. Indexing a string gives the byte, 98 for b. With print, a
// space goes only between two operands that are both not strings, hence "1 2ab3", whereas println
// separates its operands and ends the line. The html result is not escaped a second time.
INSTANTIATE_TEST_SUITE_P(
    Functions, TmplLanguage,
    ::testing::Values(
        Case{"len", "{{len \"abc\"}} {{len .L}} {{len .M}}", "3 2 2"},
        Case{"index", "{{index .L 1}} {{index .M \"b\"}} [{{index .M \"zz\"}}] {{index \"abc\" 1}}", "a 2 [] 98"},
        Case{"slice", "{{slice \"abcd\" 1 3}} {{slice .L 1}}", "bc [a]"},
        Case{"not", "{{not .E}} {{not .N}}", "true false"},
        Case{"andOrReturnOperands", "{{and 1 0 2}} {{or 0 \"\" 3}} {{and 1 2}} {{or 0 .E}}", "0 3 2 "},
        Case{"andShortCircuits", "{{and .E (index .L 9)}}", ""}, Case{"print", "{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
        Case{"println", "{{println \"x\" 1}}", "x 1\n"}, Case{"html", "{{html \"<a&b>\"}}", "&lt;a&amp;b&gt;"},
        Case{"js", "{{js \"it's\"}}", "it\\&#39;s"}, Case{"urlquery", "{{urlquery \"a b&c\"}}", "a&#43;b%26c"}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything empty, zero or nil is false; everything else is true.
INSTANTIATE_TEST_SUITE_P(
    Truth, TmplLanguage,
    ::testing::Values(Case{"falseValues",
                           "{{if false}}x{{end}}{{if 0}}x{{end}}{{if 0.0}}x{{end}}{{if \"\"}}x{{end}}{{if .E}}x{{end}}"
                           "{{if .Nope}}x{{end}}",
                           ""},
                      Case{"trueValues",
                           "{{if true}}1{{end}}{{if -1}}2{{end}}{{if 0.5}}3{{end}}{{if \" \"}}4{{end}}{{if .L}}5{{end}}"
                           "{{if .M}}6{{end}}{{if .H}}7{{end}}",
                           "1234567"}),
    [](const auto& info) { return std::string(info.param.name); });

// With more than two arguments eq compares the first with each of the others and is true on any
// match, so 42 against 1, 2 and 42 holds. Two missing keys are equal, and a missing key against a
// string is false, not the error that eqMixed expects for an int against a string. Trusted markup
// compares by its text.
INSTANTIATE_TEST_SUITE_P(
    Comparisons, TmplLanguage,
    ::testing::Values(Case{"eq", "{{eq .N 42}} {{eq \"a\" \"a\"}} {{eq 1.5 .F}} {{eq true true}} {{eq .N 1}}",
                           "true true true true false"},
                      Case{"eqAny", "{{eq .N 1 2 42}} {{eq .N 1 2}}", "true false"},
                      Case{"eqNil", "{{eq .Nope .Nope}} {{eq .Nope \"x\"}}", "true false"},
                      Case{"trustedIsText", "{{eq .H \"<i>h</i>\"}}", "true"},
                      Case{"ne", "{{ne 1 2}} {{ne \"a\" \"a\"}}", "true false"},
                      Case{"ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}",
                           "true true true false"}),
    [](const auto& info) { return std::string(info.param.name); });

// A verb that does not fit its argument does not fail the rendering; the mismatch is written into
// the output. In badVerbs, %d takes the string and writes %!d(string=x), %s then finds nothing and
// writes %!s(MISSING), and a leftover argument is reported as EXTRA. A * takes its width from the
// arguments before the value, so 4 and 7 give three spaces and a 7. On strings %x writes two hex
// digits a byte, and the space flag separates the bytes: "ab" becomes 61 62. Plus signs and quotes
// show up escaped here too.
INSTANTIATE_TEST_SUITE_P(
    Printf, TmplLanguage,
    ::testing::Values(Case{"verbs",
                           "{{printf \"%d|%s|%v|%t|%x|%X|%o|%b|%c|%U|%%\" 42 \"s\" .L true 255 255 8 5 65 65}}",
                           "42|s|[1 a]|true|ff|FF|10|101|A|U&#43;0041|%"},
                      Case{"floatVerbs",
                           "{{printf \"%f|%.2f|%6.2f|%e|%g|%g|%.3g\" 1.5 1.5 1.5 1.5 1234567.0 0.0001 1234.5678}}",
                           "1.500000|1.50|  1.50|1.500000e&#43;00|1.234567e&#43;06|0.0001|1.23e&#43;03"},
                      Case{"widthAndFlags",
                           "[{{printf \"%5d|%-5d|%05d|%+d|%x|% x|%#x|%10s|%-4s|%.2s\" 42 42 42 3 \"hi\" \"ab\" 255 "
                           "\"r\" \"l\" \"abc\"}}]",
                           "[   42|42   |00042|&#43;3|6869|61 62|0xff|         r|l   |ab]"},
                      Case{"quote", "{{printf \"%q %q\" \"a\\\"b\\n\" 65}}", "&#34;a\\&#34;b\\n&#34; &#39;A&#39;"},
                      Case{"badVerbs", "{{printf \"%d %s\" \"x\"}} {{printf \"%d\" 1 2}} {{printf \"%s\" 5}}",
                           "%!d(string=x) %!s(MISSING) 1%!(EXTRA int=2) %!s(int=5)"},
                      Case{"starWidth", "{{printf \"%*d\" 4 7}}", "   7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parse errors name the file and the line, in the reference engine's words.
INSTANTIATE_TEST_SUITE_P(
    ParseErrors, TmplLanguage,
    ::testing::Values(
        Case{"strayBrace", "\n\n{{.S}}}\n{{.S}", "ERR: template: index.html:4: bad character U+007D '}'"},
        Case{"unexpectedBrace", "a\n\n{{.S }}}{{ .S } }}", "ERR: template: index.html:3: unexpected \"}\" in operand"},
        Case{"unclosedAction", "a\n{{.S", "ERR: template: index.html:2: unclosed action"},
        Case{"unexpectedEOF", "a\n{{if .S}}", "ERR: template: index.html:2: unexpected EOF"},
        Case{"undefinedFunction", "{{foo .S}}", "ERR: template: index.html:1: function \"foo\" not defined"},
        Case{"strayEnd", "{{end}}", "ERR: template: index.html:1: unexpected {{end}}"},
        Case{"strayElse", "{{else}}", "ERR: template: index.html:1: unexpected {{else}}"},
        Case{"twoElses", "{{with .S}}x{{else}}y{{else}}z{{end}}",
             "ERR: template: index.html:1: expected end; found {{else}}"},
        Case{"undefinedVariable", "{{$x}}", "ERR: template: index.html:1: undefined variable \"$x\""},
        Case{"emptyAction", "{{}}", "ERR: template: index.html:1: missing value for command"},
        Case{"constantStage", "{{.S | 3}}", "ERR: template: index.html:1: non executable command in pipeline stage 2"},
        Case{"tooManyDecls", "{{range $a, $b, $c := .L}}{{end}}",
             "ERR: template: index.html:1: too many declarations in range"},
        Case{"unterminatedString", "{{\"abc}}", "ERR: template: index.html:1: unterminated quoted string"},
        Case{"unclosedComment", "{{/* x", "ERR: template: index.html:1: unclosed comment"},
        Case{"unclosedParen", "{{(1}}", "ERR: template: index.html:1: unclosed left paren"},
        Case{"strayParen", "{{1)}}", "ERR: template: index.html:1: unexpected \")\" in command"},
        Case{"dotAfterDot", "{{.S.}}", "ERR: template: index.html:1: unexpected <.> in operand"},
        Case{"breakOutsideRange", "{{break}}", "ERR: template: index.html:1: {{break}} outside {{range}}"},
        Case{"badNumber", "{{3x}}", "ERR: template: index.html:1: bad number syntax: \"3x\""},
        Case{"duplicateDefine", "{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}",
             "ERR: template: index.html:1: template: multiple definition of template \"x\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A token in a message is quoted as %q quotes (control characters by name, non-printing ones as
// \u escapes) and, past ten bytes, cut after ten characters: never inside one.
INSTANTIATE_TEST_SUITE_P(
    QuotedTokens, TmplLanguage,
    ::testing::Values(Case{"carriageReturn", "{{define \"a\" \"b\r\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"b\\r\\\"\" in define clause"},
                      Case{"namedControls", "{{define \"a\" \"\x7f\a\b\f\v\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"\\x7f\\a\\b\\f\\v\\\"\" in define clause"},
                      Case{"rawString", "{{define \"a\" `b\r\tc`}}",
                           "ERR: template: index.html:1: unexpected \"`b\\r\\tc`\" in define clause"},
                      Case{"nonPrinting", "{{define \"a\" \"x\u00a0\u2028\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"x\\u00a0\\u2028\\\"\" in define clause"},
                      Case{"character", "{{define \"a\" 'é'}}",
                           "ERR: template: index.html:1: unexpected \"'é'\" in define clause"},
                      Case{"longAscii", "{{define \"a\" \"abcdefghijkl\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"abcdefghi\"... in define clause"},
                      // Longer than ten bytes, but not ten characters: whole, yet marked as cut.
                      Case{"shortInCharacters", "{{define \"a\" \"éééééé\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"éééééé\\\"\"... in define clause"},
                      Case{"longTwoByte", "{{define \"a\" \"ééééééééééé\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"ééééééééé\"... in define clause"},
                      Case{"longThreeByte", "{{define \"a\" \"日本語日本語日本語日本語\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"日本語日本語日本語\"... in define clause"},
                      Case{"longFourByte", "{{define \"a\" \"😀😀😀😀😀😀😀😀😀😀\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"😀😀😀😀😀😀😀😀😀\"... in define clause"},
                      Case{"bytesNotUtf8",
                           "{{define \"a\" \"\xff\xfe"
                           "abcdefghij\"}}",
                           "ERR: template: index.html:1: unexpected \"\\\"\\xff\\xfeabcdefg\"... in define clause"},
                      Case{"badNumberNonAscii", "{{3é}}", "ERR: template: index.html:1: bad number syntax: \"3é\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Execution errors give template, line, column and the failing expression.
INSTANTIATE_TEST_SUITE_P(
    ExecErrors, TmplLanguage,
    ::testing::Values(
        Case{"fieldOfString", "\n  {{.S.X}}",
             "ERR: template: index.html:2:6: executing \"index.html\" at <.S.X>: can't evaluate field X in type "
             "interface {}"},
        Case{"argumentsToField", "{{.N 1}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <.N>: N is not a method but has arguments"},
        Case{"incomparable", "{{lt .N 1.5}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <lt .N 1.5>: error calling lt: incompatible "
             "types for comparison"},
        Case{"eqMixed", "{{eq .N \"42\"}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <eq .N \"42\">: error calling eq: "
             "incompatible types for comparison"},
        Case{"invalidOrdering", "{{lt .L 1}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <lt .L 1>: error calling lt: invalid type for "
             "comparison"},
        Case{"indexOutOfRange", "{{index .L 9}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <index .L 9>: error calling index: index out "
             "of range: 9"},
        Case{"lenOfInt", "{{len .N}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <len .N>: error calling len: len of type int"},
        Case{"nilCommand", "{{nil}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <nil>: nil is not a command"},
        Case{"argumentToConstant", "{{\"a\" 1}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <\"a\">: can't give argument to non-function "
             "\"a\""},
        Case{"printfFormatType", "{{printf .N}}",
             "ERR: template: index.html:1:9: executing \"index.html\" at <.N>: wrong type for value; expected string; "
             "got int"},
        Case{"printfPipedFormatType", "{{.N | printf}}",
             "ERR: template: index.html:1:7: executing \"index.html\" at <printf>: wrong type for value; expected "
             "string; got int"},
        Case{"callNonFunction", "{{call .S}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <call .S>: error calling call: non-function "
             "of type string"},
        Case{"arity", "{{not 1 2}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <not>: wrong number of args for not: want 1 "
             "got 2"},
        Case{"rangeOverString", "{{range .S}}{{end}}",
             "ERR: template: index.html:1:8: executing \"index.html\" at <.S>: range can't iterate over <b>\"x'&+"},
        Case{"indexOfInt", "{{index .M \"a\" 1 2 3 4 5 6}}",
             "ERR: template: index.html:1:2: executing \"index.html\" at <index .M \"a\" 1 2 3 4 5 6>: error calling "
             "index: can't index item of type int"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the recursion row above, which passes false to end itself, this template calls itself
// without a condition. It must end in an error, not exhaust the C++ stack. Only the phrase with
// the limit is searched for, so the location in front of it may change but the number 1000 may
// not.
TEST(TmplLanguageLimits, DeepTemplateRecursionFails) {
  std::string r = render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}");
  EXPECT_NE(r.find("exceeded maximum template depth (1000)"), std::string::npos) << r;
}

// The parentheses balance, so neither the unclosed nor the stray parenthesis message can apply and
// nesting alone causes the refusal. The exact limit is not fixed here: 5000 merely has to lie
// beyond it.
TEST(TmplLanguageLimits, DeepParenthesesAreRefused) {
  std::string text = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  EXPECT_EQ(render(text), "ERR: template: index.html:1: max expression depth exceeded");
}

// Fields given in any order are found and visited in key order, however they were added.
TEST(TmplMap, KeepsKeysInOrderAndTheFirstOfARepeatedKey) {
  // The keys are out of order and "a" comes twice: the first value, 1, must win over 9, and the
  // repeat must not count towards the size.
  const Map given{{"c", 3}, {"a", 1}, {"b", 2}, {"a", 9}};
  Map added;
  // Inserting c, a, b makes the map place later keys before an earlier one, a different way in
  // from the initializer list above.
  for (const char* key : {"c", "a", "b"}) added.insert_or_assign(key, 0);
  // Assigning to a present key replaces its value, the opposite of a repeat in an initializer
  // list. So "a" goes from 0 to 1, the size stays 3, and both maps can meet the same expectations
  // below.
  added.insert_or_assign("a", 1);
  // The cast gives both pointers the type const Map*; with Map* beside const Map* the braced list
  // would have no single element type to deduce.
  for (const Map* m : {&given, static_cast<const Map*>(&added)}) {
    // The range writes the keys as abc, .a gives 1, and the missing .zz writes nothing, which
    // leaves the trailing space. Here the map itself is the data, in place of sampleData().
    EXPECT_EQ(render("{{range $k, $v := .}}{{$k}}{{end}} {{.a}} {{.zz}}", *m), "abc 1 ");
    EXPECT_EQ(m->size(), 3u);
  }
}

}  // namespace
}  // namespace tmpl
