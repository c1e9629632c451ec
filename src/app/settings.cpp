/*
 * Builds the program's settings from command-line flags and TARVO_ environment variables and stops
 * at the first value it cannot accept. defineFlags ties each flag to a field of one Settings; once
 * the flags are parsed, finishSettings lays the environment over the same fields, so a variable
 * that is set wins over its flag. It then loads the encryption key and applies the rules that need
 * several settings at once. Errors come back as results naming the cause, and fields assigned
 * before the failure keep their new values.
 */
#include "settings.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <memory>
#include <string_view>

#include "base/file_io.hpp"
#include "base/logger.hpp"
#include "base/system_error.hpp"
#include "mbox/pgp.hpp"

namespace app {

namespace {

// TARVO_SUBMIT_LIMIT, TARVO_CAPTCHA_LIMIT, TARVO_PAGE_LIMIT ("COUNT/DURATION" or "off") and
// TARVO_TRUSTED_PROXIES.
base::Result<void> applyLimits(Settings& s, const Getenv& getenv) {
  // Each name is paired with the address of its field, so one body parses and stores all three
  // limits. An unset or empty variable leaves the field as it was.
  for (auto [name, limit] : {std::pair{"TARVO_SUBMIT_LIMIT", &s.submitLimit},
                             {"TARVO_CAPTCHA_LIMIT", &s.captchaLimit},
                             {"TARVO_PAGE_LIMIT", &s.pageLimit}}) {
    const char* v = getenv(name);
    if (!v || !*v) continue;
    auto rate = ratelimit::parseRate(v);
    // "off" does not parse as a rate either, so it is let through here and ends as nullopt below;
    // other unparsable text is an error.
    if (!rate && std::string_view(v) != "off")
      return base::fail(std::string(name) + " must be COUNT/DURATION (as 30/10m) or off: " + v);
    // A shorter window would count nothing a client could not outrun.
    if (rate && rate->window < 1s) return base::fail(std::string(name) + " needs a window of at least 1s: " + v);
    *limit = rate ? std::optional(*rate) : std::nullopt;
  }
  if (const char* v = getenv("TARVO_TRUSTED_PROXIES"); v && *v) {
    auto proxies = ratelimit::TrustedProxies::parse(v);
    if (!proxies) return base::fail("TARVO_TRUSTED_PROXIES: " + proxies.error().message);
    // Page views are counted by the client that clientOf works out with this list, so a list
    // covering every address is refused at start-up.
    if (proxies->trustsEveryone())
      return base::fail(std::string("TARVO_TRUSTED_PROXIES must not trust every address: ") + v);
    s.trustedProxies = std::move(*proxies);
  }
  return {};
}

// TARVO_CAPTCHA_MAX: a count from 1.
base::Result<void> applyCaptchaMax(Settings& s, const Getenv& getenv) {
  const char* v = getenv("TARVO_CAPTCHA_MAX");
  if (!v || !*v) return {};
  const std::string_view text = v;
  std::size_t count = 0;
  // from_chars takes no leading space or "+", and the end check refuses trailing text: "12x" stops
  // at the "x". A number too large for size_t sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count == 0)
    return base::fail(std::string("TARVO_CAPTCHA_MAX must be a whole number from 1: ") + v);
  s.captchaMax = count;
  return {};
}

// "host:port", "[v6]:port" or ":port", with a port from 1 to 65535; the host is looked up
// when the listener opens.
bool isHostPort(std::string_view text) {
  // The last colon splits off the port, so "[::1]:8080" gives the host "[::1]" and the port
  // "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return false;
  // The first "]" must also be the last character and something must stand between the brackets:
  // "[]" and "[a]b]" fail. What is inside is not checked here.
  if (host.starts_with('[')) return host.size() > 2 && host.ends_with(']') && host.find(']') == host.size() - 1;
  // An empty host passes, which allows ":9090". An IPv6 address without brackets fails: "::1:80"
  // leaves the host "::1", which still has colons.
  return host.find_first_of(":[]/ ") == std::string_view::npos;
}

// What the flags and the variables mean only together.
base::Result<void> applyDerivedRules(Settings& s) {
  // Filled in before the SMTP check below, which therefore sees the placeholder when no
  // destination was given.
  if (s.destinationEmail.empty()) s.destinationEmail = placeholderDestination;
  // Runs after flags and environment, so -nolog beats both -log and TARVO_LOG.
  if (s.nolog) s.logfile = "/dev/null";
  if (!s.outbox.empty() && !s.smtp && s.sendgridKey.empty())
    return base::fail("TARVO_OUTBOX needs SendGrid or SMTP: the mailbox keeps each message itself");
  if (s.smtp)
    if (auto to = smtpRecipient(s.destinationEmail); !to) return std::unexpected(to.error());
  return {};
}

}  // namespace

// The order matters: TARVO_GPG may replace the key's path before the key is loaded, and the
// derived rules need the final values. Call it after the flags are parsed.
base::Result<void> finishSettings(Settings& s, const Getenv& getenv) {
  if (auto env = applyEnvironment(s, getenv); !env) return env;
  if (!s.gpg.empty())
    if (auto key = loadPublicKey(s); !key) return key;
  return applyDerivedRules(s);
}

// The flags receive addresses of fields in s, so s must stay in place until parsing is done.
void defineFlags(base::FlagSet& flags, Settings& s) {
  flags.stringFlag("port", &s.port, "Port to listen on");
  flags.stringFlag("bind", &s.bind, "Default: 0.0.0.0 (all interfaces)...\n\tTry -bind=127.0.0.1");
  flags.boolFlag("debug", &s.debug, "More verbose.");
  flags.boolFlag("quiet", &s.quiet, "Less output. Can be combined with -nolog for absolute silence.");
  flags.boolFlag("nolog", &s.nolog, "Logs to /dev/null");
  flags.stringFlag("gpg", &s.gpg, "Path to ascii-armored GPG public key (for encrypting messages.)");
  flags.stringFlag("ext", &s.customExtension,
                   "Serve extra static files. Uses regex. \n\tExample: -ext \"pdf|txt|html\"");
  flags.stringFlag("sg", &s.sendgridKey, "Sendgrid API key (disables mbox)");
  flags.stringFlag("to", &s.destinationEmail, "Your email address (-sg flag required)");
  flags.stringFlag("log", &s.logfile, "Use a log file instead of stdout\n\tExample: -log tarvo.log -debug");
  flags.stringFlag("mbox", &s.mboxfile, "Custom mbox file name\n\tExample: -mbox custom.mbox");
}

base::Result<void> applyEnvironment(Settings& s, const Getenv& getenv) {
  // An empty variable counts as unset, so the environment can replace a flag's value but not clear
  // it.
  auto set = [&](const char* name, std::string& target) {
    if (const char* v = getenv(name); v && *v) target = v;
  };
  set("TARVO_PORT", s.port);
  set("TARVO_BIND", s.bind);
  if (const char* v = getenv("TARVO_REFRESH"); v && *v) {
    auto d = base::parseDuration(v);
    if (!d) return std::unexpected(d.error());
    if (*d <= base::Duration::zero()) return base::fail(std::string("TARVO_REFRESH must be positive: ") + v);
    // Faster keys would spend every page before its visitor could send it.
    if (*d < 1s) return base::fail(std::string("TARVO_REFRESH must be at least 1s: ") + v);
    s.tarvoRefresh = *d;
  }
  for (auto [name, target] :
       {std::pair{"TARVO_HEADER_TIMEOUT", &s.headerTimeout}, std::pair{"TARVO_BODY_TIMEOUT", &s.bodyTimeout},
        std::pair{"TARVO_IDLE_TIMEOUT", &s.idleTimeout}, std::pair{"TARVO_SEND_TIMEOUT", &s.sendTimeout},
        std::pair{"TARVO_STOP_TIMEOUT", &s.stopTimeout}}) {
    const char* v = getenv(name);
    if (!v || !*v) continue;
    auto d = base::parseDuration(v);
    if (!d || *d <= base::Duration::zero()) return base::fail(std::string(name) + " must be a positive duration: " + v);
    // Shorter waits would cut off ordinary clients on an ordinary network.
    if (*d < 100ms) return base::fail(std::string(name) + " must be at least 100ms: " + v);
    *target = *d;
  }
  if (const char* v = getenv("TARVO_BODY_MIN_RATE"); v && *v) {
    const std::string_view text = v;
    std::uint64_t rate = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
    // from_chars fails on "off" too, so that word is tested first. A typed 0 is refused, since 0
    // is how the field records "off".
    if (text != "off" && (ec != std::errc() || end != text.data() + text.size() || rate == 0))
      return base::fail(std::string("TARVO_BODY_MIN_RATE must be bytes a second (as 1024) or off: ") + v);
    s.bodyMinRate = text == "off" ? 0 : rate;
  }
  if (const char* v = getenv("TARVO_REDIS"); v && *v) {
    auto address = redis::parseAddress(v);
    if (!address) return base::fail("TARVO_REDIS " + address.error().message);
    s.redis = std::move(*address);
  }
  if (const char* v = getenv("TARVO_METRICS"); v && *v) {
    if (!isHostPort(v)) return base::fail(std::string("TARVO_METRICS must be host:port: ") + v);
    s.metrics = v;
  }
  if (const char* v = getenv("TARVO_SECURE_COOKIE"); v && *v) {
    if (std::string_view(v) != "on" && std::string_view(v) != "off")
      return base::fail(std::string("TARVO_SECURE_COOKIE must be on or off: ") + v);
    s.secureCookie = std::string_view(v) == "on";
  }
  set("TARVO_MBOX", s.mboxfile);
  set("TARVO_LOG", s.logfile);
  set("TARVO_GPG", s.gpg);
  if (auto limits = applyLimits(s, getenv); !limits) return limits;
  if (auto captchas = applyCaptchaMax(s, getenv); !captchas) return captchas;
  set("TARVO_SENDGRID_KEY", s.sendgridKey);  // unlike -sg, not in the process list
  auto smtp = smtpRelayFromEnvironment(getenv);
  if (!smtp) return std::unexpected(smtp.error());
  s.smtp = std::move(*smtp);
  // Checked only after TARVO_SENDGRID_KEY has been applied, so a key from either source conflicts
  // with SMTP.
  if (s.smtp && !s.sendgridKey.empty())
    return base::fail("TARVO_SMTP cannot be used with a SendGrid key (-sg or TARVO_SENDGRID_KEY): set one of them");
  set("TARVO_OUTBOX", s.outbox);
  set("TARVO_SENDGRID_URL", s.sendgridURL);
  return {};
}

// Encryption asked for is never plain text: a key that cannot encrypt ends start-up.
base::Result<void> loadPublicKey(Settings& s) {
  base::logLine("\t[gpg pubkey: " + s.gpg + "]");
  auto key = read2mem(rel2real(s.gpg));
  // An empty file reads as "EOF"; the check says what that means.
  if (!key && key.error().message != "EOF") return std::unexpected(key.error());
  // An empty file becomes an empty key here, so PGPCheckKey words the error instead of a bare
  // "EOF".
  std::string bytes = key ? std::move(*key) : std::string();
  if (auto usable = mbox::PGPCheckKey(bytes); !usable)
    return base::fail("-gpg " + s.gpg + ": cannot encrypt to it: " + usable.error().message);
  // Stored only once the check has passed, so a failed load leaves publicKey untouched.
  s.publicKey = std::move(bytes);
  return {};
}

// Puts the working directory before a bare file name only: in /srv, "key.asc" becomes
// "/srv/key.asc", while "keys/key.asc" comes back unchanged and still relative. The result is
// empty when the working directory cannot be read.
std::string rel2real(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return {};
  std::string joined = cwd;
  // In the root directory cwd is already "/", and a second slash would give "//key.asc".
  if (joined.back() != '/') joined += '/';
  return joined + path;
}

// An empty file is an error here, not an empty string. loadPublicKey recognises it by the exact
// text "EOF", so the two must change together.
base::Result<std::string> read2mem(const std::string& path, std::size_t maxBytes) {
  auto data = base::readFile(path, maxBytes);
  if (data && data->empty()) return base::fail("EOF");
  return data;
}

}  // namespace app
