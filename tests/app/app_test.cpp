// The program's own pieces that need no running server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/flag.hpp"
#include "client_limits.hpp"
#include "context.hpp"
#include "csrf_key.hpp"
#include "handlers.hpp"
#include "ratelimit/memory_store.hpp"
#include "router/router.hpp"
#include "routes.hpp"
#include "sendgrid.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "time_format.hpp"
#include "timer.hpp"
#include "url_key.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// The letter counts follow from weights of 4 and 1: ten digits and "_" at weight 4 plus 26 letters
// at weight 1 make 70 shares, so 80,000 draws give 80,000 * 4 / 70 = 4,571 for a heavy character
// and 80,000 / 70 = 1,143 for a light one. The fixed seed makes the outcome the same on each run.
TEST(UrlKey, FortyCharactersOfTheWeightedAlphabet) {
  Random random;
  random.seed(42);
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    std::string key = generateURLKey(random, 40);
    ASSERT_EQ(key.size(), 40u);
    // find_first_of takes its argument as a set, so this rules out '/', 's', 'e', 'n' and 'd' one
    // by one. Reading a key back from the path strips a trailing run of those letters, and a key
    // that ended in one would come back shorter than it was made.
    EXPECT_EQ(key.find_first_of("/send"), std::string::npos);
    for (char c : key) ++counts[c];
  }
  // Ten digits, "_" and 26 letters. At more than a thousand expected draws apiece, a smaller count
  // means that a character cannot be drawn, not that it was unlucky.
  EXPECT_EQ(counts.size(), 37u);
  // 80,000 draws: each digit and "_" expect 4,571; each letter 1,143.
  for (auto [c, n] : counts) {
    bool heavy = c == '_' || (c >= '0' && c <= '9');
    // The tolerances are about six standard deviations wide (roughly 66 for a heavy character, 34
    // for a light one), yet far narrower than the gap between the two weights, so a character
    // given the wrong weight still fails.
    EXPECT_NEAR(n, heavy ? 4571 : 1143, heavy ? 400 : 200) << c;
  }
}

TEST(Random, UniformCoversTheRangeEvenlyAndRepeatsForASeed) {
  Random random;
  random.seed(7);
  std::map<int, int> counts;
  // Both bounds belong to the range: uniform(3, 4) must yield two distinct values, which the size
  // check below confirms.
  for (int i = 0; i < 10000; ++i) ++counts[random.uniform(3, 4)];
  ASSERT_EQ(counts.size(), 2u);
  // Read after the size check, because operator[] would insert a zero for a missing 3 and so hide
  // that it was not drawn.
  EXPECT_NEAR(counts[3], 5000, 300);
  std::vector<int> first, again;
  // Seeding again has to restart the sequence whatever was drawn before: 10,000 draws came before
  // the first list and only eight before the second, yet the two must match.
  random.seed(7);
  for (int i = 0; i < 8; ++i) first.push_back(random.uniform(0, 69));
  random.seed(7);
  for (int i = 0; i < 8; ++i) again.push_back(random.uniform(0, 69));
  EXPECT_EQ(first, again);
}

TEST(SwappedString, EveryReaderSeesTheLatestStoreOfItsOwnInstance) {
  // Two instances take turns on one thread, so a value remembered per thread without regard to the
  // instance would show up as "first" read from b or "other" read from a.
  SwappedString a, b;
  a.store(std::make_shared<const std::string>("first"));
  b.store(std::make_shared<const std::string>("other"));
  EXPECT_EQ(a.get(), "first");
  EXPECT_EQ(b.get(), "other");
  a.store(std::make_shared<const std::string>("second"));
  // This thread has already read "first" from a, so the check fails if get() goes on serving an
  // earlier value after a store.
  EXPECT_EQ(a.get(), "second");
  std::string seenElsewhere;
  // The join comes before the check, so the other thread's write to seenElsewhere is finished and
  // visible here without a lock.
  std::thread([&] { seenElsewhere = a.get(); }).join();
  EXPECT_EQ(seenElsewhere, "second");
  // An instance that has had no store reads as an empty string, so callers need no check for a
  // missing value.
  EXPECT_EQ(SwappedString().get(), "");
}

// A task added while the timer waits for a far one runs at its own period; the far one waits.
TEST(Timer, RunsEachTaskAtItsOwnPeriodOnOneThread) {
  // What the tasks touch is declared outside the inner block and so outlives the timer, whose
  // thread may still be running a task while the block is being left.
  std::mutex mutex;
  std::condition_variable ran;
  int slow = 0;
  std::map<int, int> runs;
  std::set<std::thread::id> threads;
  {
    Timer timer;
    // Builds a task that records its number and its thread. The number is captured by value
    // because the parameter is gone once this returns; the rest is captured by reference and
    // guarded by the mutex.
    const auto task = [&](int which) {
      return [&, which] {
        const std::lock_guard lock(mutex);
        ++runs[which];
        threads.insert(std::this_thread::get_id());
        ran.notify_all();
      };
    };
    // The far task goes in first, so the timer may already be waiting an hour when the short ones
    // arrive. If adding a task did not cut that wait short, the wait below would run into its ten
    // seconds.
    timer.every(1h, [&] {
      const std::lock_guard lock(mutex);
      ++slow;
    });
    timer.every(1ms, task(1));
    timer.every(2ms, task(2));
    // Declared after the timer, so it is destroyed first and lets go of the mutex before the
    // timer's thread is joined. In the other order a task blocked on the mutex would keep the join
    // from ending.
    std::unique_lock lock(mutex);
    // Ten seconds is a ceiling for a slow machine, not the expected time: three runs at 1 ms and 2
    // ms are normally done in a few milliseconds. The wait releases the mutex, which is what lets
    // the tasks run meanwhile.
    ASSERT_TRUE(ran.wait_for(lock, 10s, [&] { return runs[1] >= 3 && runs[2] >= 3; }));
  }
  // The timer is gone and its thread joined: nothing runs any more.
  EXPECT_EQ(slow, 0);
  // Both short tasks inserted their thread's id, so a single entry shows that they shared one
  // thread; the next check shows that it was not the caller's.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(UrlKey, RotationSwapsTheWholeKey) {
  URLKeys keys;
  Random random;
  rotateURLKey(keys, random, false);
  // A copy, so that the rotation on the next line cannot change what is compared against.
  std::string first = keys.current();
  rotateURLKey(keys, random, false);
  EXPECT_EQ(keys.current().size(), 40u);
  EXPECT_NE(keys.current(), first);
}

// A page carries the key of its moment: good until the key after the next one is made.
TEST(UrlKey, TheKeyBeforeTheCurrentOneIsAcceptedToo) {
  URLKeys keys;
  Random random;
  // With no key made yet, nothing is accepted, so a request that comes before the first rotation
  // is refused.
  EXPECT_FALSE(keys.accepts("ABC"));
  rotateURLKey(keys, random, false);
  const std::string first = keys.current();
  EXPECT_TRUE(keys.accepts(first));
  EXPECT_FALSE(keys.accepts(""));  // no key before the first
  rotateURLKey(keys, random, false);
  const std::string second = keys.current();
  EXPECT_TRUE(keys.accepts(second));
  EXPECT_TRUE(keys.accepts(first));
  // The third key pushes the second into the place of the key before, and the first drops out: a
  // key lives through exactly one rotation after its own.
  rotateURLKey(keys, random, false);
  EXPECT_TRUE(keys.accepts(second));
  EXPECT_FALSE(keys.accepts(first));
  // A fleet's key before is the site's, whatever this instance held.
  keys.install("SITE_KEY", "SITE_BEFORE");
  EXPECT_TRUE(keys.accepts("SITE_KEY"));
  EXPECT_TRUE(keys.accepts("SITE_BEFORE"));
  // Installing a pair replaces both places at once. The second key was still good as the key
  // before until this call, and it does not linger as a third accepted one.
  EXPECT_FALSE(keys.accepts(second));
}

TEST(StatusMessage, Table) {
  const std::string no = "Your message was not sent: ";
  // The rules the rows pin down: status must be exactly "0" or "1" ("01" gives no text), the first
  // of repeated values counts, and r is ignored on success. On failure an unknown r falls back to
  // "Error.", while a missing or empty r gives no text.
  const std::pair<const char*, std::string> cases[] = {
      {"status=1", "Thanks! Your message was sent."},
      {"status=1&r=3", "Thanks! Your message was sent."},
      {"status=0&r=1", no + "Bad method."},
      {"status=0&r=2", no + "Bad endpoint."},
      {"status=0&r=3", no + "Bad capcha."},
      {"status=0&r=4", no + "Bad email address."},
      {"status=0&r=5", no + "Bad message."},
      {"status=0&r=6", no + "Bad error!"},
      {"status=0&r=7", no + "Too many attempts. Please wait a few minutes."},
      {"status=0&r=9", no + "Error."},
      {"status=0&r=x", no + "Error."},
      {"status=0", ""},
      {"status=0&r=", ""},
      {"r=3", ""},
      {"status=01&r=1", ""},
      {"status=1&status=0&r=2", "Thanks! Your message was sent."},
      {"status=0&status=1&r=2", no + "Bad endpoint."},
  };
  for (const auto& [query, message] : cases) EXPECT_EQ(statusMessage(http::parseQuery(query).values), message) << query;
}

// The bytes of each redirect, its metrics label, and the page's text for where it leads.
TEST(Outcome, RedirectLabelAndTextOfEach) {
  const std::string no = "Your message was not sent: ";
  // The honeypot row shares its target and text with the sent row and differs only in its label,
  // so the browser is told the same in both cases while the metrics keep them apart.
  const struct {
    Outcome outcome;
    const char* target;
    const char* label;
    std::string text;
  } cases[] = {
      {Outcome::sent, "/?status=1", "sent", "Thanks! Your message was sent."},
      {Outcome::badMethod, "/?status=0&r=1#contact", "bad_method", no + "Bad method."},
      {Outcome::badKey, "/?status=0&r=2#contact", "bad_key", no + "Bad endpoint."},
      {Outcome::badCaptcha, "/?status=0&r=3#contact", "bad_captcha", no + "Bad capcha."},
      {Outcome::badAddress, "/?status=0&r=4#contact", "bad_address", no + "Bad email address."},
      {Outcome::deliveryFailed, "/?status=0&r=5#contact", "delivery_failed", no + "Bad message."},
      {Outcome::storeFailed, "/?status=0&r=6#contact", "store_failed", no + "Bad error!"},
      {Outcome::limited, "/?status=0&r=7#contact", "limited", no + "Too many attempts. Please wait a few minutes."},
      {Outcome::honeypot, "/?status=1", "honeypot", "Thanks! Your message was sent."},
  };
  // A new outcome without a row here fails at once instead of going untested.
  ASSERT_EQ(std::size(cases), outcomeCount);
  for (const auto& c : cases) {
    const std::string target = redirectTarget(c.outcome);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(metricsLabel(c.outcome), c.label);
    // Cuts the leading "/?" and the fragment. In "/?status=0&r=1#contact" the '#' is at 14, so 12
    // characters remain: "status=0&r=1". Without a '#' find gives npos, and npos - 2 is still
    // longer than the string, so substr runs to its end.
    const std::string query = target.substr(2, target.find('#') - 2);
    EXPECT_EQ(statusMessage(http::parseQuery(query).values), c.text) << query;
  }
}

// The key is the send route's segment less its trailing run of "/send" letters; the router
// sends no other path here ("/x/ABC_123/send" and "/send" go to the not-found handler).
TEST(VerifyKey, ReadsTheRoutesSegmentLessItsTrailingSendLetters) {
  URLKeys keys;
  keys.install("ABC_123");
  router::Router routes;
  // Empty means that the handler did not run, which is a different result from a key that was read
  // and refused.
  std::optional<bool> accepted;
  routes.handle({}, "/{{whatever}}/send",
                [&](http::Request& request, http::Response&) { accepted = verifyKey(keys, false, request); });
  // Sends one POST through the router and returns what the handler found. The reset comes first,
  // or a path the router sends elsewhere would seem to have the previous call's answer.
  auto post = [&](const char* path) {
    accepted.reset();
    http::Request request;
    request.method = "POST";
    request.path = path;
    http::Response response;
    routes(request, response);
    return accepted;
  };
  // The trailing letters are stripped as a set, not as the word "send": "ABC_123dnes" and
  // "ABC_123sendd" both shrink to "ABC_123", while the x in "ABC_123x" stops the stripping.
  // "sendd" shrinks to nothing, and an empty key is refused even though no key before has been
  // installed.
  const std::pair<const char*, bool> cases[] = {
      {"/ABC_123/send", true},   {"/ABC_123sendd/send", true}, {"/ABC_123dnes/send", true}, {"/ABC_12/send", false},
      {"/ABC_1234/send", false}, {"/ABC_123x/send", false},    {"/xABC_123/send", false},   {"/sendd/send", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(post(path), ok) << path;
  // Given one key, install moves the current one into the place of the key before, as a rotation
  // does; the form with two keys sets both itself.
  keys.install("NEW_456");
  EXPECT_EQ(post("/ABC_123/send"), true) << "the key before is still good";
}

// What the route a request takes says of it: its metrics label and its lane. Requests with a
// body never run on an I/O thread; the router's own answers count as other.
TEST(SiteRoutes, LabelAndLaneComeFromTheRouteTaken) {
  Context context;
  context.settings.customExtension = "pdf";
  context.applySettings();
  context.delivery = std::make_unique<SendgridDelivery>("owner@example.org", SendgridConfig{});
  const SiteRoutes routes = route(context.routeParts("/srv/site", "/srv/site/static/"));
  using http::Lane;
  // The rows that are easy to break: HEAD does not match a GET route and counts as other, and a
  // doubled slash under /static/ does too. A POST to "/" keeps the home label but moves to the
  // blocking lane, a GET to the send route is blocking even without a body, and CAPTCHA images and
  // sounds go to the compute lane.
  const struct {
    const char* method;
    const char* path;
    const char* label;
    Lane lane;
  } cases[] = {
      {"GET", "/", "home", Lane::io},
      {"POST", "/", "home", Lane::blocking},
      {"GET", "/KEY/send", "send", Lane::blocking},
      {"POST", "/KEY/send", "send", Lane::blocking},
      {"GET", "/favicon.ico", "static", Lane::io},
      {"HEAD", "/favicon.ico", "other", Lane::io},
      {"GET", "/static/css/site.css", "static", Lane::io},
      {"GET", "/static//css/site.css", "other", Lane::io},
      {"GET", "/files/", "files", Lane::io},
      {"GET", "/files/a.pdf", "files", Lane::io},
      {"GET", "/captcha/ID.png", "captcha", Lane::compute},
      {"GET", "/captcha/download/ID.wav", "captcha", Lane::compute},
      {"GET", "/captcha/ID.wav", "captcha", Lane::compute},
      {"HEAD", "/captcha/ID.png", "other", Lane::io},
      {"POST", "/captcha/ID.png", "other", Lane::blocking},
      {"GET", "/a/b/send", "other", Lane::io},
      {"PUT", "/nowhere", "other", Lane::blocking},
  };
  for (const auto& c : cases) {
    // The request carries just a method and a path, so the label and the lane must follow from
    // these two.
    http::Request request;
    request.method = c.method;
    request.path = c.path;
    EXPECT_EQ(metricsLabel(routes.label(request)), c.label) << c.method << " " << c.path;
    EXPECT_EQ(routes.lane(request), c.lane) << c.method << " " << c.path;
  }
}

// A host without a colon is returned whole, and an empty one stays empty.
TEST(GetDomain, HostUpToItsFirstColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.org:8080", "example.org"}, {"example.org", "example.org"}, {"", ""}, {"[::1]:80", "["}};
  for (const auto& [host, domain] : cases) {
    http::Request request;
    request.headers.set("Host", host);
    EXPECT_EQ(getDomain(request), domain) << host;
  }
}

TEST(Settings, EnvironmentWinsWhenSetAndNotEmpty) {
  Settings s;
  // Stands for a value set by a flag. TARVO_PORT is present but empty in the environment below,
  // which must leave this one in place.
  s.port = "9000";
  std::map<std::string, std::string> env = {{"TARVO_PORT", ""},         {"TARVO_BIND", "127.0.0.1"},
                                            {"TARVO_REFRESH", "1h30m"}, {"TARVO_MBOX", "env.mbox"},
                                            {"TARVO_LOG", "env.log"},   {"TARVO_GPG", "key.asc"}};
  // Answers as getenv does: null for a name that is not set, otherwise a C string. The pointer
  // leads into the map's own string, so an entry must not change while a pass over the settings is
  // running.
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ASSERT_TRUE(applyEnvironment(s, getenv));
  EXPECT_EQ(s.port, "9000");
  EXPECT_EQ(s.bind, "127.0.0.1");
  EXPECT_EQ(s.tarvoRefresh, std::chrono::minutes(90));
  EXPECT_EQ(s.mboxfile, "env.mbox");
  EXPECT_EQ(s.logfile, "env.log");
  EXPECT_EQ(s.gpg, "key.asc");

  // The lambda holds the map by reference, so the second pass sees this change without a new
  // lambda.
  env["TARVO_REFRESH"] = "soon";
  auto bad = applyEnvironment(s, getenv);
  ASSERT_FALSE(bad);
  // The duration parser's message comes through as it is, without the variable's name, unlike the
  // errors about sign and size, which begin with TARVO_REFRESH.
  EXPECT_EQ(bad.error().message, "time: invalid duration \"soon\"");
}

TEST(Settings, TimeoutsComeFromTheEnvironmentAndMustBePositive) {
  Settings s;
  // The defaults are checked before the environment is applied, as the same object is overwritten
  // below.
  EXPECT_EQ(s.headerTimeout, std::chrono::seconds(60));
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(75));
  std::map<std::string, std::string> env = {{"TARVO_HEADER_TIMEOUT", "5s"},
                                            {"TARVO_BODY_TIMEOUT", "1m30s"},
                                            {"TARVO_IDLE_TIMEOUT", "250ms"},
                                            {"TARVO_SEND_TIMEOUT", "2h"}};
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ASSERT_TRUE(applyEnvironment(s, getenv));
  EXPECT_EQ(s.headerTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s.bodyTimeout, std::chrono::seconds(90));
  EXPECT_EQ(s.idleTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s.sendTimeout, std::chrono::hours(2));

  // Four ways to fail with one message: zero, negative, not a duration, and a number without a
  // unit. For this variable a value that does not parse is reported in the same words as one that
  // is not positive.
  for (std::string value : {"0s", "-1s", "soon", "5"}) {
    env["TARVO_BODY_TIMEOUT"] = value;
    auto bad = applyEnvironment(s, getenv);
    ASSERT_FALSE(bad) << value;
    EXPECT_EQ(bad.error().message, "TARVO_BODY_TIMEOUT must be a positive duration: " + value);
  }
  // These are positive and parse well, but lie under the idle timeout's floor of 100 ms, so they
  // get a message of their own; 250ms above was accepted.
  for (std::string value : {"99ms", "1us"}) {
    env["TARVO_IDLE_TIMEOUT"] = value;
    // The loop before left "5" in the body timeout, and its error could be returned in place of
    // the one looked for here.
    env.erase("TARVO_BODY_TIMEOUT");
    auto low = applyEnvironment(s, getenv);
    ASSERT_FALSE(low) << value;
    EXPECT_EQ(low.error().message, "TARVO_IDLE_TIMEOUT must be at least 100ms: " + value);
  }
}

TEST(Settings, TheKeyIntervalIsAtLeastASecond) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Settings s;
  // Sign and size are told apart: 0s and -5m are not positive, while 999ms is positive but a
  // millisecond short of the floor. Exactly 1s passes, as checked after the loop.
  const std::pair<std::string, std::string> cases[] = {
      {"0s", "TARVO_REFRESH must be positive: 0s"},
      {"-5m", "TARVO_REFRESH must be positive: -5m"},
      {"999ms", "TARVO_REFRESH must be at least 1s: 999ms"},
  };
  for (const auto& [value, message] : cases) {
    env["TARVO_REFRESH"] = value;
    auto result = applyEnvironment(s, getenv);
    ASSERT_FALSE(result) << value;
    EXPECT_EQ(result.error().message, message);
  }
  env["TARVO_REFRESH"] = "1s";
  ASSERT_TRUE(applyEnvironment(s, getenv));
  EXPECT_EQ(s.tarvoRefresh, std::chrono::seconds(1));
}

TEST(Settings, BodyMinRateIsBytesASecondOrOff) {
  EXPECT_EQ(Settings{}.bodyMinRate, 1024u);
  // A rate of 0 in the settings means that the check is off, and "off" is the way to get it: a
  // written "0" is among the refused values below.
  for (auto [value, want] : {std::pair{"1", 1u}, {"250000", 250000u}, {"off", 0u}}) {
    Settings s;
    ASSERT_TRUE(applyEnvironment(s, [&](const char* name) {
      return std::string_view(name) == "TARVO_BODY_MIN_RATE" ? value : nullptr;
    })) << value;
    EXPECT_EQ(s.bodyMinRate, want) << value;
  }
  // The whole value must be a plain number in range or exactly "off": a unit, a trailing space, a
  // capital letter and a number too large for 64 bits are each refused, not cut short or clamped.
  for (const char* value : {"0", "-1", "1k", "1024 ", "fast", "Off", "99999999999999999999999"}) {
    Settings s;
    auto bad = applyEnvironment(
        s, [&](const char* name) { return std::string_view(name) == "TARVO_BODY_MIN_RATE" ? value : nullptr; });
    ASSERT_FALSE(bad) << value;
    EXPECT_EQ(bad.error().message,
              std::string("TARVO_BODY_MIN_RATE must be bytes a second (as 1024) or off: ") + value);
  }
}

TEST(Settings, LimitsAreRatesOrOffAndProxiesAddresses) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Settings s;
  ASSERT_TRUE(applyEnvironment(s, getenv));
  // With nothing set, both limits are on: 30 submissions and 20 failed CAPTCHAs in ten minutes. No
  // proxy is trusted until one is named.
  EXPECT_EQ(s.submitLimit, (ratelimit::Rate{30, std::chrono::minutes(10)}));
  EXPECT_EQ(s.captchaLimit, (ratelimit::Rate{20, std::chrono::minutes(10)}));
  EXPECT_TRUE(s.trustedProxies.empty());

  // "off" leaves the rate empty rather than zero. The proxy list takes single addresses and CIDR
  // ranges together, with a space allowed after the comma.
  env = {{"TARVO_SUBMIT_LIMIT", "off"}, {"TARVO_CAPTCHA_LIMIT", "3/2s"}, {"TARVO_TRUSTED_PROXIES", "10.0.0.0/8, ::1"}};
  ASSERT_TRUE(applyEnvironment(s, getenv));
  EXPECT_EQ(s.submitLimit, std::nullopt);
  EXPECT_EQ(s.captchaLimit, (ratelimit::Rate{3, std::chrono::seconds(2)}));
  EXPECT_TRUE(s.trustedProxies.contains(boost::asio::ip::make_address("10.9.8.7")));

  // A count of zero is refused, so that a limit is turned off by "off" alone. A range with prefix
  // length 0 is refused even beside a good address, for it would match every peer and make the
  // forwarded header count from anyone.
  const std::pair<std::map<std::string, std::string>, std::string> bad[] = {
      {{{"TARVO_SUBMIT_LIMIT", "30"}}, "TARVO_SUBMIT_LIMIT must be COUNT/DURATION (as 30/10m) or off: 30"},
      {{{"TARVO_CAPTCHA_LIMIT", "OFF"}}, "TARVO_CAPTCHA_LIMIT must be COUNT/DURATION (as 30/10m) or off: OFF"},
      {{{"TARVO_CAPTCHA_LIMIT", "0/10m"}}, "TARVO_CAPTCHA_LIMIT must be COUNT/DURATION (as 30/10m) or off: 0/10m"},
      {{{"TARVO_TRUSTED_PROXIES", "10.0.0.1,proxy"}}, "TARVO_TRUSTED_PROXIES: not an address or CIDR range: \"proxy\""},
      {{{"TARVO_SUBMIT_LIMIT", "5/500ms"}}, "TARVO_SUBMIT_LIMIT needs a window of at least 1s: 5/500ms"},
      {{{"TARVO_TRUSTED_PROXIES", "10.0.0.1, 0.0.0.0/0"}},
       "TARVO_TRUSTED_PROXIES must not trust every address: 10.0.0.1, 0.0.0.0/0"},
      {{{"TARVO_TRUSTED_PROXIES", "::/0"}}, "TARVO_TRUSTED_PROXIES must not trust every address: ::/0"},
  };
  for (const auto& [values, message] : bad) {
    // The whole map is replaced, so a row's error cannot come from a variable of the row before.
    env = values;
    auto result = applyEnvironment(s, getenv);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message, message);
  }
}

// Runs the limits on a clock that the tests move by hand, so hours of traffic take no real time.
// Limits made by limits() in one test share that clock but have a store each, so their counts stay
// apart.
class Limits : public testing::Test {
 protected:
  ClientLimits limits(const Settings& s) {
    // The store gets a callback and not a time, so it reads the fixture's clock whenever it needs
    // it and sees later changes to now. The callback holds this, so the limits must not outlive
    // the fixture.
    return {LimitRates{s.submitLimit, s.captchaLimit, s.pageLimit},
            std::make_unique<ratelimit::MemoryStore>(1024, [this] { return now; })};
  }
  static ratelimit::ClientKeys keys(std::string_view client) { return ratelimit::clientKeys(client, {}, {}); }
  // One submission through the limits: refused (the limit), or its CAPTCHA right or wrong.
  std::optional<std::string> submit(ClientLimits& limits, std::string_view client, bool solved) {
    // The result has two layers: the outer one is empty when the store failed, the inner one is
    // empty when the client may go on and otherwise says which limit refused.
    auto verdict = limits.enter(keys(client));
    EXPECT_TRUE(verdict) << "a store in memory never fails";
    if (!verdict || !*verdict) {
      // enter() counts the attempt as a failed CAPTCHA beforehand, and solved() gives that count
      // back. Without this call right answers would use up the CAPTCHA limit as well.
      if (solved) limits.solved(keys(client));
      return std::nullopt;
    }
    return (*verdict)->limit;
  }
  // One page view: refused (who, limit) or not.
  std::optional<std::pair<std::string, std::string>> view(ClientLimits& limits, std::string_view client) {
    auto verdict = limits.view(keys(client));
    EXPECT_TRUE(verdict);
    if (!verdict || !*verdict) return std::nullopt;
    return std::pair{(*verdict)->who, (*verdict)->limit};
  }
  // Starts at the clock's epoch and moves only when a test adds to it; calls made between two
  // additions happen at the same instant.
  std::chrono::steady_clock::time_point now{};
};

TEST_F(Limits, APersonWithTypingErrorsIsNeverRefusedAtTheDefaults) {
  ClientLimits limits = this->limits(Settings{});
  // Five messages in ten minutes, each after three mistyped codes, twice an hour all day.
  for (int round = 0; round < 48; ++round) {
    // Five messages two minutes apart take ten minutes. With four submissions each they make 20 of
    // the 30 allowed and leave 15 failures of 20, so both limits hold even before anything drains;
    // the 20 minutes after them complete the half hour.
    for (int message = 0; message < 5; ++message) {
      for (int typo = 0; typo < 3; ++typo) EXPECT_EQ(submit(limits, "192.0.2.1", false), std::nullopt);
      EXPECT_EQ(submit(limits, "192.0.2.1", true), std::nullopt);
      now += std::chrono::minutes(2);
    }
    now += std::chrono::minutes(20);
  }
}

TEST_F(Limits, AGuesserGetsTwentyTriesThenOneEachHalfMinute) {
  ClientLimits limits = this->limits(Settings{});
  int tried = 0;
  for (int second = 0; second < 3600; ++second, now += std::chrono::seconds(1))
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto over = submit(limits, "192.0.2.1", false);
      tried += over ? 0 : 1;
      // An allowed attempt has no limit to name, so value_or supplies the expected text and the
      // check bites only on a refusal, which must come from the CAPTCHA limit.
      EXPECT_EQ(over.value_or("TARVO_CAPTCHA_LIMIT 20/10m"), "TARVO_CAPTCHA_LIMIT 20/10m");
    }
  // 20 in 10 minutes gives one try back every 30 seconds. The first 20 go in seconds 0 and 1, then
  // one passes at 30, 60 and so on up to 3570, which makes 119; second 3600 is outside the loop.
  EXPECT_EQ(tried, 20 + 119);
  EXPECT_EQ(submit(limits, "192.0.2.2", false), std::nullopt) << "other clients count apart";
}

TEST_F(Limits, EachLimitAloneAndBothOff) {
  Settings s;
  s.captchaLimit.reset();
  s.submitLimit = ratelimit::Rate{2, std::chrono::minutes(1)};
  ClientLimits submits = limits(s);
  EXPECT_EQ(submit(submits, "a", true), std::nullopt);
  EXPECT_EQ(submit(submits, "a", false), std::nullopt);
  // The third submission at the same instant is refused although its CAPTCHA is right: this limit
  // counts submissions, not failures.
  EXPECT_EQ(submit(submits, "a", true), "TARVO_SUBMIT_LIMIT 2/1m");
  // Half of the one-minute window gives back one of the two, so a client need not wait for the
  // whole window to pass.
  now += std::chrono::seconds(30);
  EXPECT_EQ(submit(submits, "a", true), std::nullopt);

  s.submitLimit = ratelimit::Rate{5, std::chrono::minutes(1)};
  s.captchaLimit = ratelimit::Rate{2, std::chrono::minutes(1)};
  ClientLimits both = limits(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(submit(both, "b", true), std::nullopt) << "solved ones are no failures";
  EXPECT_EQ(submit(both, "b", false), std::nullopt);
  EXPECT_EQ(submit(both, "b", false), std::nullopt);
  // Both limits are spent by now: three solved and two failed make 5 of 5 submissions, and the two
  // failures make 2 of 2. The CAPTCHA limit is the one that is named.
  EXPECT_EQ(submit(both, "b", true), "TARVO_CAPTCHA_LIMIT 2/1m");
  // Thirty seconds give back one failure and two and a half submissions. That leaves room for two
  // more submissions, and the third is refused; had the refusal above been counted as a
  // submission, the second would have been refused already.
  now += std::chrono::seconds(30);
  EXPECT_EQ(submit(both, "b", true), std::nullopt);
  EXPECT_EQ(submit(both, "b", true), std::nullopt) << "a solved one gave its failure back";
  EXPECT_EQ(submit(both, "b", true), "TARVO_SUBMIT_LIMIT 5/1m") << "the refusal by the first limit did not count";

  s.submitLimit.reset();
  s.captchaLimit.reset();
  ClientLimits none = limits(s);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(submit(none, "c", false), std::nullopt);
}

TEST_F(Limits, AnIpv6Slash48HoldsEightTimesTheLimitOfEachSlash64) {
  Settings s;
  // The /48 is held to eight times this, 16 views an hour, which is the rate that its refusal
  // names below.
  s.pageLimit = ratelimit::Rate{2, std::chrono::hours(1)};
  ClientLimits limits = this->limits(s);
  // Eight /64s of one /48 spend its count; a ninth is refused for the /48, not for itself.
  for (int net = 1; net <= 8; ++net) {
    const std::string client = "[2001:db8:1:" + std::to_string(net) + "::1]:80";
    for (int i = 0; i < 2; ++i) ASSERT_EQ(view(limits, client), std::nullopt) << client;
    // The third view is refused for the /64 and must not count for the /48. If it did, each
    // network would cost three instead of two, and the /48 would run out within the sixth network,
    // failing the assertion above.
    EXPECT_EQ(view(limits, client), std::pair(std::string("2001:db8:1:") + std::to_string(net) + "::/64",
                                              std::string("TARVO_PAGE_LIMIT 2/1h")));
  }
  EXPECT_EQ(view(limits, "[2001:db8:1:99::1]:80"),
            std::pair(std::string("2001:db8:1::/48"), std::string("TARVO_PAGE_LIMIT 16/1h")));
  EXPECT_EQ(view(limits, "[2001:db8:2::1]:80"), std::nullopt) << "another /48 counts apart";
  // The refusal by the /48 did not count for the /64: once the /48 drains, that /64 has its whole count.
  now += std::chrono::minutes(30);
  // Half an hour gives back half of the 16 views of the /48, which is more than the two needed
  // here.
  EXPECT_EQ(view(limits, "[2001:db8:1:99::1]:80"), std::nullopt);
  EXPECT_EQ(view(limits, "[2001:db8:1:99::1]:80"), std::nullopt);
}

TEST_F(Limits, PageViewsCountApartFromSubmissionsAndTellWhenToComeBack) {
  Settings s;
  ClientLimits limits = this->limits(s);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(view(limits, "192.0.2.1"), std::nullopt) << i;
  // Calls the limits directly, because the fixture's view() drops the waiting time.
  auto refused = limits.view(keys("192.0.2.1"));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->limit, "TARVO_PAGE_LIMIT 600/1m");
  // The next view is free after 60 s / 600 = 0.1 s, but the wait is told in whole seconds and
  // rounded up, so a client that obeys it does not come back too early.
  EXPECT_EQ((*refused)->retryAfter, std::chrono::seconds(1));
  EXPECT_EQ(submit(limits, "192.0.2.1", false), std::nullopt) << "submissions have counts of their own";
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(view(limits, "192.0.2.1"), std::nullopt) << "one view back every tenth of a second";
  s.pageLimit.reset();
  ClientLimits off = this->limits(s);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(view(off, "192.0.2.1"), std::nullopt);
}

// A store that cannot be reached: the limits refuse rather than let anything through.
class BrokenStore final : public ratelimit::CounterStore {
 public:
  // Fails whatever the key or rate. giveBack has no result to report through, so a failing store
  // shows itself here.
  base::Result<bool> take(std::string_view, const ratelimit::Rate&) override { return base::fail("redis: OOM"); }
  void giveBack(std::string_view, const ratelimit::Rate&) override {}
};

TEST(LimitsFailing, AStoreThatFailsIsAnErrorNeverAPass) {
  ClientLimits limits(LimitRates{Settings{}.submitLimit, Settings{}.captchaLimit, Settings{}.pageLimit},
                      std::make_unique<BrokenStore>());
  // One client of each address family, since an IPv6 client is counted for its /64 and its /48 and
  // an IPv4 client is not.
  for (const char* client : {"192.0.2.1", "[2001:db8::1]:80"}) {
    const auto entered = limits.enter(ratelimit::clientKeys(client, {}, {}));
    ASSERT_FALSE(entered) << client;
    EXPECT_EQ(entered.error().message, "redis: OOM");
    EXPECT_FALSE(limits.view(ratelimit::clientKeys(client, {}, {}))) << client;
  }
  // With no rates given the broken store must not be asked at all; had it been, its error would
  // turn up in the verdict.
  ClientLimits off(LimitRates{}, std::make_unique<BrokenStore>());
  const Verdict none = off.enter(ratelimit::clientKeys("192.0.2.1", {}, {}));
  ASSERT_TRUE(none) << "no limit, no count";
  EXPECT_FALSE(*none);
}

TEST(ClientOf, ReadsEveryForwardedForLineOnlyFromTrustedPeers) {
  http::Request request;
  request.remoteAddr = "127.0.0.1:5000";
  // Two separate header lines are read as one list in order. The last address is the one the
  // trusted proxy itself added; those before it arrived with the request and could say anything.
  request.headers.add("X-Forwarded-For", "6.6.6.6");
  request.headers.add("X-Forwarded-For", "198.51.100.7");
  const auto proxy = ratelimit::TrustedProxies::parse("127.0.0.1").value();
  // No proxy is trusted here, so the header is ignored and the peer's address counts. The key
  // leaves out the port, or each new connection would start a fresh count, while visitorOf keeps
  // it.
  EXPECT_EQ(clientOf(request, {}).own, "127.0.0.1");
  EXPECT_EQ(clientOf(request, proxy).own, "198.51.100.7");
  EXPECT_EQ(visitorOf(request, {}), "127.0.0.1:5000");
  EXPECT_EQ(visitorOf(request, proxy), "198.51.100.7");
  request.remoteAddr = "[2001:db8::1]:5000";
  EXPECT_EQ(clientOf(request, proxy).own, "2001:db8::/64");
  EXPECT_EQ(visitorOf(request, proxy), "[2001:db8::1]:5000") << "an untrusted peer is named as it connected";
}

TEST(Settings, SendgridKeyFromTheEnvironmentWinsOverTheFlag) {
  // Null is an unset variable and "" an empty one; both leave the flag's key in place. The last
  // row has '/', '+' and '=' in it, which must come through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "flag-key"}, {"", "flag-key"}, {"SG.env/key+=", "SG.env/key+="}};
  for (const auto& [value, key] : cases) {
    Settings s;
    s.sendgridKey = "flag-key";
    auto getenv = [&](const char* name) { return std::string_view(name) == "TARVO_SENDGRID_KEY" ? value : nullptr; };
    ASSERT_TRUE(applyEnvironment(s, getenv));
    EXPECT_EQ(s.sendgridKey, key) << (value ? value : "unset");
  }
}

TEST(Settings, SecureCookieIsOnOrOff) {
  // An expectation of nullopt means that the value is refused. The words are matched by exact
  // case, and an empty value counts as unset, which leaves the cookie setting off.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"", false}, {"off", false}, {"on", true}, {"ON", std::nullopt}, {"yes", std::nullopt}, {"1", std::nullopt}};
  for (const auto& [value, want] : cases) {
    Settings s;
    auto getenv = [&](const char* name) -> const char* {
      return std::string_view(name) == "TARVO_SECURE_COOKIE" ? value : nullptr;
    };
    auto applied = applyEnvironment(s, getenv);
    if (!want) {
      ASSERT_FALSE(applied) << value;
      EXPECT_EQ(applied.error().message, std::string("TARVO_SECURE_COOKIE must be on or off: ") + value);
      continue;
    }
    ASSERT_TRUE(applied) << value;
    EXPECT_EQ(s.secureCookie, *want) << value;
  }
}

TEST(Settings, RedisComesFromTheEnvironmentAndMustParse) {
  Settings s;
  EXPECT_FALSE(s.redis);
  std::map<std::string, std::string> env = {{"TARVO_REDIS", "redis://:pw@cache:6380/2"}};
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ASSERT_TRUE(applyEnvironment(s, getenv));
  ASSERT_TRUE(s.redis);
  EXPECT_EQ(s.redis->host, "cache");
  EXPECT_EQ(s.redis->port, 6380);
  EXPECT_EQ(s.redis->password, "pw");
  EXPECT_EQ(s.redis->db, 2);

  // The port is not a number, and the value still holds a password, so this also tests what the
  // error message gives away.
  env["TARVO_REDIS"] = "redis://:pw@cache:port";
  auto bad = applyEnvironment(s, getenv);
  ASSERT_FALSE(bad);
  // The message quotes the value with ":pw" replaced by "***", so the password does not reach
  // wherever start-up errors are printed.
  EXPECT_EQ(bad.error().message,
            "TARVO_REDIS must be redis://[:password@]host[:port][/db] or unix://[:password@]/path/to/socket[?db=N]: "
            "redis://***@cache:port");
}

TEST(Settings, MetricsAddressIsHostAndPort) {
  std::string value;
  auto getenv = [&](const char* name) -> const char* {
    return std::string_view(name) == "TARVO_METRICS" ? value.c_str() : nullptr;
  };
  // The host may be left out, an IPv6 host stands in brackets, and 1 and 65535 are the ends of the
  // port range.
  for (std::string good : {"127.0.0.1:9100", ":9100", "[::1]:9100", "metrics.internal:65535", "localhost:1"}) {
    Settings s;
    value = good;
    ASSERT_TRUE(applyEnvironment(s, getenv)) << good;
    EXPECT_EQ(s.metrics, good);
  }
  // Ports just outside the range, a sign or space around the digits, and an IPv6 address without
  // its brackets, where the split between host and port would be a guess.
  for (std::string bad : {"9100", "localhost", "host:", "host:port", "host:0", "host:65536", "host:+80", "::1:9100",
                          "[::1:9100", "[]:9100", "[::1]x:9100", "a b:9100", "host:80 "}) {
    Settings s;
    value = bad;
    auto result = applyEnvironment(s, getenv);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, "TARVO_METRICS must be host:port: " + bad);
  }
  Settings unset;
  // An empty value counts as unset: the pass succeeds and no address is set, although an address
  // without a port is an error.
  value.clear();
  ASSERT_TRUE(applyEnvironment(unset, getenv));
  EXPECT_EQ(unset.metrics, "");
}

// What the flags and variables mean only together, finished in the one pass.
TEST(Settings, TheOnePassFinishesWhatFlagsAndVariablesMeanTogether) {
  // A row sets its flags, then runs the pass over its variables. It expects either the error text
  // or, when that is empty, that check holds for the finished settings.
  struct Case {
    const char* what;
    std::function<void(Settings&)> flags;
    std::map<std::string, std::string> env;
    std::string error;                           // empty: the pass succeeds, and then
    std::function<void(const Settings&)> check;  // this holds
  };
  const auto none = [](Settings&) {};
  // Fills the check of a row that expects an error; the loop moves on before it would be called.
  const auto fails = [](const Settings&) {};
  const std::pair<std::string, std::string> smtp = {"TARVO_SMTP", "smtp://relay.example.org"};
  // Some rows depend on order or on a pair: -nolog beats both the flag and the variable for the
  // log file, and an outbox needs a relay. The last row has two faults, a bad -to and a bad
  // TARVO_REFRESH, and must report the variable.
  const Case cases[] = {
      {"defaults",
       none,
       {},
       "",
       [](const Settings& s) {
         EXPECT_EQ(s.destinationEmail, "tarvo@localhost");
         EXPECT_EQ(s.logfile, "");
         EXPECT_EQ(s.sendgridURL, "https://api.sendgrid.com");
         EXPECT_FALSE(s.publicKey);
       }},
      {"-to",
       [](Settings& s) { s.destinationEmail = "Owner <owner@example.org>"; },
       {},
       "",
       [](const Settings& s) { EXPECT_EQ(s.destinationEmail, "Owner <owner@example.org>"); }},
      {"-nolog over -log and TARVO_LOG",
       [](Settings& s) {
         s.nolog = true;
         s.logfile = "chosen.log";
       },
       {{"TARVO_LOG", "env.log"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.logfile, "/dev/null"); }},
      {"TARVO_LOG over -log",
       [](Settings& s) { s.logfile = "chosen.log"; },
       {{"TARVO_LOG", "env.log"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.logfile, "env.log"); }},
      {"TARVO_SENDGRID_URL",
       none,
       {{"TARVO_SENDGRID_URL", "http://127.0.0.1:9"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.sendgridURL, "http://127.0.0.1:9"); }},
      {"TARVO_SENDGRID_URL empty",
       none,
       {{"TARVO_SENDGRID_URL", ""}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.sendgridURL, "https://api.sendgrid.com"); }},
      {"an outbox for SendGrid",
       [](Settings& s) { s.sendgridKey = "SG.key"; },
       {{"TARVO_OUTBOX", "box"}},
       "",
       [](const Settings& s) { EXPECT_EQ(s.outbox, "box"); }},
      {"an outbox for SMTP", none, {{"TARVO_OUTBOX", "box"}, smtp}, "", [](const Settings& s) { EXPECT_TRUE(s.smtp); }},
      {"an outbox for the mailbox",
       none,
       {{"TARVO_OUTBOX", "box"}},
       "TARVO_OUTBOX needs SendGrid or SMTP: the mailbox keeps each message itself",
       fails},
      {"SMTP to the placeholder",
       none,
       {smtp},
       "",
       [](const Settings& s) { EXPECT_EQ(s.destinationEmail, "tarvo@localhost"); }},
      {"SMTP to no address",
       [](Settings& s) { s.destinationEmail = "the owner"; },
       {smtp},
       "-to must be an address to send to through TARVO_SMTP: the owner",
       fails},
      {"a variable's error comes first",
       [](Settings& s) { s.destinationEmail = "the owner"; },
       {smtp, {"TARVO_REFRESH", "soon"}},
       "time: invalid duration \"soon\"",
       fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    // Flags first, as on a real start: the pass lays the variables over them, so it has to find
    // the flags already in place.
    c.flags(s);
    auto finished = finishSettings(s, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(finished) << finished.error().message;
    c.check(s);
  }
}

TEST(Settings, TheAddressFlagShowsNoDefault) {
  Settings s;
  base::FlagSet flags("./tarvo");
  defineFlags(flags, s);
  const std::string usage = flags.usage();
  // The usage text ends right after the description, with no default shown, although the finished
  // settings fall back to a placeholder address.
  EXPECT_TRUE(usage.ends_with("  -to string\n    \tYour email address (-sg flag required)\n")) << usage;
  ASSERT_TRUE(flags.parse(std::vector<std::string>{"-to", "owner@example.org"}));
  EXPECT_EQ(s.destinationEmail, "owner@example.org");
}

// Gives a test an empty working directory of its own, so that it can use relative file names. The
// working directory belongs to the whole process, so tests using this cannot run on threads side
// by side.
class InTemporaryDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart runs that share the temporary directory at the
    // same time.
    dir_ = std::filesystem::temp_directory_path() / ("tarvo-app-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Remembered before the change, since TearDown has to return there.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before removing it, so that the process is not left in one that no
    // longer exists.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the test's next line. Binary mode keeps the bytes as given.
  void write(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

  std::filesystem::path dir_, previous_;
};

TEST_F(InTemporaryDirectory, Read2memReadsTheWholeFile) {
  std::string big(5000, 'k');
  write("key.asc", big);
  EXPECT_EQ(read2mem(rel2real("key.asc")).value(), big);
  // canonical() resolves symbolic links, since the temporary directory may be reached through one
  // and the expected path is the resolved one. A name that starts with "./" is handed back
  // unchanged, as the next line shows.
  EXPECT_EQ(rel2real("key.asc"), (std::filesystem::canonical(dir_) / "key.asc").string());
  EXPECT_EQ(rel2real("./key.asc"), "./key.asc");
  write("empty.asc", "");
  EXPECT_EQ(read2mem("empty.asc").error().message, "EOF");
  EXPECT_EQ(read2mem("absent.asc").error().message, "open absent.asc: no such file or directory");
  // One byte over the default limit of 1 MiB, 1,048,577 in all, so the boundary itself is tested.
  write("huge.asc", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(read2mem("huge.asc").error().message, "read huge.asc: file is larger than 1 MiB");
}

TEST_F(InTemporaryDirectory, Read2memStatesTheLimitItWasGiven) {
  write("big", std::string(5000, 'x'));
  // The file has 5,000 bytes, so only the 3 MiB limit lets it through, marked by an empty text.
  // Limits that are whole multiples of 1024 are stated in KiB (2 << 10 is "2 KiB"), others in
  // bytes, so 1500 is not rounded.
  const std::pair<std::size_t, std::string> cases[] = {
      {4096, "4 KiB"}, {3 << 20, ""}, {2 << 10, "2 KiB"}, {100, "100 bytes"}, {1500, "1500 bytes"}};
  for (const auto& [limit, text] : cases) {
    auto read = read2mem("big", limit);
    if (text.empty()) {
      EXPECT_EQ(read.value().size(), 5000u) << limit;
      continue;
    }
    ASSERT_FALSE(read) << limit;
    EXPECT_EQ(read.error().message, "read big: file is larger than " + text);
  }
}

// The key file's failures, each with the line that start-up ends with.
TEST_F(InTemporaryDirectory, ThePublicKeyIsReadAndCheckedByThePass) {
  write("empty.asc", "");
  write("plain.asc", "not a key\n");
  // The error for a missing file names the full resolved path, whereas the errors about a file's
  // content name it as it was given to -gpg.
  const std::string absent = (std::filesystem::canonical(dir_) / "absent.asc").string();
  const std::pair<std::string, std::string> cases[] = {
      {"absent.asc", "open " + absent + ": no such file or directory"},
      {"empty.asc", "-gpg empty.asc: cannot encrypt to it: openpgp: the key file is empty"},
      {"plain.asc", "-gpg plain.asc: cannot encrypt to it: openpgp: invalid argument: no armored data found"},
  };
  for (const auto& [file, message] : cases) {
    Settings s;
    s.gpg = file;
    // TARVO_OUTBOX without a relay is refused too, but only once the key has been looked at.
    auto finished = finishSettings(
        s, [](const char* name) -> const char* { return std::string_view(name) == "TARVO_OUTBOX" ? "box" : nullptr; });
    ASSERT_FALSE(finished) << file;
    EXPECT_EQ(finished.error().message, message);
    // A failed pass leaves no key in the settings.
    EXPECT_FALSE(s.publicKey);
  }
}

TEST_F(InTemporaryDirectory, CsrfKeyIsCreatedOnceAndThenRead) {
  auto created = loadOrCreateCsrfKey("csrf.key");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->key.size(), 88u);
  struct stat st {};
  ASSERT_EQ(::stat("csrf.key", &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = loadOrCreateCsrfKey("csrf.key");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  // The second call returns what the first one stored, so values that depend on the key stay valid
  // over a restart.
  EXPECT_EQ(again->key, created->key);

  // A file that exists but holds no usable key is an error, not a reason to make a new key.
  for (const char* bad : {"", "short\n", "!!!!"}) {
    write("bad.key", bad);
    EXPECT_FALSE(loadOrCreateCsrfKey("bad.key")) << bad;
  }
  // Has the 88 characters of a good key but an '=' before the last letter, where base64 allows no
  // padding, so a check of the length alone would not catch it.
  write("bad.key", std::string(86, 'A') + "=A");
  EXPECT_FALSE(loadOrCreateCsrfKey("bad.key"));
}

TEST(TimeFormat, ClockAndInstantInTheLocalZone) {
  ::setenv("TZ", "XYZ-1", 1);
  ::tzset();
  using namespace std::chrono;
  // In a POSIX zone string the sign is reversed: "XYZ-1" is one hour east of UTC, so 08:05:03.25
  // UTC reads 09:05:03.25 here.
  auto t = sys_days(2026y / December / 1) + 8h + 5min + 3s + 250ms;  // 09:05:03.25 at +0100
  // The clock form drops the fraction and writes the day without padding, one space before the 1.
  EXPECT_EQ(formatClock(t), "Tue Dec 1 09:05:03 2026");
  EXPECT_EQ(formatClock(t + 1s), "Tue Dec 1 09:05:04 2026");
  // A day earlier crosses into November, so the weekday, the month and the day must all change
  // together.
  EXPECT_EQ(formatClock(t - 24h), "Mon Nov 30 09:05:03 2026");
  // The fraction loses its trailing zeros, 250 ms giving ".25", and in the next check a whole
  // second has no fraction and no point at all.
  EXPECT_EQ(formatInstant(t), "2026-12-01 09:05:03.25 +0100 XYZ");
  EXPECT_EQ(formatInstant(sys_days(2026y / December / 20) + 8h), "2026-12-20 09:00:00 +0100 XYZ");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace app
