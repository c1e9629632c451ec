/*
 * Answers requests for a CAPTCHA's picture or sound by rendering its digits as PNG or WAV bytes.
 * The handler first reloads the CAPTCHA if asked, then looks up its digits, sets the headers and
 * passes the body to http::serveContent. A keeper failure in either step goes to the fallback
 * handler before any header is set here.
 */
#include "captcha_media.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "captcha/media.hpp"
#include "http/file_server.hpp"
#include "router/router.hpp"

namespace app {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Matches the whole value, so "RU" gives "ru" but "ru-RU" falls back to "en". The views returned
// point at literals, not at the local string.
std::string_view languageOf(const http::Request& request) {
  const std::string lang = lowerCase(request.formValue("lang"));
  if (lang == "ru") return "ru";
  if (lang == "zh") return "zh";
  return "en";
}

}  // namespace

// The handler keeps a reference to keeper, which must outlive it.
http::Handler mediaHandler(captcha::Keeper& keeper, CaptchaMedium medium, int width, int height,
                           http::Handler unavailable) {
  if (!unavailable)
    unavailable = [](http::Request&, http::Response& response) { http::error(response, "Service Unavailable", 503); };
  return [&keeper, medium, width, height, unavailable](http::Request& request, http::Response& response) {
    const std::string_view id = router::variable(request, "captchacode");
    // Any non-empty value triggers a reload, even "0". It precedes the lookup so that the digits
    // read are those left by the reload.
    if (!request.formValue("reload").empty() && !keeper.reload(id)) return unavailable(request, response);
    const auto found = keeper.digits(id);
    if (!found) return unavailable(request, response);
    // The outer result reports keeper failure; an empty optional inside it leaves content empty,
    // still served under the medium's type.
    const std::optional<captcha::Digits>& digits = *found;
    const std::string_view language = languageOf(request);

    response.set("Cache-Control", "no-cache, no-store, must-revalidate");
    response.set("Pragma", "no-cache");
    response.set("Expires", "0");

    std::string content;
    if (medium == CaptchaMedium::picture) {
      response.set("Content-Type", "image/png");
      if (digits) content = captcha::renderPng(*digits, width, height);
    } else {
      response.set("Content-Type", medium == CaptchaMedium::download ? "application/octet-stream" : "audio/x-wav");
      if (digits) content = captcha::renderWav(*digits, language);
    }
    const std::string name = std::string(id) + (medium == CaptchaMedium::picture ? ".png" : ".wav");
    http::serveContent(request, response, name, std::nullopt, std::move(content));  // made for this answer alone
  };
}

}  // namespace app
