/*
 * Checks base64Encode and base64Decode against each other on prefixes of growing length, then each
 * against a table of fixed texts in both alphabets. Decoding gives an optional, so a refusal stays
 * distinct from empty text, which decodes to an empty string.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Alphabet = base::Base64Alphabet;
using base::base64Decode;
using base::base64Encode;

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (Alphabet alphabet : {Alphabet::standard, Alphabet::urlSafe}) {
    // Lengths go up by one to 16, then in growing strides (18, 20, ... 32, 35), so each remainder
    // modulo three, and with it each amount of fill, comes up early.
    for (std::size_t n = 0; n <= bytes.size(); n += 1 + n / 16) {
      const std::string part = bytes.substr(0, n);
      EXPECT_EQ(base64Decode(base64Encode(part, alphabet), alphabet), part) << n;
    }
  }
}

TEST(Base64Test, EncodesWithFillAndEitherAlphabet) {
  struct Case {
    const char* bytes;
    Alphabet alphabet;
    const char* want;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ. One more fb gives 62 and 48, "-w", and two fill signs.
  const Case cases[] = {
      {"", Alphabet::standard, ""},
      {"f", Alphabet::standard, "Zg=="},
      {"fo", Alphabet::standard, "Zm8="},
      {"foobar", Alphabet::standard, "Zm9vYmFy"},
      {"\xfb\xff\xbf", Alphabet::standard, "+/+/"},
      {"\xfb\xff\xbf\xfb", Alphabet::urlSafe, "-_-_-w=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.bytes, c.alphabet), c.want) << c.want;
}

TEST(Base64Test, DecodesStrictlyButSkipsLineBreaks) {
  struct Case {
    const char* text;
    Alphabet alphabet;
    std::optional<std::string> want;
  };
  // Line breaks do not count towards the quads: "Zm9v\r\nYmFy" has eight characters left without
  // them. The byte 0x80 is negative where char is signed, so it must be refused without being used
  // as a negative index.
  const Case cases[] = {
      {"", Alphabet::standard, ""},
      {"Zm9v", Alphabet::standard, "foo"},
      {"Zm8=", Alphabet::standard, "fo"},
      {"Zg==", Alphabet::standard, "f"},
      {"Zm9v\r\nYmFy", Alphabet::standard, "foobar"},
      {"-_-_", Alphabet::urlSafe, "\xfb\xff\xbf"},
      {"+/+/", Alphabet::standard, "\xfb\xff\xbf"},
      {"-_-_", Alphabet::standard, std::nullopt},  // the other alphabet
      {"+/+/", Alphabet::urlSafe, std::nullopt},
      {"Zm9", Alphabet::standard, std::nullopt},       // not whole quads
      {"Zg=a", Alphabet::standard, std::nullopt},      // data after "="
      {"Z===", Alphabet::standard, std::nullopt},      // too much fill
      {"Zg==Zm9v", Alphabet::standard, std::nullopt},  // fill before the end
      {"Zm9v!A==", Alphabet::standard, std::nullopt},
      {"Zm!vYmFy", Alphabet::standard, std::nullopt},  // a stray byte before the last quad
      {"Zm9vYm\x80y", Alphabet::standard, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text, c.alphabet), c.want) << c.text;
}

}  // namespace
