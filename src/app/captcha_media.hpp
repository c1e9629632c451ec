#pragma once
// The CAPTCHA media as the page asks for them.

#include "captcha/keeper.hpp"
#include "http/handler.hpp"

namespace app {

// Serves "/captcha/<id>.png", "/captcha/<id>.wav" and "/captcha/download/<id>.wav".
// When the keeper fails, unavailable answers (unset: a plain 503).
http::Handler mediaHandler(captcha::Keeper& keeper, int width, int height, http::Handler unavailable = {});

}  // namespace app
