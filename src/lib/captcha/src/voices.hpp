#pragma once
// The digit recordings, generated at build time by captcha_voicegen.

#include <span>

namespace captcha::voices {

enum class Language { en, ru, zh };

// One spoken digit (0..9): 8000 Hz, 8-bit unsigned PCM, silence trimmed, peak at 90% of full scale.
std::span<const unsigned char> digit(Language language, int digit);

}  // namespace captcha::voices
