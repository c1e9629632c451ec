#include "captcha_media.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "captcha/media.hpp"
#include "http/file_server.hpp"

namespace app {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string_view languageOf(const http::Request& request) {
  const std::string lang = lowerCase(request.formValue("lang"));
  if (lang == "ru") return "ru";
  if (lang == "zh") return "zh";
  return "en";
}

}  // namespace

http::Handler mediaHandler(captcha::Keeper& keeper, int width, int height, http::Handler unavailable) {
  if (!unavailable)
    unavailable = [](http::Request&, http::Response& response) { http::error(response, "Service Unavailable", 503); };
  return [&keeper, width, height, unavailable](http::Request& request, http::Response& response) {
    const std::string_view path = request.path;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const std::string_view id = name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    parent = parent.substr(parent.rfind('/') == std::string_view::npos ? 0 : parent.rfind('/') + 1);
    const bool download = parent == "download";

    if (!request.formValue("reload").empty() && !keeper.reload(id)) return unavailable(request, response);
    const auto found = keeper.digits(id);
    if (!found) return unavailable(request, response);
    const std::optional<captcha::Digits>& digits = *found;
    const std::string_view language = languageOf(request);

    response.set("Cache-Control", "no-cache, no-store, must-revalidate");
    response.set("Pragma", "no-cache");
    response.set("Expires", "0");

    std::string content;
    if (extension == ".png") {
      response.set("Content-Type", "image/png");
      if (digits) content = captcha::renderPng(*digits, width, height);
    } else if (extension == ".wav") {
      response.set("Content-Type", "audio/x-wav");
      if (digits) content = captcha::renderWav(*digits, language);
    }
    if (download) response.set("Content-Type", "application/octet-stream");
    http::serveContent(request, response, name, std::nullopt, std::move(content));  // made for this answer alone
  };
}

}  // namespace app
