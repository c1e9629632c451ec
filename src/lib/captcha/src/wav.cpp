// CAPTCHA sounds: the recorded digits at random levels, with random pauses, over noise.

#include <algorithm>
#include <cstdint>
#include <string>

#include "captcha/media.hpp"
#include "random.hpp"
#include "voices.hpp"

namespace captcha {
namespace {

constexpr int kRate = 8000;
// Noise before the first digit and after the last, and the pauses between digits, in seconds.
constexpr double kEdgeLow = 0.15, kEdgeHigh = 0.4, kGapLow = 0.2, kGapHigh = 0.55;
// Sounds of up to this many digits all have one length, so their size tells nothing.
constexpr std::size_t kSameLength = 4;

voices::Language languageOf(std::string_view name) {
  if (name == "ru") return voices::Language::ru;
  if (name == "zh") return voices::Language::zh;
  return voices::Language::en;
}

void putLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// The 44-byte header of a RIFF/WAVE file of 8-bit mono PCM.
void putHeader(std::string& out, std::uint32_t dataSize) {
  out.append("RIFF");
  putLe(out, 36 + dataSize, 4);
  out.append("WAVEfmt ");
  putLe(out, 16, 4);     // fmt chunk size
  putLe(out, 1, 2);      // PCM
  putLe(out, 1, 2);      // channels
  putLe(out, kRate, 4);  // samples per second
  putLe(out, kRate, 4);  // bytes per second
  putLe(out, 1, 2);      // block align
  putLe(out, 8, 2);      // bits per sample
  out.append("data");
  putLe(out, dataSize, 4);
}

int seconds(FastRandom& random, double low, double high) { return int(random.uniform(low, high) * kRate); }

// The most samples a sound of count digits can take: the longest recording for every digit,
// the longest pauses and edges (each rounded up), and word alignment.
std::size_t longestLength(voices::Language voice, std::size_t count) {
  std::size_t longestDigit = 0;
  for (int d = 0; d < 10; ++d) longestDigit = std::max(longestDigit, voices::digit(voice, d).size());
  const auto most = [](double high) { return std::size_t(high * kRate) + 1; };
  std::size_t length = 2 * most(kEdgeHigh) + count * longestDigit + (count > 0 ? count - 1 : 0) * most(kGapHigh);
  return length + length % 2;
}

}  // namespace

std::string renderWav(const Digits& digits, std::string_view language) {
  const auto voice = languageOf(language);
  FastRandom random;

  // Lay out the timeline first: where each digit starts and how loud it is.
  struct Placed {
    std::span<const unsigned char> samples;
    std::size_t start;
    double level;
  };
  std::vector<Placed> placed;
  std::size_t length = std::size_t(seconds(random, kEdgeLow, kEdgeHigh));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) length += std::size_t(seconds(random, kGapLow, kGapHigh));
    const auto samples = voices::digit(voice, digits[i] % 10);
    placed.push_back({samples, length, random.uniform(0.5, 1.0)});
    length += samples.size();
  }
  // The noise goes on to the longest length such a sound can have (even: RIFF chunks are
  // word-aligned), so the length tells neither the digits nor, up to kSameLength, their count.
  length = longestLength(voice, std::max(digits.size(), kSameLength));

  // Background: a low rumble plus hiss, at a random level. One random word gives both noises.
  std::vector<float> mix(length);
  const float hiss = float(random.uniform(3, 7)) * 0x1p-31f, rumble = float(random.uniform(24, 56));
  const float lowpass = 0.05f * 0x1p-31f;
  float low = 0;
  for (float& sample : mix) {
    const std::uint64_t r = random.next();
    low += lowpass * float(std::int32_t(r)) - 0.05f * low;
    sample = hiss * float(std::int32_t(r >> 32)) + rumble * low;
  }
  for (const Placed& digit : placed) {
    float* at = mix.data() + digit.start;
    const float level = float(digit.level);
    for (unsigned char s : digit.samples) *at++ += float(int(s) - 128) * level;
  }

  std::string out;
  out.reserve(44 + length);
  putHeader(out, std::uint32_t(length));
  out.resize(44 + length);
  char* data = out.data() + 44;
  for (float sample : mix) *data++ = static_cast<char>(std::clamp(int(sample + 128.5f), 0, 255));
  return out;
}

}  // namespace captcha
