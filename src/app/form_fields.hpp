#pragma once
// The names of the form's fields that the site reads for its own checks, as the default
// templates spell them; every other field is part of the message.

#include <array>
#include <string_view>

namespace app {

struct FormFields {
  std::string_view csrf;  // the CSRF layer's token
  std::string_view captchaId;
  std::string_view captchaSolution;
  std::string_view honeypot;  // hidden from people: only programs fill it; never stored

  // The fields that carry no part of the message.
  constexpr std::array<std::string_view, 4> notInMessage() const {
    return {csrf, captchaId, captchaSolution, honeypot};
  }
};

inline constexpr FormFields formFields{
    .csrf = "tarvo", .captchaId = "captchaId", .captchaSolution = "captchaSolution", .honeypot = "tarvo_website"};

}  // namespace app
