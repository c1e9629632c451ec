#include "startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/duration.hpp"
#include "base/flag.hpp"
#include "base/logger.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "context.hpp"
#include "csrf_key.hpp"
#include "deliveries.hpp"
#include "delivery/mailbox.hpp"
#include "delivery/outbox.hpp"
#include "directories.hpp"
#include "fleet.hpp"
#include "http/server.hpp"
#include "redis/probe.hpp"
#include "rfc5322/address.hpp"
#include "sendgrid.hpp"
#include "stop_signal.hpp"
#include "time_format.hpp"
#include "url_key.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;
// How long serve waits before it replaces the accepting server, and so also the interval between
// the "Uptime:" and "Hits:" lines.
constexpr auto servingTurn = 30min;

// Continues after short writes and interrupted calls. Any other failure, or a write of nothing,
// drops the rest silently, as callers have no result to check.
void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With a log file, the terminal or the service manager sees the reason too.
[[noreturn]] void fatal(std::string_view message) {
  base::logLine(message);
  if (base::processLogger().output() != 2) writeOut(2, std::string(message) + "\n");
  base::processLogger().stop();
  std::_Exit(1);
}

constexpr std::string_view banner =
    "\n"
    "  _                               _ \n"
    " | |_   __ _  _ __ __   __  ___  | |\n"
    " | __| / _` || '__|\\ \\ / / / _ \\ | |\n"
    " | |_ | (_| || |    \\ V / | (_) ||_|\n"
    "  \\__| \\__,_||_|     \\_/   \\___/ (_)\n"
    " ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
    "\n"
    "\n";

// SIGUSR1 reopens the log file at once, as after a rotation by rename (the
// logger also notices a rename by itself within a second).
sigset_t reopenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

[[noreturn]] void watchReopenSignal() {
  const sigset_t set = reopenSignals();
  for (int signal = 0;;)
    if (sigwait(&set, &signal) == 0) base::processLogger().reopenFile();
}

// Many idle keep-alive connections need descriptors; the soft limit is often far below the hard one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // An unprivileged process may raise its soft limit as far as the hard one. A refusal is
    // ignored and the server runs with the limit it had.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string workingDirectory() {
  char cwd[PATH_MAX];
  // Empty when getcwd fails, which includes a path that does not fit in PATH_MAX bytes with its
  // terminator.
  return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

base::UniqueFd openAppendFile(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

struct Directories {
  std::string cwd;
  std::string staticDir;
};

Directories initialize(Context& context) {
  Settings& settings = context.settings;
  if (auto finished = finishSettings(settings, [](const char* name) { return std::getenv(name); }); !finished)
    fatal(finished.error().message);

  Directories dirs{workingDirectory(), {}};
  DirectoryOptions options{.debug = settings.debug, .quiet = settings.quiet};
  dirs.staticDir = staticFinder(options);
  context.indexPage.dir = templateFinder(options);
  return dirs;
}

// csrf.key wins; without it a fleet shares the key kept in Redis, and a lone instance makes the file.
void loadCsrfKey(Context& context) {
  Settings& settings = context.settings;
  if (Fleet* shared = context.fleet.get()) {
    auto file = readCsrfKey(csrfKeyFile);
    if (!file) fatal(file.error().message);
    auto key = *file ? base::Result<std::string>(std::move(**file)) : shared->csrfKey();
    if (!key) fatal(key.error().message);
    settings.antiCSRFkey = std::move(*key);
    return;
  }
  auto key = loadOrCreateCsrfKey(csrfKeyFile);
  if (!key) fatal(key.error().message);
  if (key->created) base::logLine(std::string("created CSRF key file ") + csrfKeyFile);
  settings.antiCSRFkey = std::move(key->key);
}

// Credentials or a database that Redis refuses would leave an instance that listens but can
// never serve: start-up ends. A Redis merely away is an outage, served through.
void checkRedis(const Settings& settings) {
  if (!settings.redis) return;
  if (auto refused = redis::refusal(*settings.redis, 1500ms))
    fatal("Redis at " + redis::describe(*settings.redis) + ": refused: " + *refused);
}

// The rotation of the URL key: this instance's own, or the fleet's.
std::jthread startKeyRotation(Context& context) {
  const base::Duration refresh = context.settings.tarvoRefresh;
  if (Fleet* shared = context.fleet.get()) {
    shared->followKey(refresh);
    return std::jthread([shared, refresh](std::stop_token stop) { shared->runKeyRotation(stop, refresh); });
  }
  const bool verbose = context.settings.debug && !context.settings.quiet;
  rotateURLKey(context.urlKeys, context.random, verbose);
  context.timer.every(
      refresh, [&keys = context.urlKeys, &random = context.random, verbose] { rotateURLKey(keys, random, verbose); });
  return {};
}

std::unique_ptr<delivery::Delivery> openMailbox(const Settings& settings) {
  base::UniqueFd fd = openAppendFile(settings.mboxfile);
  if (!fd) {
    base::logLine("error opening file: " + base::pathError("open", settings.mboxfile, errno).message);
    fatal("Hint: touch ./tarvo.mbox, or chown/chmod it so that the tarvo process can access it.");
  }
  return std::make_unique<delivery::MailboxDelivery>(std::move(fd), settings.mboxfile, settings.destinationEmail);
}

// The envelope sender an outbox file names: the relay's own for SMTP (TARVO_SMTP_FROM, else the
// owner); empty for SendGrid, which sends from the visitor.
std::string envelopeSender(const Settings& settings) {
  if (!settings.smtp) return {};
  if (settings.smtp->from) return settings.smtp->from->address;
  auto owner = rfc5322::parseAddress(settings.destinationEmail);
  return owner ? owner->address : settings.destinationEmail;
}

// With TARVO_OUTBOX, a relay's messages wait on disk until it takes them; every try is still metered.
std::unique_ptr<delivery::Delivery> withOutbox(Context& context, std::unique_ptr<delivery::Delivery> relay) {
  const Settings& settings = context.settings;
  if (settings.outbox.empty()) return relay;  // the settings refuse one without a relay
  delivery::OutboxOptions options{
      .dir = settings.outbox, .envelopeSender = envelopeSender(settings), .recipient = settings.destinationEmail};
#ifdef TARVO_TEST_HOOKS
  // Black-box tests see a retry, and another instance's messages, without waiting minutes.
  options.firstRetry = options.rescanEvery = std::chrono::seconds(1);
#endif
  auto outbox = delivery::Outbox::open(std::move(relay), std::move(options));
  if (!outbox) fatal("TARVO_OUTBOX: " + outbox.error().message);
  context.outbox = outbox->get();
  context.siteMetrics.deliveryHealth.watchQueue([queue = context.outbox] { return queue->stats().oldestQueued; });
  return std::move(*outbox);
}

// One way for the life of the process; the mailbox file is opened only when it is the way.
void chooseDelivery(Context& context) {
  const Settings& settings = context.settings;
  std::unique_ptr<delivery::Delivery> way;
  if (settings.smtp) {
    auto relay = SmtpDelivery::make(*settings.smtp, settings.destinationEmail);
    if (!relay) fatal(relay.error().message);
    way = std::make_unique<SmtpDelivery>(std::move(*relay));
  } else if (!settings.sendgridKey.empty()) {
    way = std::make_unique<SendgridDelivery>(
        settings.destinationEmail, SendgridConfig{.apiKey = settings.sendgridKey, .baseUrl = settings.sendgridURL});
  } else {
    way = openMailbox(settings);
  }
  context.delivery =
      watched(withOutbox(context, metered(std::move(way), context.siteMetrics)), context.siteMetrics.deliveryHealth);
}

// The log file (-log, -nolog), which the logger owns and reopens; none when the log goes to standard error.
void openLog(const Settings& settings) {
  if (settings.logfile.empty()) return;
  if (auto opened = base::processLogger().openFile(settings.logfile); !opened) {
    base::logLine("error opening file: " + opened.error().message);
    fatal("Hint: touch " + settings.logfile + ", or chown/chmod it so that the tarvo process can access it.");
  }
}

void logStartup(const Context& context, const Directories& dirs) {
  const Settings& settings = context.settings;
  if (!settings.debug || settings.quiet) return;
  base::logLine("booted: " + formatInstant(context.timeboot));
  base::logLine("working dir: " + dirs.cwd);
  base::logLine("css/js/img dir: " + dirs.staticDir);
  base::logLine("tarvo templates dir: " + context.indexPage.dir);
  base::logf("binding to: {}:{}", settings.bind, settings.port);
}

void observeCaptchasForTests([[maybe_unused]] Context& context) {
#ifdef TARVO_TEST_HOOKS
  auto observer = [](std::string_view id, const captcha::Digits& digits) {
    std::string text;
    for (unsigned char d : digits) text += static_cast<char>('0' + d);
    base::logLine("test-hook: captcha " + std::string(id) + " " + text);
  };
  context.captchaStore.setObserver(observer);
  if (Fleet* shared = context.fleet.get()) shared->captchas().setObserver(observer);
#endif
}

// One line for the operator once the listener is up: where the site serves, delivers and
// keeps its state, and how it limits its visitors. Never a password.
void logServing(const Settings& settings, const http::Listener& listener) {
  if (settings.quiet) return;
  auto rate = [](const std::optional<ratelimit::Rate>& r) {
    return r ? fmt::format("{}/{}", r->count, base::formatDuration(r->window)) : std::string("off");
  };
  std::string delivery = settings.smtp                   ? "SMTP relay " + settings.smtp->url
                         : !settings.sendgridKey.empty() ? std::string("SendGrid")
                                                         : "mailbox " + rel2real(settings.mboxfile);
  if (settings.publicKey) delivery += ", encrypted";
  base::logf("Serving on {}; delivery: {}; Redis: {}; metrics: {}; limits: submissions {}, CAPTCHAs {}",
             listener.localAddress(), delivery, settings.redis ? redis::describe(*settings.redis) : "none",
             settings.metrics.empty() ? "none" : settings.metrics, rate(settings.submitLimit),
             rate(settings.captchaLimit));
}

// lane: where each request runs.
http::ServerOptions serverOptions(const Context& context, std::function<http::Lane(const http::Request&)> lane) {
  const Settings& settings = context.settings;
  return {.headerTimeout = settings.headerTimeout,
          .bodyTimeout = settings.bodyTimeout,
          .bodyMinRate = settings.bodyMinRate,
          .idleTimeout = settings.idleTimeout,
          .sendTimeout = settings.sendTimeout,
          .lane = std::move(lane)};
}

// Serves until a stop signal; the servers have stopped accepting when it returns.
//
// A turn every 30 minutes logs the uptime and the hit count and, as the program always has,
// puts a new server with a new CSRF layer on the listener. Nothing a visitor meets changes at
// a turn: the new server is made from the same settings, the same key and the same routes,
// the listener hands each new connection to the newest server, and the previous one, once
// stopped, only finishes the connections it has. So at most two servers exist at once.
void serve(Context& context, http::Engine& engine, const std::shared_ptr<http::Listener>& listener,
           const std::shared_ptr<const SiteRoutes>& routes, StopSignal& stop) {
  const Settings& settings = context.settings;
  std::unique_ptr<http::Server> previous;
  for (;;) {
    auto server = std::make_unique<http::Server>(
        engine, listener, context.siteHandler(routes),
        serverOptions(context, [routes](const http::Request& request) { return routes->lane(request); }));
    server->start();
    if (previous) previous->stop();
    previous = std::move(server);
    if (!settings.quiet) {
      base::logLine("Uptime: " + base::formatDuration(std::chrono::system_clock::now() - context.timeboot));
      base::logf("Hits: {}", context.visits->latest());
    }
    if (stop.wait(servingTurn)) return;
  }
}

// The operators' listener (TARVO_METRICS): its own server on the same engine, never the public one.
std::unique_ptr<http::Server> serveOperators(Context& context, http::Engine& engine) {
  const Settings& settings = context.settings;
  if (settings.metrics.empty()) return nullptr;
  auto listener = engine.listen(settings.metrics);
  if (!listener) fatal("TARVO_METRICS: " + listener.error().message);
  // The same timeouts as the site's; its answers never wait, so they stay on the I/O threads.
  auto server =
      std::make_unique<http::Server>(engine, *listener, operatorHandler(context.operatorParts(), engine),
                                     serverOptions(context, [](const http::Request&) { return http::Lane::io; }));
  server->start();
  if (settings.debug && !settings.quiet) base::logf("Info: health and metrics on {}", (*listener)->localAddress());
  return server;
}

[[noreturn]] void startup(Context& context, StopSignal& stop) {
  const Settings& settings = context.settings;
  if (!settings.quiet) writeOut(1, std::string(banner) + "\ttarvo v" + settings.version + "\n");
  Directories dirs = initialize(context);
  checkRedis(settings);
  context.applySettings();
  loadCsrfKey(context);
  logStartup(context, dirs);

  observeCaptchasForTests(context);
  const std::jthread keyRotation = startKeyRotation(context);

  chooseDelivery(context);
  openLog(context.settings);
  // Page-view lines go out in batches from here on; every other line is still written at once.
  base::processLogger().startWriter();
  if (context.outbox) context.outbox->start();  // its lines go to the log file too
  const auto routes = context.siteRoutes(dirs.cwd, dirs.staticDir);

  http::Engine engine;
  auto listener = engine.listen(settings.bind + ":" + settings.port);
  if (!listener) fatal(listener.error().message);
  if (settings.debug && !settings.quiet)
    base::logf("Info: Got listener {} {}", (*listener)->localAddress(), (*listener)->network());
  auto operators = serveOperators(context, engine);
  logServing(settings, **listener);
  serve(context, engine, *listener, routes, stop);
  operators.reset();
  // Requests in progress are answered and delivered, for at most the stop timeout.
  engine.drain(settings.stopTimeout);
  StopSignal::die();
}

}  // namespace

int run(int argc, char** argv) {
  // Masked before any thread starts, so only their watchers receive these signals.
  StopSignal::block();
  const sigset_t reopen = reopenSignals();
  pthread_sigmask(SIG_BLOCK, &reopen, nullptr);
  std::thread(watchReopenSignal).detach();

  Context context;
  context.timeboot = std::chrono::system_clock::now();
  base::FlagSet flags(argc > 0 ? argv[0] : "tarvo");
  defineFlags(flags, context.settings);
  const auto seed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(context.timeboot.time_since_epoch()).count());
  context.random.seed(seed);
  StopSignal stop(seed);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.parse(args); !parsed) {
    std::string text = parsed.error().help ? flags.usage() : parsed.error().message + "\n" + flags.usage();
    writeOut(2, text);
    return 2;
  }
  raiseDescriptorLimit();
  startup(context, stop);
}

}  // namespace app
