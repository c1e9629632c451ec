#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/logger.hpp"
#include "base/quote.hpp"
#include "context.hpp"
#include "delivery/encrypt.hpp"
#include "form_fields.hpp"
#include "handlers.hpp"
#include "mbox/form.hpp"
#include "mbox/save.hpp"
#include "router/router.hpp"
#include "sanitize/sanitize.hpp"
#include "url_key.hpp"

namespace app {

namespace {

base::LogSafe userAgent(const http::Request& request) { return {request.header("User-Agent")}; }

delivery::Message messageOf(mbox::Form&& form) {
  return {.senderAddress = std::move(form.Email),
          .senderName = std::move(form.Name),
          .subject = std::move(form.Subject),
          .body = std::move(form.Message),
          .date = std::chrono::system_clock::now()};
}

// Encryption asked for is never plain text: a body that cannot be encrypted is logged and
// stored nowhere, and nothing can be stored until encrypting works again.
bool encryptBody(Context& context, delivery::Message& message, const std::string& publicKey) {
  auto sealed = delivery::encrypt(message, publicKey);
  if (sealed) return true;
  base::logLine("gpg error.");
  base::logLine(sealed.error().message);
  context.siteMetrics.deliveryHealth.failed("encryption: " + sealed.error().message);
  return false;
}

// Hands the message to the chosen delivery: sent, or how it failed.
Outcome deliver(Context& context, const http::Request& request, const delivery::Message& message) {
  delivery::Delivery& way = *context.delivery;
  const delivery::Result result = way.deliver(message);
  if (!result.reason.empty()) base::logLine(result.reason);
  if (result.delivered()) return Outcome::sent;
  if (way.stores()) return Outcome::storeFailed;
  base::logf("FAILURE-contact: {} at {}\n\t{}", base::quote(request.header("User-Agent")), request.remoteAddr,
             base::quoteValues(request.form().toMap()));
  return Outcome::deliveryFailed;
}

// Every submission ends here: counted by its outcome, and sent back to the page that tells it.
void answer(Context& context, const http::Request& request, http::Response& response, Outcome outcome) {
  context.siteMetrics.submission(outcome);
  http::redirect(request, response, redirectTarget(outcome), 302);
}

}  // namespace

bool verifyKey(const Context& context, const http::Request& request) {
  const std::string_view userkey = keyOfSegment(router::variable(request, "{whatever}"));

  const std::string key = context.urlKeys.current();
  if (context.settings.debug) base::logLine("\nComparing... \n\t" + std::string(userkey) + "\n\t" + key);
  if (context.urlKeys.accepts(userkey)) return true;
  base::logf("Key Mismatch.  {} {} {}\n\n", userAgent(request), request.remoteAddr, base::LogSafe{request.target});
  return false;
}

base::Result<bool> verifyCaptcha(Context& context, const http::Request& request) {
  auto right = context.captchaKeeper().verify(request.formValue(formFields.captchaId),
                                              request.formValue(formFields.captchaSolution));
  if (!right) return right;
  if (*right) {
    context.siteMetrics.captchasSolved.inc();
    return true;
  }
  context.siteMetrics.captchasFailed.inc();
  base::logf("User Error: CAPTCHA {} at {}", userAgent(request), visitorOf(request, context.settings.trustedProxies));
  return false;
}

void srvError(Context& context, const http::Request& request, http::Response& response, Outcome failure) {
  answer(context, request, response, failure);
}

void srvSuccess(Context& context, const http::Request& request, http::Response& response, Outcome outcome) {
  answer(context, request, response, outcome);
}

// The limits come before the CAPTCHA check, so a refused guess is never checked; its
// CAPTCHA is spent all the same. The honeypot comes last, where a filled one is answered
// exactly as an empty one would have been: a program learns nothing from filling it.
void emailHandler(Context& context, http::Request& request, http::Response& response) {
  const Settings& settings = context.settings;
  if (request.method != "POST") return srvError(context, request, response, Outcome::badMethod);
  if (!verifyKey(context, request)) return srvError(context, request, response, Outcome::badKey);
  const auto client = clientOf(request, settings.trustedProxies);
  const Verdict verdict = context.clientLimits->enter(client);
  if (!verdict || *verdict) {
    // Refused before it is looked at, the CAPTCHA is spent all the same.
    if (auto discarded = context.captchaKeeper().discard(request.formValue(formFields.captchaId)); !discarded)
      base::logLine("The refused submission's CAPTCHA is not spent: " + discarded.error().message);
    // Limits that cannot count refuse: a guess that is not counted is never checked.
    if (!verdict) {
      base::logLine("Submission refused, the limits cannot count: " + verdict.error().message);
      return srvError(context, request, response, Outcome::storeFailed);
    }
    context.refusals.note("Too many attempts from " + (*verdict)->who + ": " + (*verdict)->limit);
    return srvError(context, request, response, Outcome::limited);
  }
  // Unreachable CAPTCHAs are a failure of ours, not the visitor's.
  const auto human = verifyCaptcha(context, request);
  if (!human) return srvError(context, request, response, Outcome::storeFailed);
  if (!*human) return srvError(context, request, response, Outcome::badCaptcha);
  context.clientLimits->solved(client);
  if (settings.debug)
    base::logf("Human Visitor: {} at {}", userAgent(request), visitorOf(request, settings.trustedProxies));

  mbox::Form mailform = mbox::ParseFormGPG(request.form(), formFields.notInMessage());
  if (!mbox::plausibleAddress(mailform.Email)) return srvError(context, request, response, Outcome::badAddress);
  if (!request.formValue(formFields.honeypot).empty()) {
    base::logf("Honeypot filled, not delivered: {} at {}", userAgent(request), client.own);
    return srvSuccess(context, request, response, Outcome::honeypot);
  }
  delivery::Message message = messageOf(std::move(mailform));
  if (settings.publicKey && !encryptBody(context, message, *settings.publicKey))
    return srvError(context, request, response, Outcome::storeFailed);
  if (const Outcome failed = deliver(context, request, message); failed != Outcome::sent)
    return srvError(context, request, response, failed);

  base::logf("SUCCESS-contact: {} at {}", userAgent(request), visitorOf(request, settings.trustedProxies));
  srvSuccess(context, request, response, Outcome::sent);
}

std::string getDomain(const http::Request& request) {
  std::string_view host = request.host();
  return std::string(host.substr(0, host.find(':')));
}

void redirecthomeHandler(http::Request& request, http::Response& response) {
  std::string domain = getDomain(request);
  std::string cleanURL = sanitize::ugc(std::string_view(request.path).substr(request.path.empty() ? 0 : 1));
  base::logQueuedf("{} from {} hit {} on domain: {}", base::quote(request.header("User-Agent")), request.remoteAddr,
                   base::quote(cleanURL), base::quote(domain));
  http::redirect(request, response, "/", 301);
}

}  // namespace app
