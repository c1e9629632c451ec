#pragma once
// The running server's state: built once at start-up, then handed to the routes, the
// handlers and the background threads, which share it for the life of the process.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "captcha/keeper.hpp"
#include "captcha/store.hpp"
#include "client_limits.hpp"
#include "delivery/delivery.hpp"
#include "log_summary.hpp"
#include "settings.hpp"
#include "site_metrics.hpp"
#include "state.hpp"
#include "tmpl/file_cache.hpp"
#include "url_key.hpp"

namespace delivery {
class Outbox;
}  // namespace delivery

namespace app {

class Fleet;

// Make it after the signals that the CAPTCHA store's background thread must not receive
// are masked. Start-up fills in the settings, then applySettings makes the parts they
// decide and start-up chooses the delivery, all before the first request.
struct Context {
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Settings settings;
  URLKeys urlKeys;
  std::atomic<std::int64_t> hitcounter{0};
  // When the process started: the page's uptime, the "booted:" and "Uptime:" lines count from it.
  std::chrono::system_clock::time_point timeboot;
  Random random;
  // The templates directory the home page reads index.html from (templateFinder's choice).
  std::string templateDir = "./templates/";
  SiteMetrics siteMetrics;
  captcha::Store captchaStore;
  // The page read at every visit, parsed again only when its bytes change.
  tmpl::FileCache indexCache{"Index"};

  // The state shared with the site's other instances through Redis; null without TARVO_REDIS.
  std::unique_ptr<Fleet> fleet;
  // The per-client limits on submissions and page views.
  std::optional<ClientLimits> clientLimits;
  // Their refusal lines, each at most once a minute with the count of the rest.
  RefusalLog refusals{[](const std::string& line) { base::logLine(line); }};
  Ticker refusalsFlush{[this] { refusals.flush(); }};
  // Where every submission goes: the mailbox, SendGrid or an SMTP relay.
  std::unique_ptr<delivery::Delivery> delivery;
  // The outbox in front of the relay, when TARVO_OUTBOX asks for one (delivery is it); else null.
  delivery::Outbox* outbox = nullptr;

  // Makes the fleet (with TARVO_REDIS), the client limits and the CAPTCHA store's bound from
  // the final settings.
  void applySettings();

  // Where the CAPTCHAs are kept: the fleet's Redis, or captchaStore.
  captcha::Keeper& captchaKeeper();
  // Counts a home page visit, with the fleet when there is one.
  base::Result<Visit> countVisit(std::size_t captchaDigits);

 private:
  captcha::MemoryKeeper memoryKeeper_{captchaStore};
};

}  // namespace app
