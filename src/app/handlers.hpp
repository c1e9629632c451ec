#pragma once
// The page and submission handlers behind the router.

#include <string>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "outcome.hpp"

namespace app {

struct Context;

// "/": counts and logs the visit, renders the "Index" template with the page data.
void homeHandler(Context& context, http::Request& request, http::Response& response);

// "/<key>/send": checks method, URL key and CAPTCHA, stores or sends the message,
// and redirects back to the page with the outcome.
void emailHandler(Context& context, http::Request& request, http::Response& response);
// Whether the key segment of the route's path ("{whatever}") carries an accepted URL key.
bool verifyKey(const Context& context, const http::Request& request);
// Whether the request's CAPTCHA answer is right; an error when the CAPTCHAs cannot be reached.
base::Result<bool> verifyCaptcha(Context& context, const http::Request& request);
// The redirect back to the page for a failure, and for what is answered as sent (sent, honeypot).
void srvError(Context& context, const http::Request& request, http::Response& response, Outcome failure);
void srvSuccess(Context& context, const http::Request& request, http::Response& response, Outcome outcome);

// The answer while the shared state is unreachable: 503 with the apology, and when to try again.
void unavailable(http::Request& request, http::Response& response);

// Everything no route takes: logged, then sent home with 301.
void redirecthomeHandler(http::Request& request, http::Response& response);
std::string getDomain(const http::Request& request);

}  // namespace app
