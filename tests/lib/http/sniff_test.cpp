/*
 * Feeds short byte strings to the content type detection and compares the type it returns. Each
 * table row becomes one test, named after the row, so a failure points straight at the format
 * concerned.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/sniff.hpp"

namespace {

using namespace std::string_literals;

// The data is a std::string because many signatures contain zero bytes. Names become part of the
// test name, so they must be unique and use only letters, digits and underscores.
struct SniffCase {
  std::string name;
  std::string data;
  std::string type;
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsLikeThePlatform) { EXPECT_EQ(http::detectContentType(GetParam().data), GetParam().type); }

// The s suffix keeps zero bytes; a plain literal would end at the first one, leaving the icon case
// empty. Some literals are split because a hex escape takes in every hex digit after it, such as
// the A of AIFF. Leading white space is skipped before HTML and XML tags. A tag must be followed
// by a space or ">", so "<ab>" does not count as "<a" and "<HTML" is too short. Signatures are
// case-sensitive, hence NotOgg. Only 512 bytes are examined, so the control byte in the last row,
// at position 513, does not make the text binary.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffTest,
    testing::Values(
        SniffCase{"Empty", "", "text/plain; charset=utf-8"},
        SniffCase{"Binary", "\x01\x02\x03"s, "application/octet-stream"},
        SniffCase{"HtmlMixedCase", "<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
        SniffCase{"HtmlLeadingSpace", "   <!DOCTYPE HTML>...", "text/html; charset=utf-8"},
        SniffCase{"HtmlLeadingCrLf", "\r\n<html>...", "text/html; charset=utf-8"},
        SniffCase{"HtmlComment", "<!-- x -->", "text/html; charset=utf-8"},
        SniffCase{"HtmlNeedsTerminator", "<ab>", "text/plain; charset=utf-8"},
        SniffCase{"HtmlTooShort", "<HTML", "text/plain; charset=utf-8"},
        SniffCase{"PlainUtf8", "This is not HTML. It has \xE2\x98\x83 though.", "text/plain; charset=utf-8"},
        SniffCase{"Xml", "\n<?xml!", "text/xml; charset=utf-8"}, SniffCase{"Pdf", "%PDF-1.4", "application/pdf"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"Utf16BeBom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LeBom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        SniffCase{"Icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"}, SniffCase{"Bmp", "BM\x01\x02", "image/bmp"},
        SniffCase{"Gif87a", "GIF87a", "image/gif"}, SniffCase{"Gif89a", "GIF89a...", "image/gif"},
        SniffCase{"Webp", "RIFF\x00\x00\x00\x00WEBPVP"s, "image/webp"},
        SniffCase{"Png", "\x89PNG\x0D\x0A\x1A\x0A\x00"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"Mp3", "ID3\x03\x00\x00\x00\x00\x0f"s, "audio/mpeg"},
        SniffCase{"Wave", "RIFFb\xb8\x00\x00WAVEfmt \x12\x00\x00\x00\x06"s, "audio/wave"},
        SniffCase{"Aiff",
                  "FORM\x00\x00\x00\x00"
                  "AIFFCOMM\x00\x00\x00\x12"s,
                  "audio/aiff"},
        SniffCase{"Ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
        SniffCase{"NotOgg", "oggS\x00"s, "application/octet-stream"},
        SniffCase{"Mp4",
                  "\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
                  "video/mp4"},
        SniffCase{"Avi",
                  "RIFF,O\n\x00"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        SniffCase{"Ttf", "\x00\x01\x00\x00\x00\x17\x01\x00"s, "font/ttf"},
        SniffCase{"Woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14"s, "application/zip"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\x00\x61\x73\x6d\x01\x00"s, "application/wasm"},
        SniffCase{"BinaryAfter512BytesIgnored", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
