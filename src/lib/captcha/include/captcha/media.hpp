#pragma once

#include <string>
#include <string_view>

#include "captcha/store.hpp"
#include "http/handler.hpp"

namespace captcha {

std::string renderPng(const Digits& digits, int width, int height);
std::string renderWav(const Digits& digits, std::string_view language);  // "en", "ru", "zh"

// Serves "/captcha/<id>.png", "/captcha/<id>.wav" and "/captcha/download/<id>.wav".
http::Handler mediaHandler(Store& store, int width, int height);

}  // namespace captcha
