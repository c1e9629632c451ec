// Writes the escaper's golden corpus: the seed templates, the template files
// named on the command line and thousands of generated templates, each with
// what the current build renders it to. The corpus test then holds every
// later build to the same output.
//
//   tmpl_corpus_gen SEEDS FILE... > escape_corpus.txt

#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.hpp"

namespace {

using tmpl::testing::corpusEscape;
using tmpl::testing::renderCase;

// Picks from fixed lists with a generator whose sequence the standard fixes,
// so that the corpus is the same wherever it is written.
class Picker {
 public:
  // The seed determines the whole sequence of draws, so two pickers with the same seed answer the
  // same calls alike.
  explicit Picker(std::uint32_t seed) : rng_(seed) {}
  // Takes the remainder directly because the standard distributions may give different results
  // from one library to another. The bound n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // Compares a draw from 0 to 99, so 0 is never true and 100 always is. Even then a number is
  // consumed.
  bool chance(unsigned percent) { return below(100) < percent; }
  // The array is taken by reference so that its length is deduced; a list can grow without any
  // count being updated. The result refers to the list entry and is not a copy.
  template <class T, std::size_t N>
  const T& pick(const T (&list)[N]) {
    return list[below(N)];
  }

 private:
  std::mt19937 rng_;
};

// Attributes of every type the escaper tells apart, in the case and spelling
// the tag scanner must see through.
constexpr std::string_view kAttrs[] = {
    "title",
    "class",
    "id",
    "alt",
    "name",
    "value",
    "type",
    "href",
    "src",
    "action",
    "formaction",
    "cite",
    "background",
    "poster",
    "data",
    "srcset",
    "style",
    "onclick",
    "onload",
    "on",
    "onx",
    "srcdoc",
    "content",
    "rel",
    "http-equiv",
    "pattern",
    "charset",
    "accept-charset",
    "data-url",
    "data-src",
    "data-uri",
    "data-x",
    "data-action",
    "data-style",
    "data-onclick",
    "xmlns",
    "xmlns:svg",
    "xlink:href",
    "svg:src",
    "g:tweetUrl",
    "HREF",
    "OnClick",
    "Style",
    "SRCSET",
    "imgsrc",
    "myuri",
    "lurl",
    "open",
    "optimum",
    "srclang",
    "accept",
    "autocomplete",
    "contenteditable",
    "usemap",
    "longdesc",
    "manifest",
    "icon",
    "profile",
    "archive",
    "classid",
    "codebase",
    "form",
    "method",
    "enctype",
    "sandbox",
    "a:b:c",
    "data-",
    "x-src",
    "ur",
    "sr",
};

// Besides plain names the list has a prefixed one, one with a hyphen, one with a digit, and two
// with capitals.
constexpr std::string_view kTags[] = {"a",      "p",    "div",  "img",    "input", "form",     "iframe",
                                      "button", "link", "meta", "object", "svg",   "svg:rect", "x-y",
                                      "b1",     "A",    "Div",  "span",   "td",    "video"};

// Elements whose content is not read as ordinary markup. special() compares against these exact
// spellings to choose fitting content, so a new spelling of script or style has to be added there
// too.
constexpr std::string_view kSpecialTags[] = {"script", "style", "textarea", "title", "SCRIPT", "Style", "TITLE"};

// All but two of these avoid depending on the current dot: they start from $, because range and
// with in branch() give their body another dot. X, J, C and W are the values that corpusData()
// adds to the sample data.
constexpr std::string_view kActions[] = {
    "{{$.S}}",      "{{$.X}}",          "{{$.U}}",    "{{$.Q}}",     "{{$.H}}", "{{$.N}}",
    "{{$.E}}",      "{{$.F}}",          "{{$.L}}",    "{{$.M}}",     "{{$.T}}", "{{$.J}}",
    "{{$.C}}",      "{{$.W}}",          "{{$.Sp}}",   "{{\"a b\"}}", "{{.}}",   "{{$.X | printf \"%s\"}}",
    "{{html $.S}}", "{{urlquery $.Q}}", "{{js $.X}}",
};

// Mixes text with pieces that merely resemble markup, such as "<3" and "<1", and with comments
// opened or closed without their other half.
constexpr std::string_view kText[] = {
    "a",  " ",  "\n", "<",    "<3",     "a < b", "<!DOCTYPE html>", "&amp;", ">",   "x y", "<!-- c -->",
    "</", "<1", "<",  "</p>", "<!-- x", "-->",   "\xE2\x80\xA8",    "\t",    "&lt;"};

// Many pieces exist for what they do to the next one. A "/" after "x" or ")" can be a division,
// while after "return " it starts a regular expression. Quotes, backticks and "${" open contexts
// that later pieces may or may not close, and E2 80 A8 is U+2028, a line terminator in JavaScript.
constexpr std::string_view kJS[] = {"var a = ", "'",
                                    "\"",       "`",
                                    "${",       "}",
                                    "{",        "/",
                                    "//",       "/*",
                                    "*/",       "\n",
                                    "\r",       "<!--",
                                    "-->",      "x",
                                    "1",        "1.",
                                    "(",        ")",
                                    "return ",  "[",
                                    "]",        "\\",
                                    "+",        "++",
                                    "-",        "--",
                                    " ",        ";",
                                    "a.b",      "typeof ",
                                    "#!",       "\xE2\x80\xA8",
                                    "</script", "<script",
                                    "=",        ",",
                                    "x /",      "/[/]/",
                                    "if (",     "in ",
                                    "$",        "_",
                                    "</scr",    "?",
                                    ":",        "!",
                                    "&&",       "0x1f"};

// "\\22" is a CSS escape for the double quote and "\\A " one for a newline, so characters that
// matter also turn up in escaped form. The url( spellings vary in case, spacing and what stands
// before them.
constexpr std::string_view kCSS[] = {"p { color: ", "url(",    "url( ", "URL(", "'",      "\"",          ")",      "/*",
                                     "*/",          "//",      "\n",    "\\",   "\\22",   "expression(", "}",      ";",
                                     " ",           "a",       "#",     "?",    "font: ", "-url(",       "x url(", "\f",
                                     "</style",     "width: ", "1px",   "\\A ", "(",      "\r\n"};

// "&#63;" and "&#x23;" are "?" and "#" written as references: the query or fragment starts there
// only once the attribute has been decoded.
constexpr std::string_view kURL[] = {"/",    "?",     "#",     "http://x/", "javascript:", "a=b",     "&",
                                     " ",    "x",     "%20",   "&#63;",     "&quot;",      "mailto:", ",",
                                     " 2x,", "data:", "&amp;", "/a/b",      "&#x23;",      "\n"};

// Quotes written as references do not end an attribute value, whereas the bare "'" at the end
// closes a single-quoted one.
constexpr std::string_view kValue[] = {"x", " ", "&quot;", "&#39;", "&#x27;", "&lt;", "a b", "f(", ")", "1;", "&", "'"};

// Variants of the script type in case, padding and parameters, next to types that are not
// JavaScript and an empty one.
constexpr std::string_view kScriptTypes[] = {"text/javascript",
                                             "text/template",
                                             "module",
                                             "application/json",
                                             "TEXT/JAVASCRIPT",
                                             " text/javascript ",
                                             "text/plain",
                                             "",
                                             "text/javascript; charset=utf-8"};

// Grows template text by random choice. document() starts from inner(), which calls element() and
// branch(), and these call inner() again one level deeper; soup() strings fragments together
// without nesting. All draws come from the one picker, so a draw added anywhere changes the
// templates generated after it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : p_(seed) {}

  // A template of mostly well-formed markup with hostile content in it.
  std::string document() {
    std::string out;
    defined_ = false;  // the body of "t" does not call itself
    // About three documents in ten define "t" up front. The flag is set after the body has been
    // generated, so calls to "t" appear only in the pieces that follow.
    if (p_.chance(30)) {
      out += "{{define \"t\"}}" + inner(0) + "{{end}}";
      defined_ = true;
    }
    // One to six top-level pieces, generated independently of one another.
    const std::size_t n = 1 + p_.below(6);
    for (std::size_t k = 0; k < n; ++k) out += inner(0);
    return out;
  }

  // A soup of fragments of every kind, most of it not well formed.
  std::string soup() {
    std::string out;
    // Between 2 and 15 fragments. Tags begun here are left without ">", and attributes end at "=",
    // so the next fragment lands wherever the last one stopped.
    const std::size_t n = 2 + p_.below(14);
    for (std::size_t k = 0; k < n; ++k) {
      switch (p_.below(9)) {
        case 0: out += p_.pick(kText); break;
        case 1: out += p_.pick(kJS); break;
        case 2: out += p_.pick(kCSS); break;
        case 3: out += p_.pick(kURL); break;
        case 4: out += p_.pick(kActions); break;
        case 5: out += "<" + std::string(p_.pick(kTags)); break;
        case 6: out += " " + std::string(p_.pick(kAttrs)) + "="; break;
        case 7: out += "<" + std::string(p_.pick(kSpecialTags)) + ">"; break;
        default: out += p_.chance(50) ? "\"" : "'"; break;
      }
    }
    return out;
  }

 private:
  std::string inner(int depth) {
    // From depth 2 on, the draw leaves out comments, branches and template calls. Elements can
    // still nest, but with a chance of 2 in 6 times 60 percent, or one in five per level, so the
    // recursion soon dies out.
    switch (p_.below(depth > 1 ? 6 : 9)) {
      case 0:
      case 1: return text();
      case 2:
      case 3: return element(depth);
      case 4: return special();
      case 5: return std::string(p_.pick(kActions));
      case 6: return "<!--" + text() + std::string(p_.pick(kActions)) + "-->";
      case 7: return branch(depth);
      // Without a definition of "t" a call to it would have no target, so a plain action takes its
      // place.
      default: return defined_ ? "{{template \"t\" .}}" : std::string(p_.pick(kActions));
    }
  }

  std::string text() {
    std::string out;
    // Zero to three fragments, so the text may be empty.
    const std::size_t n = p_.below(4);
    for (std::size_t k = 0; k < n; ++k) out += p_.pick(kText);
    return out;
  }

  // A branch whose arms are alike, so that most end in the same context.
  std::string branch(int depth) {
    // The body is generated once and reused as text, which makes the two arms of the if identical.
    // In the range form the same body may be rendered several times in a row, so it also has to be
    // able to follow itself.
    std::string body = inner(depth + 1);
    switch (p_.below(4)) {
      case 0: return "{{if .T}}" + body + "{{else}}" + body + "{{end}}";
      case 1: return "{{range .L}}" + body + "{{end}}";
      case 2: return "{{with .S}}" + body + "{{end}}";
      default: return "{{if .E}}" + body + "{{end}}";
    }
  }

  std::string element(int depth) {
    const std::string tag(p_.pick(kTags));
    std::string out = "<" + tag;
    const std::size_t n = p_.below(4);
    for (std::size_t k = 0; k < n; ++k) out += attribute(false);
    // Puts an action where an attribute name would stand.
    if (p_.chance(10)) out += " " + std::string(p_.pick(kActions));
    if (p_.chance(10)) out += "/";
    out += ">";
    if (p_.chance(60)) out += inner(depth + 1);
    // The end tag repeats the spelling of the start tag. About three elements in ten stay open,
    // and whatever comes next then falls inside them.
    if (p_.chance(70)) out += "</" + tag + ">";
    return out;
  }

  std::string attribute(bool inScript) {
    // The script test comes first, so outside script no number is drawn for it. Inside, "type" is
    // forced in 40 percent of cases and can also come up through the ordinary list.
    std::string name(inScript && p_.chance(40) ? "type" : p_.pick(kAttrs));
    std::string out = p_.chance(20) ? "\n" : " ";
    // Here the attribute's name is itself produced by an action. The name picked above is not
    // printed but still decides what kind of value is generated.
    if (p_.chance(5)) return out + "{{\"title\"}}=\"" + value(name) + "\"";
    out += name;
    // Of ten outcomes, one has no value, one puts spaces around "=", two use single quotes, one is
    // unquoted and five use double quotes. Values from kScriptTypes appear in the double-quoted
    // form alone.
    switch (p_.below(10)) {
      case 0: return out;  // valueless
      case 1: return out + " = \"" + value(name) + "\"";
      case 2:
      case 3: return out + "='" + value(name) + "'";
      case 4: return out + "=" + unquoted();
      default: return out + "=\"" + (name == "type" ? std::string(p_.pick(kScriptTypes)) : value(name)) + "\"";
    }
  }

  // A value of parts fitting the attribute's likely type, with actions.
  std::string value(const std::string& name) {
    std::string out;
    // Up to four parts, possibly none. Each part has a 35 percent chance of being an action, so
    // actions end up at the start, in the middle or at the end of a value.
    const std::size_t n = p_.below(5);
    for (std::size_t k = 0; k < n; ++k) {
      if (p_.chance(35)) {
        out += p_.pick(kActions);
        continue;
      }
      // Checks the two spellings that occur in kAttrs. Names such as "data-onclick" do not match
      // and get URL or plain parts.
      if (name.starts_with("on") || name.starts_with("On"))
        out += p_.pick(kJS);
      else if (name == "style" || name == "Style")
        out += p_.pick(kCSS);
      else if (p_.chance(50))
        out += p_.pick(kURL);
      else
        out += p_.pick(kValue);
    }
    return out;
  }

  // The action stands alone, after a letter, or in the query part of a URL. The last choice may
  // contain a space, which ends an unquoted value early.
  std::string unquoted() {
    switch (p_.below(4)) {
      case 0: return std::string(p_.pick(kActions));
      case 1: return "x" + std::string(p_.pick(kActions));
      case 2: return "/a?b" + std::string(p_.pick(kActions));
      default: return std::string(p_.pick(kValue));
    }
  }

  std::string special() {
    const std::string tag(p_.pick(kSpecialTags));
    std::string out = "<" + tag;
    if (p_.chance(40)) out += attribute(tag == "script" || tag == "SCRIPT");
    out += ">";
    // Up to eleven parts, a quarter of them actions. The others come from the list that suits the
    // element, so script is filled with JavaScript pieces and style with CSS.
    const std::size_t n = p_.below(12);
    const bool script = tag == "script" || tag == "SCRIPT", style = tag == "style" || tag == "Style";
    for (std::size_t k = 0; k < n; ++k) {
      if (p_.chance(25))
        out += p_.pick(kActions);
      else if (script)
        out += p_.pick(kJS);
      else if (style)
        out += p_.pick(kCSS);
      else
        out += p_.pick(kText);
    }
    // One in twenty stays unclosed. One end tag in ten has a space before ">", which still closes
    // the element in HTML.
    if (p_.chance(95)) out += "</" + tag + (p_.chance(10) ? " " : "") + ">";
    return out;
  }

  Picker p_;
  bool defined_ = false;  // whether the document defines "t"
};

// Binary mode keeps line endings as they are in the file; the escaper's output depends on the
// exact bytes.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Both fields are escaped, so a template with line breaks still fills a single T line, which
// readCorpus() needs because it reads line by line. The output is rendered on the spot and is not
// taken from any earlier corpus.
void write(std::ostream& out, const std::string& text) {
  out << "T:" << corpusEscape(text) << "\nO:" << corpusEscape(renderCase(text)) << "\n";
}

}  // namespace

// Exits with 2 when no seed file is named and with 1 when the seeds cannot be read. Template files
// are optional. Nothing goes to standard output before the seeds have loaded, so these failures
// leave no partial corpus behind.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tmpl_corpus_gen SEEDS [FILE...] > CORPUS\n";
    return 2;
  }
  auto seeds = tmpl::testing::readCorpus(argv[1]);
  if (!seeds) {
    std::cerr << "cannot read seeds " << argv[1] << "\n";
    return 1;
  }
  // The header lines start with "#", so readCorpus() skips them.
  std::cout << "# The escaper's golden corpus, written by tmpl_corpus_gen from the unit tests' templates,\n"
               "# the template files and generated templates. Regenerate only for an intended change.\n";
  // Takes only the template text from the seeds; any output recorded beside it is ignored and
  // rendered anew.
  for (const auto& c : *seeds) write(std::cout, c.text);
  for (int i = 2; i < argc; ++i) write(std::cout, readFile(argv[i]));
  // One generator serves both loops. The soups continue the sequence where the documents stopped,
  // so changing the number of documents also changes every soup.
  Generator g(20261221);
  for (int i = 0; i < 6000; ++i) write(std::cout, g.document());
  for (int i = 0; i < 2500; ++i) write(std::cout, g.soup());
  return 0;
}
