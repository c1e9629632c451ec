/*
 * Renders captchas as pictures and sounds and checks the finished bytes from outside. Pictures are
 * decoded with libpng and judged by size, palette and counts of dark and light pixels. Sounds are
 * checked field by field in the WAV header, by length, and by matching the samples against the
 * known recordings. The thresholds are loose bounds, not exact pictures or samples.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "captcha/media.hpp"
#include "spoken_language.hpp"

namespace captcha {
namespace {

struct DecodedPng {
  png_uint_32 width = 0, height = 0;
  bool paletted = false;
  std::vector<unsigned char> gray;  // one byte a pixel
};

// Returns a 0 by 0 picture when libpng refuses the data, so the size checks in the callers fail.
// The palette flag has to be read before format is overwritten, since that asks libpng to convert
// to gray.
DecodedPng decode(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return {};
  DecodedPng out{image.width, image.height, (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0, {}};
  image.format = PNG_FORMAT_GRAY;
  out.gray.resize(PNG_IMAGE_SIZE(image));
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
    EXPECT_GT(dark, 50);
    EXPECT_GT(light, long(png.gray.size()) / 2) << "mostly background";
  }
}

// The picture without digits is the baseline, so the 500 extra dark pixels must come from the
// digits and not the background.
TEST(RenderPngTest, DigitsAddInk) {
  auto ink = [](const Digits& digits) {
    const DecodedPng png = decode(renderPng(digits, 240, 90));
    return std::ranges::count_if(png.gray, [](unsigned char v) { return v < 128; });
  };
  EXPECT_GT(ink({8, 8, 8, 8}), ink({}) + 500);
}

TEST(RenderPngTest, OtherSizes) {
  const DecodedPng png = decode(renderPng({4, 5, 6}, 121, 45));
  EXPECT_EQ(png.width, 121u);
  EXPECT_EQ(png.height, 45u);
  // A zero width gives an empty string instead of a picture.
  EXPECT_TRUE(renderPng({1}, 0, 90).empty());
}

// Reads a little-endian number from its highest byte down: bytes 40 1F give 0x1F, then 0x1F40,
// which is 8000. The caller must make sure the bytes exist.
std::uint32_t le(const std::string& data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

TEST(RenderWavTest, HeaderDescribesEightBitMonoPcmAtEightKilohertz) {
  const std::string wav = renderWav({3, 1, 4}, "en");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes, the tag and the size field.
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
  EXPECT_EQ(wav.size() % 2, 0u);
}

TEST(RenderWavTest, LengthGrowsWithTheDigitCount) {
  // Even the longest three-digit sound is shorter than the shortest eight-digit one.
  for (const char* language : {"en", "ru", "zh"})
    EXPECT_LT(renderWav({7, 7, 7}, language).size(), renderWav({1, 1, 1, 1, 1, 1, 1, 1}, language).size()) << language;
  const std::string silent = renderWav({}, "en");
  // 2400 one-byte samples are 0.3 s at 8000 a second.
  EXPECT_GE(silent.size(), 44u + 2400);  // leading and trailing noise only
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
  // The header does not name the language, so it is recognised from the samples.
  for (const auto& c : cases) EXPECT_EQ(spokenLanguage(renderWav({5}, c.language), 5), c.expected) << c.language;
}

}  // namespace
}  // namespace captcha
