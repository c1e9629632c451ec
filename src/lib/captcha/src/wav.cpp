// CAPTCHA sounds: the recorded digits at random levels, with random pauses, over noise.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

char* putLe(char* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

char* put(char* out, std::string_view text) { return std::ranges::copy(text, out).out; }

// The 44-byte header of a RIFF/WAVE file of 8-bit mono PCM.
constexpr std::size_t kHeader = 44;
void putHeader(char* out, std::uint32_t dataSize) {
  out = putLe(put(out, "RIFF"), 36 + dataSize, 4);
  out = put(out, "WAVEfmt ");
  out = putLe(out, 16, 4);     // fmt chunk size
  out = putLe(out, 1, 2);      // PCM
  out = putLe(out, 1, 2);      // channels
  out = putLe(out, kRate, 4);  // samples per second
  out = putLe(out, kRate, 4);  // bytes per second
  out = putLe(out, 1, 2);      // block align
  out = putLe(out, 8, 2);      // bits per sample
  putLe(put(out, "data"), dataSize, 4);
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

// Samples are mixed in 16-bit fixed point, in sixteenths of an 8-bit step, kBlock at a time:
// loops of a fixed count that the compiler turns into vector instructions.
constexpr int kFractionBits = 4;
constexpr std::size_t kBlock = 16;
constexpr std::size_t blocks(std::size_t samples) { return (samples + kBlock - 1) / kBlock * kBlock; }
// Samples mixed at a time: 4 KiB of 16-bit samples, a whole number of blocks.
constexpr std::size_t kStretch = 2048;

// a * b / 65536, rounded down: one vector multiply of the high halves.
std::int16_t scale(std::int16_t a, std::int16_t b) { return std::int16_t((std::int32_t(a) * b) >> 16); }

// What every sound is made of, made once per process: a stretch of hiss and one of rumble, each
// at full level, longer than any sound by a second of places for a sound's window to start.
class Noise {
 public:
  static constexpr std::size_t kSlack = kRate;
  static const Noise& get() {
    static const Noise noise;
    return noise;
  }

  // Hiss: uniform in [-1, 1) as 1/16384ths. Rumble: low-passed uniform noise as 1/32768ths.
  const std::int16_t* hiss(std::size_t start) const { return hiss_.data() + start; }
  const std::int16_t* rumble(std::size_t start) const { return rumble_.data() + start; }
  // The sample count of every sound of up to kSameLength digits, per language.
  std::size_t length(voices::Language language) const { return lengths_[std::size_t(language)]; }

 private:
  Noise() {
    std::size_t longest = 0;
    for (auto language : {voices::Language::en, voices::Language::ru, voices::Language::zh}) {
      lengths_[std::size_t(language)] = longestLength(language, kSameLength);
      longest = std::max(longest, lengths_[std::size_t(language)]);
    }
    FastRandom random;
    hiss_.resize(blocks(longest) + kSlack);
    rumble_.resize(hiss_.size());
    float low = 0;
    for (std::size_t i = 0; i < hiss_.size(); ++i) {
      const std::uint64_t r = random.next();
      low += 0.05f * 0x1p-31f * float(std::int32_t(r)) - 0.05f * low;
      hiss_[i] = std::int16_t(std::int32_t(r >> 32) >> 18);
      rumble_[i] = std::int16_t(std::clamp(low * 32768.0f, -32767.0f, 32767.0f));
    }
  }

  std::vector<std::int16_t> hiss_, rumble_;
  std::array<std::size_t, 3> lengths_{};
};

}  // namespace

std::string renderWav(const Digits& digits, std::string_view language) {
  const auto voice = languageOf(language);
  const Noise& noise = Noise::get();
  FastRandom random;

  // Lay out the timeline first: where each digit starts and how loud it is.
  struct Placed {
    std::span<const unsigned char> samples;
    std::size_t start;
    std::int16_t level;  // 1/8192ths
  };
  std::vector<Placed> placed;
  placed.reserve(digits.size());
  std::size_t end = std::size_t(seconds(random, kEdgeLow, kEdgeHigh));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) end += std::size_t(seconds(random, kGapLow, kGapHigh));
    const auto samples = voices::digit(voice, digits[i] % 10);
    placed.push_back({samples, end, std::int16_t(random.uniform(0.5, 1.0) * 8192)});
    end += samples.size();
  }
  // The noise goes on to the longest length such a sound can have (even: RIFF chunks are
  // word-aligned), so the length tells neither the digits nor, up to kSameLength, their count.
  const std::size_t length = digits.size() > kSameLength ? longestLength(voice, digits.size()) : noise.length(voice);
  const std::size_t padded = blocks(length);

  // Background: a window of each noise at a random level (hiss 3 to 7 steps, rumble 24 to 56).
  // Longer sounds than the noise holds repeat it, each part from a window of its own.
  const auto hiss = std::int16_t(random.uniform(3, 7) * 64), rumble = std::int16_t(random.uniform(24, 56) * 32);
  const std::size_t part = blocks(noise.length(voice));
  std::vector<std::size_t> windows((padded + part - 1) / part);
  for (std::size_t& from : windows) from = std::size_t(random.below(unsigned(Noise::kSlack / kBlock))) * kBlock;

  // Mixed a stretch at a time, in a buffer that stays in the first-level cache, straight into
  // the answer: the sound's bytes are written once and no larger buffer is touched.
  std::string out;
  out.resize_and_overwrite(kHeader + padded, [&](char* data, std::size_t) {
    putHeader(data, std::uint32_t(length));
    auto* samples = reinterpret_cast<unsigned char*>(data + kHeader);
    std::array<std::int16_t, kStretch> mix;
    for (std::size_t at = 0, n = 0; at < padded; at += n) {
      const std::size_t into = at % part;
      n = std::min({kStretch, padded - at, part - into});  // whole blocks, within one part
      const std::int16_t* h = noise.hiss(windows[at / part] + into);
      const std::int16_t* r = noise.rumble(windows[at / part] + into);
      for (std::size_t i = 0; i < n; i += kBlock)
        for (std::size_t k = 0; k < kBlock; ++k)
          mix[i + k] = std::int16_t(scale(h[i + k], hiss) + scale(r[i + k], rumble));
      // The digits over it: unsigned 8-bit recordings, centred and scaled to sixteenths at their level.
      for (const Placed& digit : placed) {
        const std::size_t from = std::max(at, digit.start), to = std::min(at + n, digit.start + digit.samples.size());
        if (from >= to) continue;
        const unsigned char* in = digit.samples.data() + (from - digit.start);
        std::int16_t* over = mix.data() + (from - at);
        const std::size_t count = to - from, whole = count / kBlock * kBlock;
        const auto add = [&](std::size_t i) {
          over[i] = std::int16_t(over[i] + scale(std::int16_t((in[i] - 128) * 128), digit.level));
        };
        for (std::size_t i = 0; i < whole; i += kBlock)
          for (std::size_t k = 0; k < kBlock; ++k) add(i + k);
        for (std::size_t i = whole; i < count; ++i) add(i);
      }
      constexpr int kHalf = 128 << kFractionBits | 1 << (kFractionBits - 1);  // the middle, and rounding
      for (std::size_t i = 0; i < n; i += kBlock)
        for (std::size_t k = 0; k < kBlock; ++k)
          samples[at + i + k] = static_cast<unsigned char>(std::clamp((mix[i + k] + kHalf) >> kFractionBits, 0, 255));
    }
    return kHeader + length;
  });
  return out;
}

}  // namespace captcha
