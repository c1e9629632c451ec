#pragma once
// The page and submission handlers behind the router, each handed the parts it uses.

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "captcha/keeper.hpp"
#include "client_limits.hpp"
#include "delivery/delivery.hpp"
#include "http/handler.hpp"
#include "log_summary.hpp"
#include "outcome.hpp"
#include "site_metrics.hpp"
#include "state.hpp"
#include "tmpl/file_cache.hpp"
#include "url_key.hpp"
#include "visits.hpp"

namespace app {

// The page read at every visit from the templates directory start-up chose, parsed again
// only when its bytes change.
struct IndexPage {
  std::string dir = "./templates/";
  tmpl::FileCache cache{"Index"};
};

// The limits on one client's page views, pictures and sounds, and submissions.
struct ClientGate {
  ClientLimits& limits;
  // Their refusal lines, each at most once a minute with the count of the rest.
  RefusalLog& refusals;
  const ratelimit::TrustedProxies& trustedProxies;
};

// What the home page uses.
struct HomeParts {
  const URLKeys& urlKeys;
  Visits& visits;
  captcha::Keeper& captchas;
  IndexPage& page;
  SiteMetrics& metrics;
  Random& random;
  const ratelimit::TrustedProxies& trustedProxies;
  std::string version;
  std::chrono::system_clock::time_point timeboot;  // the page's uptime counts from it
  bool quiet = false;                              // no visitor lines
};

// What a submission uses.
struct SendParts {
  const URLKeys& urlKeys;
  captcha::Keeper& captchas;
  ClientGate gate;
  delivery::Delivery& delivery;
  SiteMetrics& metrics;
  const std::optional<std::string>& publicKey;  // encrypt every body to it, when set
  bool debug = false;
};

// "/": counts and logs the visit, renders the "Index" template with the page data.
void homeHandler(const HomeParts& parts, http::Request& request, http::Response& response);

// "/<key>/send": checks method, URL key and CAPTCHA, stores or sends the message,
// and redirects back to the page with the outcome.
void emailHandler(const SendParts& parts, http::Request& request, http::Response& response);
// Whether the key segment of the route's path ("{whatever}") carries an accepted URL key.
bool verifyKey(const URLKeys& urlKeys, bool debug, const http::Request& request);
// Whether the request's CAPTCHA answer is right; an error when the CAPTCHAs cannot be reached.
base::Result<bool> verifyCaptcha(const SendParts& parts, const http::Request& request);
// The redirect back to the page for a failure, and for what is answered as sent (sent, honeypot).
void srvError(SiteMetrics& metrics, const http::Request& request, http::Response& response, Outcome failure);
void srvSuccess(SiteMetrics& metrics, const http::Request& request, http::Response& response, Outcome outcome);

// The answer while the shared state is unreachable: 503 with the apology, and when to try again.
void unavailable(http::Request& request, http::Response& response);

// Everything no route takes: logged, then sent home with 301.
void redirecthomeHandler(http::Request& request, http::Response& response);
std::string getDomain(const http::Request& request);

}  // namespace app
