/*
 * Checks rfc5322::parseAddress, which splits the text of a single mailbox into a display name and
 * a bare address. Good cases give the input with the name and address expected, and bad cases give
 * the exact error text. Each kind has its own fixture and test body, fed by tables: the good ones
 * from the RFC's examples and from further spellings, the bad ones from a list of errors. New
 * behaviour is covered by adding a row, with no new test code.
 */
#include "rfc5322/address.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "base/quote.hpp"

namespace {

// An empty name means that the text gave none, either because it is a bare address or because the
// quoted name is empty.
struct GoodCase {
  std::string_view in;
  std::string_view name;
  std::string_view address;
  // googletest finds this by argument lookup and uses it to show the parameter; quoting keeps line
  // breaks and stray bytes in the input readable.
  friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << base::quote(c.in); }
};

class ParseAddressTest : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseAddressTest, Reads) {
  auto a = rfc5322::parseAddress(GetParam().in);
  ASSERT_TRUE(a) << a.error().what();
  EXPECT_EQ(a->name, GetParam().name);
  EXPECT_EQ(a->address, GetParam().address);
}

// The mailboxes of RFC 5322 appendix A.1 (and A.5's commented one).
INSTANTIATE_TEST_SUITE_P(
    AppendixA, ParseAddressTest,
    testing::Values(
        GoodCase{"John Doe <jdoe@machine.example>", "John Doe", "jdoe@machine.example"},
        GoodCase{"Mary Smith <mary@example.net>", "Mary Smith", "mary@example.net"},
        GoodCase{"\"Joe Q. Public\" <john.q.public@example.com>", "Joe Q. Public", "john.q.public@example.com"},
        GoodCase{"Mary Smith <mary@x.test>", "Mary Smith", "mary@x.test"},
        GoodCase{"jdoe@example.org", "", "jdoe@example.org"}, GoodCase{"Who? <one@y.test>", "Who?", "one@y.test"},
        GoodCase{"<boss@nil.test>", "", "boss@nil.test"},
        GoodCase{"\"Giant; \\\"Big\\\" Box\" <sysservices@example.net>", "Giant; \"Big\" Box",
                 "sysservices@example.net"},
        GoodCase{"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "Pete", "pete@silly.test"}));

// The address is returned without its quoting: "a b"@c gives a b@c, which cannot be parsed again
// as it stands. Space around @ is dropped, while runs of space between words of a name shrink to
// one. An encoded word such as =?utf-8?q?J=C3=B6rg?= comes back undecoded.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseAddressTest,
    testing::Values(GoodCase{"a@b", "", "a@b"}, GoodCase{"  a@b  ", "", "a@b"}, GoodCase{"a@ b", "", "a@b"},
                    GoodCase{"a @b", "", "a@b"},
                    // comments are skipped, never taken for the name
                    GoodCase{"a@b (Comment)", "", "a@b"}, GoodCase{"(c) a@b", "", "a@b"},
                    GoodCase{"a@b (outer (inner \\( x) y)", "", "a@b"},
                    // folding white space: a line break continued by white space
                    GoodCase{"John\r\n Doe <j@x>", "John Doe", "j@x"}, GoodCase{"\"a\r\n b\" <c@d>", "a b", "c@d"},
                    // words, quoted or not, joined by single spaces; dots as the obsolete phrase allows
                    GoodCase{"\"a\" \"b\" <c@d>", "a b", "c@d"},
                    GoodCase{"Joe Q.  Public <j@x>", "Joe Q. Public", "j@x"}, GoodCase{"\"\" <c@d>", "", "c@d"},
                    GoodCase{"Jos\u00e9 <j@x.es>", "Jos\u00e9", "j@x.es"},
                    // a quoted local part is decoded; a domain literal is kept as written
                    GoodCase{"\"a b\"@c", "", "a b@c"}, GoodCase{"\"a\\\"b\"@c", "", "a\"b@c"},
                    GoodCase{"a@[192.0.2.1]", "", "a@[192.0.2.1]"},
                    GoodCase{"Name <a@[IPv6:2001:db8::1]>", "Name", "a@[IPv6:2001:db8::1]"},
                    GoodCase{"Owner <owner@example.org>", "Owner", "owner@example.org"},
                    GoodCase{"=?utf-8?q?J=C3=B6rg?= <j@x>", "=?utf-8?q?J=C3=B6rg?=", "j@x"}));

struct BadCase {
  std::string_view in;
  std::string_view error;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << base::quote(c.in); }
};

class ParseAddressErrorTest : public testing::TestWithParam<BadCase> {};

// The whole message is compared, so a change of wording in the parser has to be made in the table
// as well.
TEST_P(ParseAddressErrorTest, Refuses) {
  auto a = rfc5322::parseAddress(GetParam().in);
  // If a bad text is accepted after all, the address read from it is printed.
  ASSERT_FALSE(a) << a->address;
  EXPECT_EQ(a.error().what(), GetParam().error);
}

// What is left after one complete mailbox is quoted in the error: "a@b, c@d" stops at ", c@d". A
// bare word and a phrase fail differently, "a" for want of an @ or angle-addr and "John Doe" for
// want of an angle-addr. Bytes that are not UTF-8 are escaped in the message, as \xff, and groups
// are refused even when they are empty.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseAddressErrorTest,
    testing::Values(BadCase{"", "mail: no address"}, BadCase{"   ", "mail: no address"},
                    BadCase{"(only a comment)", "mail: no address"}, BadCase{"a", "mail: missing '@' or angle-addr"},
                    BadCase{"john.doe", "mail: missing '@' or angle-addr"}, BadCase{"John Doe", "mail: no angle-addr"},
                    BadCase{"<a>", "mail: missing @ in addr-spec"}, BadCase{"<a@b", "mail: unclosed angle-addr"},
                    BadCase{"<>", "mail: invalid string"}, BadCase{"a@", "mail: no domain in addr-spec"},
                    BadCase{"@b", "mail: invalid string"}, BadCase{"a..b@c", "mail: double dot in atom"},
                    BadCase{".a@b", "mail: leading dot in atom"}, BadCase{"a.@b", "mail: trailing dot in atom"},
                    BadCase{"a@b..c", "mail: double dot in atom"},
                    BadCase{"\"\"@b", "mail: empty quoted-string in addr-spec"},
                    BadCase{"\"unclosed@b", "mail: unclosed quoted-string"},
                    BadCase{"a@[]", "mail: empty domain-literal"}, BadCase{"a@[1.2", "mail: unclosed domain-literal"},
                    BadCase{"a@b (unclosed", "mail: misformatted parenthetical comment"},
                    BadCase{"a@b c", "mail: expected single address, got \"c\""},
                    BadCase{"a@b, c@d", "mail: expected single address, got \", c@d\""},
                    BadCase{"Name <a@b> extra", "mail: expected single address, got \"extra\""},
                    BadCase{"x <a@b>>", "mail: expected single address, got \">\""},
                    // a bare line break is no folding white space: no header lines can be smuggled in
                    BadCase{"a@b\r\nBcc: c@d", "mail: expected single address, got \"\\r\\nBcc: c@d\""},
                    BadCase{"a\xff@b", "mail: invalid utf-8 in address: \"a\\xff@b\""},
                    BadCase{"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
                            "mail: group is not a single mailbox"},
                    BadCase{"Undisclosed recipients:;", "mail: group is not a single mailbox"}));

}  // namespace
