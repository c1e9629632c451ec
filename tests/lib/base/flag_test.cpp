/*
 * Exercises command-line parsing and the usage listing of FlagSet. A flag is registered with a
 * pointer to its variable, whose value at that time is the default, and parse then writes through
 * that pointer and returns the arguments left over. The parameterized test runs each argument list
 * against a new FlagSet and compares settings, leftovers and error text. The later tests cover the
 * help request and the printed listing.
 */
#include "base/flag.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "base/quote.hpp"

namespace {

// These defaults are what a case expects for a flag that was not given.
struct Settings {
  std::string port = "8080";
  bool debug = false;
};

struct ParseCase {
  std::vector<std::string> args;
  // The expected settings after parsing, which count for failing cases as well.
  std::string port;
  bool debug;
  std::vector<std::string> rest;
  std::string error;  // empty: parsing succeeds
  // Shows the first argument and how many follow it.
  friend void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << base::quote(c.args.empty() ? "" : c.args.front()) << " +" << c.args.size() - 1;
  }
};

class FlagParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagParseTest, BehavesLikeReference) {
  const ParseCase& c = GetParam();
  // Parsing writes into this object, so each case needs its own.
  Settings s;
  base::FlagSet flags("./tarvo");
  flags.stringFlag("port", &s.port, "Port to listen on");
  flags.boolFlag("debug", &s.debug, "More verbose.");
  auto rest = flags.parse(c.args);
  if (c.error.empty()) {
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(*rest, c.rest);
  } else {
    ASSERT_FALSE(rest);
    // Tells a real error from a request for help, which also comes back as a failure.
    EXPECT_FALSE(rest.error().help);
    EXPECT_EQ(rest.error().message, c.error);
  }
  // Also compared after an error, because flags set before the bad one keep their values: "-port 1
  // -nope -port 2" leaves "1".
  EXPECT_EQ(s.port, c.port);
  EXPECT_EQ(s.debug, c.debug);
}

using V = std::vector<std::string>;

// A string flag takes the next argument whatever it looks like, so "-port -debug" sets the port to
// "-debug". A boolean takes a value only after "=", so "-debug false" turns it on and leaves
// "false" over. Parsing stops at the first argument that is no flag; a lone "-" stays among the
// leftovers, while "--" is dropped. Only the first "=" splits, so "-port=a=b" gives "a=b".
INSTANTIATE_TEST_SUITE_P(
    Syntax, FlagParseTest,
    testing::Values(ParseCase{{"-port", "9"}, "9", false, {}, ""}, ParseCase{{"-port=9"}, "9", false, {}, ""},
                    ParseCase{{"--port", "9"}, "9", false, {}, ""}, ParseCase{{"--port=9"}, "9", false, {}, ""},
                    ParseCase{{"-port="}, "", false, {}, ""}, ParseCase{{"-port=a=b"}, "a=b", false, {}, ""},
                    ParseCase{{"-port", "-debug"}, "-debug", false, {}, ""},
                    ParseCase{{"-debug", "false"}, "8080", true, V{"false"}, ""},
                    ParseCase{{"-debug=false", "-port", "1"}, "1", false, {}, ""},
                    ParseCase{{"-", "-debug"}, "8080", false, V{"-", "-debug"}, ""},
                    ParseCase{{"--", "-debug"}, "8080", false, V{"-debug"}, ""},
                    ParseCase{{"a", "-debug"}, "8080", false, V{"a", "-debug"}, ""},
                    ParseCase{{"-debug", "--", "x"}, "8080", true, V{"x"}, ""}));

// The false spellings come after a plain -debug, since the default is false already and an ignored
// value would go unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Booleans, FlagParseTest,
    testing::Values(ParseCase{{"-debug=1"}, "8080", true, {}, ""}, ParseCase{{"-debug=t"}, "8080", true, {}, ""},
                    ParseCase{{"-debug=T"}, "8080", true, {}, ""}, ParseCase{{"-debug=TRUE"}, "8080", true, {}, ""},
                    ParseCase{{"-debug=true"}, "8080", true, {}, ""}, ParseCase{{"-debug=True"}, "8080", true, {}, ""},
                    ParseCase{{"-debug", "-debug=0"}, "8080", false, {}, ""},
                    ParseCase{{"-debug", "-debug=f"}, "8080", false, {}, ""},
                    ParseCase{{"-debug", "-debug=F"}, "8080", false, {}, ""},
                    ParseCase{{"-debug", "-debug=FALSE"}, "8080", false, {}, ""},
                    ParseCase{{"-debug", "-debug=false"}, "8080", false, {}, ""},
                    ParseCase{{"-debug", "-debug=False"}, "8080", false, {}, ""}));

// Messages name the flag with one dash and without its value, so "-x=1" reports "-x". Mixed case
// such as "tRUE" is no boolean, and "-debug=" is an error although "-debug" alone means true.
INSTANTIATE_TEST_SUITE_P(
    Errors, FlagParseTest,
    testing::Values(
        ParseCase{{"-port"}, "8080", false, {}, "flag needs an argument: -port"},
        ParseCase{{"-x"}, "8080", false, {}, "flag provided but not defined: -x"},
        ParseCase{{"-x=1"}, "8080", false, {}, "flag provided but not defined: -x"},
        ParseCase{{"-debug=v"}, "8080", false, {}, R"(invalid boolean value "v" for -debug: parse error)"},
        ParseCase{{"-debug=tRUE"}, "8080", false, {}, R"(invalid boolean value "tRUE" for -debug: parse error)"},
        ParseCase{{"-debug="}, "8080", false, {}, R"(invalid boolean value "" for -debug: parse error)"},
        ParseCase{{"-debug=\"q\""}, "8080", false, {}, R"(invalid boolean value "\"q\"" for -debug: parse error)"},
        ParseCase{{"---x"}, "8080", false, {}, "bad flag syntax: ---x"},
        ParseCase{{"-=x"}, "8080", false, {}, "bad flag syntax: -=x"},
        ParseCase{{"--=x"}, "8080", false, {}, "bad flag syntax: --=x"},
        ParseCase{{"-port", "1", "-nope", "-port", "2"}, "1", false, {}, "flag provided but not defined: -nope"}));

// Undefined help flags give a failure with help set and no message, even when a value is attached.
TEST(FlagSet, HelpWhenNotDefined) {
  for (std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    base::FlagSet flags("./tarvo");
    auto rest = flags.parse(std::vector<std::string>{arg});
    ASSERT_FALSE(rest) << arg;
    EXPECT_TRUE(rest.error().help) << arg;
    EXPECT_EQ(rest.error().message, "") << arg;
  }
}

// A flag registered as h takes precedence over the built-in help request.
TEST(FlagSet, DefinedHIsAnOrdinaryFlag) {
  bool h = false;
  base::FlagSet flags("./tarvo");
  flags.boolFlag("h", &h, "hosts");
  ASSERT_TRUE(flags.parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// the comparison fails rather than the read.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FlagSet, UsageListingMatchesReferenceByteForByte) {
  std::string port = "8080", bind = "0.0.0.0", gpg, ext, sg, to, log, mbox = "tarvo.mbox";
  bool debug = false, quiet = false, nolog = false;
  base::FlagSet flags("./tarvo");
  flags.stringFlag("port", &port, "Port to listen on");
  flags.stringFlag("bind", &bind, "Default: 0.0.0.0 (all interfaces)...\n\tTry -bind=127.0.0.1");
  flags.boolFlag("debug", &debug, "More verbose.");
  flags.boolFlag("quiet", &quiet, "Less output. Can be combined with -nolog for absolute silence.");
  flags.boolFlag("nolog", &nolog, "Logs to /dev/null");
  flags.stringFlag("gpg", &gpg, "Path to ascii-armored GPG public key (for encrypting messages.)");
  flags.stringFlag("ext", &ext, "Serve extra static files. Uses regex. \n\tExample: -ext \"pdf|txt|html\"");
  flags.stringFlag("sg", &sg, "Sendgrid API key (disables mbox)");
  flags.stringFlag("to", &to, "Your email address (-sg flag required)");
  flags.stringFlag("log", &log, "Use a log file instead of stdout\n\tExample: -log tarvo.log -debug");
  flags.stringFlag("mbox", &mbox, "Custom mbox file name\n\tExample: -mbox custom.mbox");
  // The path is a macro that has to be defined when this test is compiled.
  EXPECT_EQ(flags.usage(), readFile(BASE_TEST_USAGE_LISTING));
}

// The flags are registered as v, on, f, x but listed by name. The back-quoted word replaces
// "string" as the value's name and loses its quotes, while an unpaired quote stays. A line feed in
// the text continues at the same indent. Defaults that are false or empty are left out, and a
// one-letter boolean fits on one line.
TEST(FlagSet, UsageShortNamesBackQuotesAndDefaults) {
  std::string file = "a\"b", empty;
  bool v = false, on = true;
  base::FlagSet flags("prog");
  flags.boolFlag("v", &v, "verbose");
  flags.boolFlag("on", &on, "enabled");
  flags.stringFlag("f", &file, "read `path`\nnext");
  flags.stringFlag("x", &empty, "one ` quote");
  EXPECT_EQ(flags.usage(),
            "Usage of prog:\n"
            "  -f path\n    \tread path\n    \tnext (default \"a\\\"b\")\n"
            "  -on\n    \tenabled (default true)\n"
            "  -v\tverbose\n"
            "  -x string\n    \tone ` quote\n");
}

}  // namespace
