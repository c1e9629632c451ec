#include <unistd.h>

#include <string_view>

#include "base/duration.hpp"
#include "base/file_io.hpp"
#include "base/logger.hpp"
#include "base/quote.hpp"
#include "csrf/csrf.hpp"
#include "handlers.hpp"
#include "time_format.hpp"
#include "tmpl/template.hpp"

namespace app {

namespace {

constexpr std::string_view apology = "We are experiencing some technical difficulties. Please come back soon!";

// A page that cannot be made is logged, and the visitor gets the apology in place of
// whatever was written of it.
void apologize(http::Response& response, const std::string& error) {
  base::logLine("Almost fatal");
  base::logLine(error);
  response.body = apology;
}

void writeStdout(std::string line) {
  line += '\n';
  (void)base::writeAll(1, line);
}

// Built field by field, in key order: each value is moved in and lands at the end
// (an initializer list would copy every value).
tmpl::Value pageData(const HomeParts& parts, const http::Request& request, std::string status, std::string captchaId) {
  auto now = std::chrono::system_clock::now();
  tmpl::Map data;
  data.reserve(8);
  data.insert_or_assign("CaptchaId", std::move(captchaId));
  data.insert_or_assign("Hits", parts.visits.latest());
  data.insert_or_assign("Key", parts.urlKeys.current());
  data.insert_or_assign("Now", formatClock(now));
  data.insert_or_assign("Status", std::move(status));
  data.insert_or_assign("Uptime", base::formatDuration(now - parts.timeboot));
  data.insert_or_assign("Version", parts.version);
  data.insert_or_assign("csrfField", tmpl::Trusted{tmpl::Trust::HTML, csrf::templateField(request)});
  return data;
}

}  // namespace

void unavailable(http::Request& /*request*/, http::Response& response) {
  response.status = 503;
  response.set("Retry-After", "5");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("Cache-Control", "no-store");
  response.body = apology;
}

void homeHandler(const HomeParts& parts, http::Request& request, http::Response& response) {
  const auto digits = static_cast<std::size_t>(parts.random.uniform(3, 4));
  auto counted = parts.visits.count(digits);
  if (!counted) return unavailable(request, response);
  const std::int64_t visit = counted->number;
  if (!parts.quiet)
    base::logQueuedf("Visitor #{}: {} {} {} {}", visit, base::LogSafe{request.header("User-Agent")},
                     visitorOf(request, parts.trustedProxies), base::LogSafe{request.host()},
                     base::LogSafe{request.target});

  // The page holds a one-time CAPTCHA: Back must fetch a fresh page, not restore a used one.
  response.set("Cache-Control", "no-store");
  auto query = http::parseQuery(request.rawQuery);
  if (query.error) {
    writeStdout(query.error->message);
    return;
  }
  std::string status = statusMessage(query.values);

  const auto page = parts.page.cache.load(parts.page.dir + "index.html");
  if (!page->set) return apologize(response, page->set.error().message);
  auto captchaId =
      counted->captchaId ? base::Result<std::string>(std::move(*counted->captchaId)) : parts.captchas.create(digits);
  if (!captchaId) return unavailable(request, response);
  parts.metrics.captchasCreated.inc();
  // The page comes out a little longer than its template; growing the body from empty
  // would copy it once per doubling.
  response.body.reserve(page->text.size() + page->text.size() / 4);
  auto rendered =
      page->set->execute("Index", pageData(parts, request, std::move(status), std::move(*captchaId)), response.body);
  if (!rendered) apologize(response, rendered.error().message);
}

}  // namespace app
