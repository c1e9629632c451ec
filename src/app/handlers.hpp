#pragma once
// The page and submission handlers behind the router.

#include <string>

#include "http/handler.hpp"

namespace app {

// "/": counts and logs the visit, renders the "Index" template with the page data.
void homeHandler(http::Request& request, http::Response& response);
// The text shown for the "status" and "r" query keys, or empty text.
std::string statusMessage(const http::FormValues& query);

// "/<key>/send": checks method, URL key and CAPTCHA, stores or sends the message,
// and redirects back to the page with the outcome.
void emailHandler(http::Request& request, http::Response& response);
bool verifyKey(const http::Request& request);
bool verifyCaptcha(const http::Request& request);
void srvError(const http::Request& request, http::Response& response, int code);
void srvSuccess(const http::Request& request, http::Response& response, int status);

// Everything no route takes: logged, then sent home with 301.
void redirecthomeHandler(http::Request& request, http::Response& response);
std::string getDomain(const http::Request& request);

}  // namespace app
