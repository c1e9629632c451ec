#pragma once
// Tells which language's recording of a digit a rendered sound holds.

#include <cmath>
#include <string>

#include "voices.hpp"

namespace captcha {

// Which language's recording of the digit the sound holds: the best normalised
// correlation over the offsets where the first digit can start.
inline voices::Language spokenLanguage(const std::string& wav, int digit) {
  const std::size_t data = 44, earliest = 1200, latest = 3200;  // 0.15 s .. 0.4 s of lead-in
  double best = -1;
  voices::Language found = voices::Language::en;
  for (auto language : {voices::Language::en, voices::Language::ru, voices::Language::zh}) {
    const auto recording = voices::digit(language, digit);
    for (std::size_t offset = earliest; offset <= latest && data + offset + recording.size() <= wav.size(); ++offset) {
      double xy = 0, xx = 0, yy = 0;
      for (std::size_t k = 0; k < recording.size(); k += 2) {
        const double x = int(recording[k]) - 128, y = int(static_cast<unsigned char>(wav[data + offset + k])) - 128;
        xy += x * y;
        xx += x * x;
        yy += y * y;
      }
      const double r = xy / std::sqrt(xx * yy + 1e-9);
      if (r > best) best = r, found = language;
    }
  }
  return found;
}

}  // namespace captcha
