#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/logger.hpp"
#include "base/quote.hpp"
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
bool encryptBody(SiteMetrics& metrics, delivery::Message& message, const std::string& publicKey) {
  auto sealed = delivery::encrypt(message, publicKey);
  if (sealed) return true;
  base::logLine("gpg error.");
  base::logLine(sealed.error().message);
  metrics.deliveryHealth.failed("encryption: " + sealed.error().message);
  return false;
}

// Hands the message to the chosen delivery: sent, or how it failed.
Outcome deliver(delivery::Delivery& way, const http::Request& request, const delivery::Message& message) {
  const delivery::Result result = way.deliver(message);
  if (!result.reason.empty()) base::logLine(result.reason);
  if (result.delivered()) return Outcome::sent;
  if (way.stores()) return Outcome::storeFailed;
  base::logf("FAILURE-contact: {} at {}\n\t{}", base::quote(request.header("User-Agent")), request.remoteAddr,
             base::quoteValues(request.form().toMap()));
  return Outcome::deliveryFailed;
}

// Every submission ends here: counted by its outcome, and sent back to the page that tells it.
void answer(SiteMetrics& metrics, const http::Request& request, http::Response& response, Outcome outcome) {
  metrics.submission(outcome);
  http::redirect(request, response, redirectTarget(outcome), 302);
}

}  // namespace

bool verifyKey(const URLKeys& urlKeys, bool debug, const http::Request& request) {
  const std::string_view userkey = keyOfSegment(router::variable(request, "{whatever}"));
  if (debug) base::logLine("\nComparing... \n\t" + std::string(userkey) + "\n\t" + urlKeys.current());
  if (urlKeys.accepts(userkey)) return true;
  base::logf("Key Mismatch.  {} {} {}\n\n", userAgent(request), request.remoteAddr, base::LogSafe{request.target});
  return false;
}

base::Result<bool> verifyCaptcha(const SendParts& parts, const http::Request& request) {
  auto right =
      parts.captchas.verify(request.formValue(formFields.captchaId), request.formValue(formFields.captchaSolution));
  if (!right) return right;
  if (*right) {
    parts.metrics.captchasSolved.inc();
    return true;
  }
  parts.metrics.captchasFailed.inc();
  base::logf("User Error: CAPTCHA {} at {}", userAgent(request), visitorOf(request, parts.gate.trustedProxies));
  return false;
}

void srvError(SiteMetrics& metrics, const http::Request& request, http::Response& response, Outcome failure) {
  answer(metrics, request, response, failure);
}

void srvSuccess(SiteMetrics& metrics, const http::Request& request, http::Response& response, Outcome outcome) {
  answer(metrics, request, response, outcome);
}

// The limits come before the CAPTCHA check, so a refused guess is never checked; its
// CAPTCHA is spent all the same. The honeypot comes last, where a filled one is answered
// exactly as an empty one would have been: a program learns nothing from filling it.
void emailHandler(const SendParts& parts, http::Request& request, http::Response& response) {
  if (request.method != "POST") return srvError(parts.metrics, request, response, Outcome::badMethod);
  if (!verifyKey(parts.urlKeys, parts.debug, request))
    return srvError(parts.metrics, request, response, Outcome::badKey);
  const auto client = clientOf(request, parts.gate.trustedProxies);
  const Verdict verdict = parts.gate.limits.enter(client);
  if (!verdict || *verdict) {
    // Refused before it is looked at, the CAPTCHA is spent all the same.
    if (auto discarded = parts.captchas.discard(request.formValue(formFields.captchaId)); !discarded)
      base::logLine("The refused submission's CAPTCHA is not spent: " + discarded.error().message);
    // Limits that cannot count refuse: a guess that is not counted is never checked.
    if (!verdict) {
      base::logLine("Submission refused, the limits cannot count: " + verdict.error().message);
      return srvError(parts.metrics, request, response, Outcome::storeFailed);
    }
    parts.gate.refusals.note("Too many attempts from " + (*verdict)->who + ": " + (*verdict)->limit);
    return srvError(parts.metrics, request, response, Outcome::limited);
  }
  // Unreachable CAPTCHAs are a failure of ours, not the visitor's.
  const auto human = verifyCaptcha(parts, request);
  if (!human) return srvError(parts.metrics, request, response, Outcome::storeFailed);
  if (!*human) return srvError(parts.metrics, request, response, Outcome::badCaptcha);
  parts.gate.limits.solved(client);
  if (parts.debug)
    base::logf("Human Visitor: {} at {}", userAgent(request), visitorOf(request, parts.gate.trustedProxies));

  mbox::Form mailform = mbox::ParseFormGPG(request.form(), formFields.notInMessage());
  if (!mbox::plausibleAddress(mailform.Email)) return srvError(parts.metrics, request, response, Outcome::badAddress);
  if (!request.formValue(formFields.honeypot).empty()) {
    base::logf("Honeypot filled, not delivered: {} at {}", userAgent(request), client.own);
    return srvSuccess(parts.metrics, request, response, Outcome::honeypot);
  }
  delivery::Message message = messageOf(std::move(mailform));
  if (parts.publicKey && !encryptBody(parts.metrics, message, *parts.publicKey))
    return srvError(parts.metrics, request, response, Outcome::storeFailed);
  if (const Outcome failed = deliver(parts.delivery, request, message); failed != Outcome::sent)
    return srvError(parts.metrics, request, response, failed);

  base::logf("SUCCESS-contact: {} at {}", userAgent(request), visitorOf(request, parts.gate.trustedProxies));
  srvSuccess(parts.metrics, request, response, Outcome::sent);
}

std::string getDomain(const http::Request& request) {
  std::string_view host = request.host();
  // example.org:8080 gives example.org; without a colon find returns npos and substr keeps the
  // whole host.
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
