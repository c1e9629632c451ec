/*
 * Checks the pictures and sounds made from digits by taking their bytes apart with other code:
 * libpng and a small chunk reader for PNG, zlib for the compressed data, and plain field reads for
 * the WAV header. Several tests pin what must not depend on the digits: a picture's byte length
 * for up to eight of them, a sound's for up to four. runDeflate is also tested alone, on varied
 * data and with exact output room. The test digits come from engines with fixed seeds.
 */
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "captcha/media.hpp"
#include "run_deflate.hpp"
#include "spoken_language.hpp"

namespace captcha {
namespace {

// A default value, with zero width and height, also stands for a failed decode, so tests check the
// size first.
struct DecodedPng {
  png_uint_32 width = 0, height = 0;
  bool paletted = false;
  std::vector<unsigned char> gray;  // one byte a pixel
};

DecodedPng decode(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  // The palette flag has to be read here, before image.format is overwritten with the wanted
  // output format, which makes libpng convert to one gray byte a pixel.
  DecodedPng out{image.width, image.height, (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0, {}};
  image.format = PNG_FORMAT_GRAY;
  out.gray.resize(PNG_IMAGE_SIZE(image));
  // A stride of 0 asks for packed rows, which is what PNG_IMAGE_SIZE allowed for: 240 x 90 gives
  // 21600 bytes.
  if (!png_image_finish_read(&image, nullptr, out.gray.data(), 0, nullptr)) return {};
  return out;
}

TEST(RenderPngTest, DecodesToAPalettedPictureOfTheGivenSizeWithInkOnPaper) {
  for (const Digits& digits : {Digits{1, 2, 3}, Digits{0, 9, 8, 7}, Digits{}}) {
    const DecodedPng png = decode(renderPng(digits, 240, 90));
    ASSERT_EQ(png.width, 240u);
    ASSERT_EQ(png.height, 90u);
    EXPECT_TRUE(png.paletted);
    const auto dark = std::ranges::count_if(png.gray, [](unsigned char v) { return v < 128; });
    const auto light = std::ranges::count_if(png.gray, [](unsigned char v) { return v > 200; });
    // The bound is low because it must hold for Digits{} too, where no digit supplies ink.
    EXPECT_GT(dark, 50);
    EXPECT_GT(light, long(png.gray.size()) / 2) << "mostly background";
  }
}

std::uint32_t bigEndian(const std::string& data, std::size_t at) {
  std::uint32_t value = 0;
  // Without the cast a byte of 0x80 or more could sign-extend and overwrite the bits already
  // shifted in. The caller makes sure that four bytes are there.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

struct Chunk {
  std::string type, data;
};

// The chunks of a PNG stream, each CRC checked with zlib; empty when the stream is malformed.
std::vector<Chunk> chunks(const std::string& png) {
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return {};
  std::vector<Chunk> out;
  for (std::size_t at = 8; at < png.size();) {
    // A chunk is four bytes of length, four of type, the data and four of CRC, so at least 12
    // bytes must remain.
    if (png.size() - at < 12) return {};
    const std::uint32_t size = bigEndian(png, at);
    // Subtracting can't wrap, since 12 bytes are known to be there; adding 12 to a huge size
    // might.
    if (png.size() - at - 12 < size) return {};
    const auto* bytes = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    // The CRC covers type and data but not the length field, hence 4 + size bytes from the type
    // on.
    if (crc32(0, bytes, 4 + size) != bigEndian(png, at + 8 + size)) return {};
    out.push_back({png.substr(at + 4, 4), png.substr(at + 8, size)});
    at += 12 + size;
  }
  return out;
}

TEST(RenderPngTest, EveryDigitCountGivesAWellFormedPaletteStreamOfOneLength) {
  std::mt19937 random(11);
  // Zero until the first picture sets it; the other 224 of the 9 * 25 must match, whatever their
  // digit count.
  std::size_t length = 0;
  for (std::size_t count = 0; count <= 8; ++count)
    for (int sample = 0; sample < 25; ++sample) {
      Digits digits(count);
      for (auto& d : digits) d = static_cast<unsigned char>(random() % 10);
      const std::string png = renderPng(digits, 240, 90);
      if (length == 0) length = png.size();
      ASSERT_EQ(png.size(), length) << count << " digits";
      const std::vector<Chunk> found = chunks(png);
      ASSERT_EQ(found.size(), 5u) << "signature, lengths or a CRC wrong at " << count << " digits";
      EXPECT_EQ(found[0].type, "IHDR");
      // 0xF0 is 240 and 0x5A is 90; then come bit depth 4, colour type 3 and three zeros for
      // compression, filter and interlacing. The length 13 keeps the NULs.
      EXPECT_EQ(found[0].data, std::string("\0\0\0\xF0\0\0\0\x5A\x04\x03\0\0\0", 13)) << "240 x 90, 4-bit palette";
      EXPECT_EQ(found[1].type, "PLTE");
      EXPECT_EQ(found[1].data.size(), 16u * 3);
      EXPECT_EQ(found[2].type, "IDAT");
      // In PNG a lower-case first letter marks a chunk that a reader may skip if it doesn't know
      // it.
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(found[3].type[0])))
          << "the filler is ancillary: " << found[3].type;
      EXPECT_EQ(found[4].type, "IEND");
      EXPECT_TRUE(found[4].data.empty());
      // The image data: 90 scanlines of a filter byte (none) and 120 bytes of two shades each.
      std::vector<Bytef> lines(90 * 121 + 1);
      // uncompress takes the room from size and writes back the length it produced. The buffer's
      // spare byte lets one byte too many show up as a wrong size instead of 10890.
      uLongf size = lines.size();
      ASSERT_EQ(
          uncompress(lines.data(), &size, reinterpret_cast<const Bytef*>(found[2].data.data()), found[2].data.size()),
          Z_OK);
      ASSERT_EQ(size, 90u * 121);
      for (std::size_t y = 0; y < 90; ++y) ASSERT_EQ(lines[y * 121], 0) << "filter of row " << y;
      ASSERT_EQ(decode(png).width, 240u) << "libpng reads it";
    }
}

TEST(RunDeflateTest, InflatesToItsInputAndStaysInItsRoom) {
  std::mt19937 random(5);
  // Draws from the lowest `values` byte values: 256 gives data that hardly compresses, 2 gives
  // many short repeats.
  auto bytes = [&](std::size_t n, unsigned values) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() % values);
    return out;
  };
  std::string shortRuns;
  for (int i = 0; i < 3000; ++i) shortRuns += std::string(1 + random() % 9, static_cast<char>(random() % 4));
  // A deflate match covers 3 to 258 bytes, so aaaa can be a literal and the shortest match, and
  // 259 x's a literal and the longest.
  const std::string cases[] = {
      "",       "a", "aaaa", std::string(100'000, '\0'), std::string(259, 'x') + "y", bytes(5000, 256), bytes(5000, 2),
      shortRuns};
  for (const std::string& input : cases) {
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    // Room for input that doesn't shrink: nine bits a byte, the longest literal in deflate's fixed
    // code, and a margin. 5000 bytes get 5625 + 64 = 5689.
    std::vector<unsigned char> out(input.size() * 9 / 8 + 64);
    const std::size_t size = runDeflate({in, input.size()}, out.data(), out.size());
    ASSERT_GT(size, 0u) << input.size();
    // The extra byte keeps the buffer non-empty for the empty input.
    std::vector<Bytef> back(input.size() + 1);
    uLongf backSize = back.size();
    ASSERT_EQ(uncompress(back.data(), &backSize, out.data(), size), Z_OK) << input.size();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(back.data()), backSize), input);
    // One byte less room than it needs: nothing, and nothing written past the room.
    std::vector<unsigned char> tight(size + 16, 0xAB);
    EXPECT_EQ(runDeflate({in, input.size()}, tight.data(), size - 1), 0u) << input.size();
    // The 17 bytes from size - 1 on must still hold the fill value; bytes inside the allowed room
    // may have changed.
    EXPECT_TRUE(std::all_of(tight.begin() + long(size - 1), tight.end(), [](unsigned char c) { return c == 0xAB; }));
    // Success with exactly this room shows that the refusal above is the true limit and not a
    // cautious margin.
    EXPECT_EQ(runDeflate({in, input.size()}, tight.data(), size), size);
  }
}

TEST(RenderPngTest, DigitsAddInk) {
  auto ink = [](const Digits& digits) {
    const DecodedPng png = decode(renderPng(digits, 240, 90));
    return std::ranges::count_if(png.gray, [](unsigned char v) { return v < 128; });
  };
  // The empty picture measures the ink that isn't digits, so the surplus comes from the four
  // eights.
  EXPECT_GT(ink({8, 8, 8, 8}), ink({}) + 500);
}

TEST(RenderPngTest, OtherSizes) {
  // At four bits a pixel an odd width ends in the middle of a byte: 121 pixels need 61 bytes.
  const DecodedPng png = decode(renderPng({4, 5, 6}, 121, 45));
  EXPECT_EQ(png.width, 121u);
  EXPECT_EQ(png.height, 45u);
  EXPECT_TRUE(renderPng({1}, 0, 90).empty());
}

std::uint32_t le(const std::string& data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  // Goes from the last byte down, as WAV stores the lowest byte first: 40 1F 00 00 reads as 0x1F40
  // = 8000.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

TEST(RenderWavTest, HeaderDescribesEightBitMonoPcmAtEightKilohertz) {
  const std::string wav = renderWav({3, 1, 4}, "en");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes; the data size below leaves out
  // the whole 44-byte header.
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);
  EXPECT_EQ(le(wav, 20, 2), 1u) << "PCM";
  EXPECT_EQ(le(wav, 22, 2), 1u) << "channels";
  EXPECT_EQ(le(wav, 24, 4), 8000u) << "sample rate";
  EXPECT_EQ(le(wav, 28, 4), 8000u) << "byte rate";
  EXPECT_EQ(le(wav, 32, 2), 1u) << "block align";
  EXPECT_EQ(le(wav, 34, 2), 8u) << "bits per sample";
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
  // RIFF chunks are aligned to even offsets. The data size above leaves no pad byte, so the sample
  // count itself must be even.
  EXPECT_EQ(wav.size() % 2, 0u);
}

TEST(RenderWavTest, LengthGrowsWithTheDigitCount) {
  // Even the longest three-digit sound is shorter than the shortest eight-digit one.
  for (const char* language : {"en", "ru", "zh"})
    EXPECT_LT(renderWav({7, 7, 7}, language).size(), renderWav({1, 1, 1, 1, 1, 1, 1, 1}, language).size()) << language;
  const std::string silent = renderWav({}, "en");
  EXPECT_GE(silent.size(), 44u + 2400);  // leading and trailing noise only
}

TEST(RenderWavTest, EverySoundOfUpToFourDigitsHasOneLength) {
  std::mt19937 random(7);
  for (auto [name, voice] : {std::pair{"en", voices::Language::en}, std::pair{"ru", voices::Language::ru},
                             std::pair{"zh", voices::Language::zh}}) {
    // The extremes: the longest and the shortest recording, as often as a sound holds digits.
    auto size = [&](int d) { return voices::digit(voice, d).size(); };
    std::vector<int> byLength(10);
    std::iota(byLength.begin(), byLength.end(), 0);
    // Sorts the digits 0 to 9 by the length of their recordings, so front is the shortest and back
    // the longest.
    std::ranges::sort(byLength, {}, size);
    const auto shortest = static_cast<unsigned char>(byLength.front()),
               longest = static_cast<unsigned char>(byLength.back());
    std::vector<Digits> sounds = {{}, {shortest}, {longest, longest, longest}, {longest, longest, longest, longest}};
    for (int i = 0; i < 400; ++i) {
      Digits digits(3 + i % 2);
      for (auto& d : digits) d = static_cast<unsigned char>(random() % 10);
      sounds.push_back(digits);
    }
    const std::size_t length = renderWav({longest, longest, longest, longest}, name).size();
    for (const Digits& digits : sounds) ASSERT_EQ(renderWav(digits, name).size(), length) << name;
    // Five of even the shortest digit run past the common length, so it is a minimum and not a cap
    // that would cut speech off.
    EXPECT_GT(renderWav({shortest, shortest, shortest, shortest, shortest}, name).size(), length) << name;
  }
}

TEST(RenderWavTest, EachSoundHasItsOwnNoise) {
  // The noise is made once; each sound takes its own window of it, at its own levels.
  for (const Digits& digits : {Digits{}, Digits{2, 7, 1, 8}, Digits{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    const std::string a = renderWav(digits, "ru"), b = renderWav(digits, "ru");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a.substr(44), b.substr(44));
    // 128 is the zero level of unsigned eight-bit sound, so many such samples would mean stretches
    // of silence without noise.
    const auto quiet = std::ranges::count_if(a.substr(44), [](char c) { return c == char(128); });
    EXPECT_LT(quiet, long(a.size()) / 4) << "noise all through, " << digits.size() << " digits";
  }
}

TEST(RenderWavTest, SpeaksTheChosenLanguageAndEnglishOtherwise) {
  const struct {
    const char* language;
    voices::Language expected;
  } cases[] = {{"en", voices::Language::en},
               {"ru", voices::Language::ru},
               {"zh", voices::Language::zh},
               {"fr", voices::Language::en},
               {"", voices::Language::en}};
  // The header names no language, so the sound is correlated with each language's recording of 5
  // and the best match counts.
  for (const auto& c : cases) EXPECT_EQ(spokenLanguage(renderWav({5}, c.language), 5), c.expected) << c.language;
}

}  // namespace
}  // namespace captcha
