#pragma once

#include <string>
#include <string_view>

#include "captcha/keeper.hpp"
#include "http/handler.hpp"

namespace captcha {

std::string renderPng(const Digits& digits, int width, int height);
std::string renderWav(const Digits& digits, std::string_view language);  // "en", "ru", "zh"

// Serves "/captcha/<id>.png", "/captcha/<id>.wav" and "/captcha/download/<id>.wav".
// When the keeper fails, unavailable answers (unset: a plain 503).
http::Handler mediaHandler(Keeper& keeper, int width, int height, http::Handler unavailable = {});

}  // namespace captcha
