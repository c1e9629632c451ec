#pragma once
// A CAPTCHA's picture and sound.

#include <string>
#include <string_view>

#include "captcha/store.hpp"

namespace captcha {

std::string renderPng(const Digits& digits, int width, int height);
std::string renderWav(const Digits& digits, std::string_view language);  // "en", "ru", "zh"

}  // namespace captcha
