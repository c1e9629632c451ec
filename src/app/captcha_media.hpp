#pragma once
// The CAPTCHA media as the page asks for them.

#include "captcha/keeper.hpp"
#include "http/handler.hpp"

namespace app {

// What a CAPTCHA route serves: its picture, its sound, or the sound as a download.
enum class CaptchaMedium { picture, sound, download };

// Serves medium of the CAPTCHA that the route's variable "captchacode" names. When the
// keeper fails, unavailable answers (unset: a plain 503).
http::Handler mediaHandler(captcha::Keeper& keeper, CaptchaMedium medium, int width, int height,
                           http::Handler unavailable = {});

}  // namespace app
