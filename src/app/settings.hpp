#pragma once
// The server's settings: built-in defaults, then the flags, then the TARVO_
// variables that are set and non-empty, finished in one pass (finishSettings) that
// start-up runs once; read-only afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/flag.hpp"
#include "ratelimit/client.hpp"
#include "ratelimit/rate.hpp"
#include "redis/address.hpp"
#include "smtp.hpp"

namespace app {

using namespace std::chrono_literals;

struct Settings {
  std::string port = "8080";
  std::string bind = "0.0.0.0";
  bool debug = false;
  bool quiet = false;
  bool nolog = false;
  std::string gpg;
  std::string customExtension;
  std::string sendgridKey;
  // The log file (-log, TARVO_LOG); "/dev/null" with -nolog; empty: standard error.
  std::string logfile;
  std::string mboxfile = "tarvo.mbox";
  base::Duration tarvoRefresh = 42min;
  std::string version = TARVO_VERSION;
  // Where every message goes (-to); the placeholder when -to is empty.
  std::string destinationEmail;
  // The armored key of -gpg, read and checked by the pass; unset: messages are not encrypted.
  std::optional<std::string> publicKey;
  std::string antiCSRFkey;
  // The CSRF cookie marked Secure (TARVO_SECURE_COOKIE "on"; "off" the default).
  bool secureCookie = false;
  // SendGrid API base address (TARVO_SENDGRID_URL replaces it, for tests against a fake).
  std::string sendgridURL = "https://api.sendgrid.com";
  // How long a connection may take over each thing it is waited for.
  base::Duration headerTimeout = 60s;
  base::Duration bodyTimeout = 60s;
  base::Duration idleTimeout = 75s;
  base::Duration sendTimeout = 60s;
  // The bytes a second a request body must average once the body timeout has passed
  // (TARVO_BODY_MIN_RATE); 0: off.
  std::uint64_t bodyMinRate = 1024;
  // How long a stop (SIGTERM, SIGINT, SIGHUP) waits for the requests in progress (TARVO_STOP_TIMEOUT).
  base::Duration stopTimeout = 10s;
  // Per-client limits, empty when off (TARVO_SUBMIT_LIMIT, TARVO_CAPTCHA_LIMIT), and the
  // proxies whose X-Forwarded-For names the client (TARVO_TRUSTED_PROXIES).
  std::optional<ratelimit::Rate> submitLimit = ratelimit::Rate{.count = 30, .window = 10min};
  std::optional<ratelimit::Rate> captchaLimit = ratelimit::Rate{.count = 20, .window = 10min};
  ratelimit::TrustedProxies trustedProxies;
  // Page views and CAPTCHA media per client (TARVO_PAGE_LIMIT), empty when off, and the most
  // CAPTCHAs kept in this process (TARVO_CAPTCHA_MAX), the oldest dropped first past it.
  std::optional<ratelimit::Rate> pageLimit = ratelimit::Rate{.count = 600, .window = 1min};
  std::size_t captchaMax = 1'000'000;
  // The Redis server that the instances of one site share (TARVO_REDIS); unset: all state
  // stays in this process.
  std::optional<redis::Address> redis;
  // The operators' listener for /healthz and /metrics (TARVO_METRICS, "host:port"); empty: none.
  std::string metrics;
  // The SMTP relay that delivers instead of the mailbox (TARVO_SMTP and its companions); unset: none.
  std::optional<SmtpRelay> smtp;
  // The directory where messages for a relay wait until it takes them (TARVO_OUTBOX); empty: none.
  std::string outbox;
};

// The destination when -to is not given.
inline constexpr std::string_view placeholderDestination = "tarvo@localhost";

using Getenv = std::function<const char*(const char*)>;

// Defines the eleven flags on flags, bound to s.
void defineFlags(base::FlagSet& flags, Settings& s);

// The one pass after the flags are parsed: the TARVO_ variables (applyEnvironment), then what
// the flags and variables mean together (the placeholder destination, -nolog's null device, a
// relay for TARVO_OUTBOX, an address for TARVO_SMTP to send to), then the key of -gpg
// (loadPublicKey). Fails with the line that start-up ends with.
base::Result<void> finishSettings(Settings& s, const Getenv& getenv);

// Applies the TARVO_ variables (read through getenv) to s. Fails with the duration parser's
// message for TARVO_REFRESH, or with one naming the variable and its value (for TARVO_REDIS
// and TARVO_SMTP with their passwords never shown).
base::Result<void> applyEnvironment(Settings& s, const Getenv& getenv);

// Logs the key file's line ("\t[gpg pubkey: " path "]"), reads the file s.gpg names (through
// rel2real) into s.publicKey, and fails unless it holds a key that messages can be encrypted to.
base::Result<void> loadPublicKey(Settings& s);

// A path without "/" is joined to the working directory; others are returned as they are.
// Empty when the working directory cannot be read.
std::string rel2real(const std::string& path);
// The whole file (at most maxBytes, a larger one is an error that states the limit); an empty
// file is the error "EOF".
base::Result<std::string> read2mem(const std::string& path, std::size_t maxBytes = 1 << 20);

}  // namespace app
