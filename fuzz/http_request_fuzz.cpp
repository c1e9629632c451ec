// libFuzzer entry point: raw bytes sent as one or more HTTP/1.1 requests over a local TCP
// connection to the real server, through the site's own handler chain (the metrics, the
// CSRF layer and the route table of Context::siteHandler), in a temporary working
// directory. The server must answer with well-formed status lines, never fail a handler
// (500), never end the process, and always end the connection once the client has
// finished. Where the first request's framing is plainly wrong (an unsupported last
// transfer coding, no Host or two, trailers or chunk extensions over the limits), it must
// be refused, and a refused body is never read as a further request.
//
// So that the fuzzer can get past the CSRF check, the URL key and the CAPTCHA, these
// placeholders in the input are replaced before it is sent:
//   @COOKIE@   a valid value of the CSRF cookie "tarvo"
//   @TOKEN@    a masked token that matches it
//   @KEY@      the current URL key
//   @CAPTCHA@  the identifier of a new CAPTCHA, @DIGITS@ its solution
//   @LONG:N@   N letters 'a' (at most 40 MiB), so that inputs with huge fields stay small
//
// The custom mutator mixes libFuzzer's own mutations with ones that know the request
// head: it grows one field's name or value past 64 KiB, lists transfer codings, drops or
// repeats Host, and gives the request a chunked body with extensions and trailers.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "base/unique_fd.hpp"
#include "context.hpp"
#include "csrf/csrf.hpp"
#include "delivery/mailbox.hpp"
#include "directories.hpp"
#include "http/server.hpp"
#include "routes.hpp"
#include "url_key.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "http_request_fuzz: %s\n", what.c_str());
  std::abort();
}

// An exception that escapes on a server thread ends the process through std::terminate.
// libFuzzer would then often keep an empty input, since the signal arrives on a thread
// other than its own; so the handler instead tells the fuzzing thread, through a pipe that
// roundTrip watches, and waits there for the process to end on the current input.
class Termination {
 public:
  Termination() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) die("pipe failed");
    instance_ = this;
    std::set_terminate(&Termination::handle);
  }
  int fd() const { return pipe_[0]; }
  std::string what() const { return what_; }

 private:
  [[noreturn]] static void handle() {
    Termination& self = *instance_;
    std::snprintf(self.what_, sizeof self.what_, "an uncaught exception");
    if (auto thrown = std::current_exception()) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        std::snprintf(self.what_, sizeof self.what_, "an uncaught %s", e.what());
      } catch (...) {
      }
    }
    if (std::this_thread::get_id() == self.fuzzing_) std::abort();
    const char byte = 1;
    if (::write(self.pipe_[1], &byte, 1) != 1) std::abort();
    for (;;) ::pause();
  }

  static inline Termination* instance_ = nullptr;
  int pipe_[2] = {-1, -1};
  std::thread::id fuzzing_ = std::this_thread::get_id();
  char what_[256] = {};
};

struct Secrets {
  std::string cookie;
  std::string token;
};

// A cookie and a masked token as the CSRF layer hands them to a first-time visitor.
Secrets csrfSecrets(const csrf::Options& options) {
  Secrets secrets;
  auto layer =
      csrf::protect(options, [&](http::Request& request, http::Response&) { secrets.token = csrf::token(request); });
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/";
  http::Response response;
  layer(request, response);
  const auto field = response.headers.get("Set-Cookie");
  std::string_view setCookie(field.data(), field.size());
  const std::string prefix = options.cookieName + "=";
  if (!setCookie.starts_with(prefix) || secrets.token.empty()) die("the CSRF layer set no cookie or token");
  setCookie.remove_prefix(prefix.size());
  secrets.cookie = std::string(setCookie.substr(0, setCookie.find(';')));
  return secrets;
}

// The server of the whole site on 127.0.0.1, made once for the process.
struct Site {
  Site() {
    // The home page writes a query it cannot parse to standard output, and the log goes to
    // standard error, where libFuzzer reports.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) die("cannot open /dev/null");
    ::dup2(null, 1);
    base::processLogger().setOutput(null);

    // Submissions are synced to the mailbox, so it lives in memory when it can.
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    directory = base / ("tarvo-http-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory / "files");
    static const std::filesystem::path removeAtExit = directory;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    // The directory finders look in the working directory; libFuzzer's own paths are
    // relative to the original one, which is restored below.
    const auto original = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    {
      std::FILE* file = std::fopen("files/a.pdf", "w");
      if (file == nullptr) die("cannot write files/a.pdf");
      std::fputs("%PDF-1.4\n", file);
      std::fclose(file);
    }

    app::Settings& settings = context.settings;
    if (auto finished = app::finishSettings(settings, [](const char*) -> const char* { return nullptr; }); !finished)
      die(finished.error().message);
    settings.customExtension = "{ext:pdf|txt}";
    settings.antiCSRFkey = std::string(86, 'k') + "==";
    app::DirectoryOptions options{.systemDir = (directory / "none/").string()};
    const std::string staticDir = absolute(app::staticFinder(options));
    context.indexPage.dir = absolute(app::templateFinder(options));
    app::rotateURLKey(context.urlKeys, context.random, false);
    context.applySettings();
    base::UniqueFd mailbox(::open(mailboxPath().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!mailbox) die("cannot open the mailbox");
    context.delivery = std::make_unique<delivery::MailboxDelivery>(std::move(mailbox), mailboxPath().string(),
                                                                   settings.destinationEmail);

    std::filesystem::current_path(original);

    const csrf::Options csrfOptions = app::csrfOptions(settings.antiCSRFkey);
    secrets = csrfSecrets(csrfOptions);

    engine = std::make_unique<http::Engine>(http::EngineOptions{.ioThreads = 2, .workerThreads = 4});
    auto opened = engine->listen("127.0.0.1:0");
    if (!opened) die(opened.error().message);
    listener = *opened;
    const std::string address = listener->localAddress();
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    server = std::make_unique<http::Server>(*engine, listener,
                                            context.siteHandler(context.siteRoutes(directory.string(), staticDir)));
    server->start();
  }

  std::filesystem::path mailboxPath() const { return directory / "tarvo.mbox"; }

  std::filesystem::path directory;
  app::Context context;
  Secrets secrets;
  std::unique_ptr<http::Engine> engine;
  std::shared_ptr<http::Listener> listener;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::size_t idleDescriptors = 0;  // open while no connection is
  Termination termination;

 private:
  // "./static/" as "<directory>/static/".
  std::string absolute(const std::string& found) const {
    return found.starts_with("./") ? (directory / found.substr(2)).string() : found;
  }
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// "@LONG:N@" as N letters, at most kMaxLong each and kMaxLong in all.
constexpr std::size_t kMaxLong = std::size_t{40} << 20;

void expandLong(std::string& text) {
  static constexpr std::string_view kOpen = "@LONG:";
  std::size_t budget = kMaxLong;
  auto at = text.find(kOpen);
  while (at != std::string::npos) {
    const auto digits = at + kOpen.size();
    auto end = digits;
    std::size_t count = 0;
    while (end < text.size() && end - digits < 9 && text[end] >= '0' && text[end] <= '9')
      count = count * 10 + static_cast<std::size_t>(text[end++] - '0');
    if (end == digits || end == text.size() || text[end] != '@') {
      at = text.find(kOpen, digits);
      continue;
    }
    count = std::min(count, budget);
    budget -= count;
    text.replace(at, end + 1 - at, count, 'a');
    at = text.find(kOpen, at + count);
  }
}

std::string expand(std::string_view input, Site& site) {
  std::string text(input);
  if (text.find('@') == std::string::npos) return text;
  expandLong(text);
  replaceAll(text, "@COOKIE@", site.secrets.cookie);
  replaceAll(text, "@TOKEN@", site.secrets.token);
  replaceAll(text, "@KEY@", site.context.urlKeys.current());
  if (text.find("@CAPTCHA@") != std::string::npos) {
    captcha::Store& store = site.context.captchaStore;
    const std::string id = store.create(4);
    std::string solution;
    for (unsigned char d : store.digits(id).value_or(captcha::Digits{})) solution += char('0' + d);
    replaceAll(text, "@CAPTCHA@", id);
    replaceAll(text, "@DIGITS@", solution);
  }
  return text;
}

// Sends request and half-closes; returns everything the server sent until it closed.
std::string roundTrip(std::uint16_t port, std::string_view request, const Termination& termination) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) die("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("connect failed");
  int one = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (request.empty()) ::shutdown(socket.get(), SHUT_WR);

  // Writes and reads interleave, so answers to pipelined requests never block the sending.
  std::string answer;
  char buffer[16384];
  bool sending = !request.empty();
  for (;;) {
    pollfd watches[] = {
        {.fd = socket.get(), .events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), .revents = 0},
        {.fd = termination.fd(), .events = POLLIN, .revents = 0}};
    const pollfd& watch = watches[0];
    int ready = ::poll(watches, 2, 20000);
    if (ready == 0) die("the server neither answered nor closed within 20 s");
    if (ready < 0) continue;
    if (watches[1].revents != 0) die("a server thread would end the process: " + termination.what());
    if (sending && (watch.revents & POLLOUT)) {
      ssize_t n = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 || request.empty()) {
        sending = false;
        ::shutdown(socket.get(), SHUT_WR);
      }
    }
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;  // closed, or reset after an answer to a request it would not read
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return answer;
}

std::size_t openDescriptors() {
  std::error_code ignored;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ignored), {}));
}

// The server's side of a connection can outlive the client's by a little. A fault it meets
// then must still be charged to this input, not to whichever runs next (or to none), so wait
// until the server has closed its socket.
void awaitServerClose(Site& site) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto open = openDescriptors();
  if (site.idleDescriptors == 0) site.idleDescriptors = open;
  while (open > site.idleDescriptors) {
    // Something the server keeps open for good (a file opened on first use).
    if (std::chrono::steady_clock::now() > deadline) {
      site.idleDescriptors = open;
      return;
    }
    pollfd watch{.fd = site.termination.fd(), .events = POLLIN, .revents = 0};
    const timespec pause{.tv_sec = 0, .tv_nsec = 100'000};
    if (::ppoll(&watch, 1, &pause, nullptr) > 0)
      die("a server thread would end the process: " + site.termination.what());
    open = openDescriptors();
  }
}

// The answer begins with a status line of HTTP/1.x, and no answer is a handler failure.
void checkAnswer(std::string_view answer) {
  if (answer.empty()) return;  // a request cut short is closed without an answer
  if (!answer.starts_with("HTTP/1.")) die("the answer does not begin with a status line");
  for (std::string_view failed : {"HTTP/1.1 500 ", "HTTP/1.0 500 "}) {
    if (auto at = answer.find(failed); at != std::string_view::npos)
      die("a handler failed: " + std::string(answer.substr(at, answer.find("\r\n", at) - at)));
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

bool isToken(std::string_view text) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
  });
}

struct Field {
  std::string_view name;
  std::string_view value;
};

struct Head {
  std::string_view method;
  std::vector<Field> fields;
  std::size_t size = 0;  // through the blank line
};

// The first request's head when it is plainly HTTP/1.1 with well-formed lines; a server may
// refuse anything else for reasons of its own, so nothing is asserted about it.
std::optional<Head> firstHead(std::string_view text) {
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, end + 2);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if ((head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) || (head[i] == '\r' && head[i + 1] != '\n'))
      return std::nullopt;
  }
  Head result{.size = end + 4};
  std::size_t at = head.find("\r\n");
  const std::string_view line = head.substr(0, at);
  const auto space = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (space == std::string_view::npos || lastSpace == space || line.substr(lastSpace + 1) != "HTTP/1.1")
    return std::nullopt;
  result.method = line.substr(0, space);
  const auto target = line.substr(space + 1, lastSpace - space - 1);
  if (!isToken(result.method) || target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return std::nullopt;
  for (at += 2; at < head.size();) {
    const auto eol = head.find("\r\n", at);
    const std::string_view field = head.substr(at, eol - at);
    at = eol + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return std::nullopt;
    result.fields.push_back({field.substr(0, colon), trim(field.substr(colon + 1))});
  }
  return result;
}

// The non-empty elements of a comma-separated list.
std::vector<std::string_view> elements(std::string_view list) {
  std::vector<std::string_view> found;
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (auto element = trim(list.substr(0, comma)); !element.empty()) found.push_back(element);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return found;
}

struct ChunkedSizes {
  std::size_t extensions = 0;  // bytes of the chunk-size lines after the size
  std::size_t data = 0;
  std::size_t trailers = 0;  // bytes of the trailer lines
};

// The sizes of a whole, well-formed chunked body at the start of body.
std::optional<ChunkedSizes> readChunked(std::string_view body) {
  ChunkedSizes sizes;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol + 2);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
      if (digits == 15) return std::nullopt;
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
      size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0) return std::nullopt;
    sizes.extensions += line.size() - digits;
    if (size == 0) break;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    sizes.data += size;
    body.remove_prefix(size + 2);
  }
  if (body.starts_with("\r\n")) return sizes;
  const auto end = body.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  sizes.trailers = end + 2;
  return sizes;
}

struct FinalAnswer {
  int status = 0;
  std::optional<std::string_view> after;  // what followed it, when its length is known
};

// The first answer that is not 1xx.
std::optional<FinalAnswer> firstFinal(std::string_view answer, bool toHead) {
  for (;;) {
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos || answer.size() < 12 || !answer.starts_with("HTTP/1.")) return std::nullopt;
    FinalAnswer final;
    for (char c : answer.substr(9, 3)) {
      if (c < '0' || c > '9') return std::nullopt;
      final.status = final.status * 10 + (c - '0');
    }
    std::string head(answer.substr(0, end + 2));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    answer.remove_prefix(end + 4);
    if (final.status / 100 == 1) continue;
    const auto field = head.find("\r\ncontent-length:");
    if (field != std::string::npos && !toHead) {
      const auto length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
      if (length <= answer.size()) final.after = answer.substr(length);
    }
    return final;
  }
}

// Statuses that refuse a request before any handler sees it.
bool refused(int status) {
  switch (status) {
    case 400:
    case 408:
    case 413:
    case 414:
    case 431:
    case 501:
    case 505: return true;
    default: return false;
  }
}

// What is wrong with the framing of the first request, if anything plainly is.
struct Framing {
  std::string fault;
  bool bodyUnknown = false;  // its body cannot be told from what follows
};

Framing framingFault(std::string_view request, const Head& head) {
  const http::ServerOptions limits;
  std::size_t hosts = 0;
  std::string codings;
  bool multipart = false;
  for (const auto& field : head.fields) {
    if (iequals(field.name, "host")) {
      ++hosts;
    } else if (iequals(field.name, "transfer-encoding")) {
      codings.append(",").append(field.value);
    } else if (iequals(field.name, "content-type")) {
      multipart = iequals(field.value.substr(0, 19), "multipart/form-data");
    }
  }
  // chunked must come last, and only once.
  const auto listed = elements(codings);
  const auto chunked = [](std::string_view coding) { return iequals(coding, "chunked"); };
  if (!listed.empty() && !chunked(listed.back()))
    return {"the last transfer coding \"" + std::string(listed.back()) + "\"", true};
  if (listed.size() > 1 && std::any_of(listed.begin(), listed.end() - 1, chunked))
    return {"the transfer codings \"" + codings.substr(1) + "\"", true};
  if (hosts != 1) return {hosts == 0 ? "no Host" : std::to_string(hosts) + " Host fields"};
  if (listed.empty()) return {};
  const auto sizes = readChunked(request.substr(head.size));
  if (!sizes) return {};
  if (sizes->trailers > limits.maxHeaderBytes) return {std::to_string(sizes->trailers) + " bytes of trailers"};
  if (sizes->extensions + sizes->data > (multipart ? limits.maxMultipartBody : limits.maxUrlEncodedBody))
    return {std::to_string(sizes->extensions) + " bytes of chunk extensions and " + std::to_string(sizes->data) +
            " of data"};
  return {};
}

// A request whose framing is plainly wrong is refused, and nothing of it is read as a
// further request.
void checkFraming(std::string_view request, std::string_view answer) {
  const auto head = firstHead(request);
  if (!head) return;
  const auto framing = framingFault(request, *head);
  if (framing.fault.empty()) return;
  // Empty or cut short: refused early and reset while the client was still sending.
  const auto final = firstFinal(answer, head->method == "HEAD");
  if (!final) return;
  if (!refused(final->status))
    die("a request with " + framing.fault + " was answered " + std::to_string(final->status));
  if (framing.bodyUnknown && final->after && !final->after->empty())
    die("after refusing a request with " + framing.fault + ", the server answered again: its body was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site& site = *new Site;  // never destroyed: its threads serve until the process ends
  const std::string request = expand(std::string_view(reinterpret_cast<const char*>(data), size), site);
  const std::string answer = roundTrip(site.port, request, site.termination);
  awaitServerClose(site);
  // For reproducing a finding: HTTP_REQUEST_FUZZ_ECHO=1 shows what the server said.
  static const bool echo = std::getenv("HTTP_REQUEST_FUZZ_ECHO") != nullptr;
  if (echo) std::fprintf(stderr, "----\n%s\n%s\n", request.c_str(), answer.c_str());
  checkAnswer(answer);
  // HTTP_REQUEST_FUZZ_FRAMING=0 leaves these checks out, to look for other faults while a
  // known framing fault stands.
  static const bool framing = [] {
    const char* value = std::getenv("HTTP_REQUEST_FUZZ_FRAMING");
    return value == nullptr || std::string_view(value) != "0";
  }();
  if (framing) checkFraming(request, answer);
  // The mailbox only grows; keep it small.
  if (::truncate(site.mailboxPath().c_str(), 0) != 0) die("cannot truncate the mailbox");
  return 0;
}

// --- the mutator ----------------------------------------------------------------------

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using Random = std::minstd_rand;

std::string_view pick(std::span<const std::string_view> table, Random& random) {
  return table[random() % table.size()];
}

// Just under, at and past the 16-bit offsets of Beast's fields, and around the 1 MiB head limit.
constexpr std::string_view kLongs[] = {"@LONG:65534@",  "@LONG:65535@",   "@LONG:65536@",  "@LONG:70000@",
                                       "@LONG:131072@", "@LONG:1048000@", "@LONG:1048577@"};
constexpr std::string_view kCodings[] = {"chunked", "gzip", "identity", "xchunked",    "deflate",    "compress",
                                         "x-gzip",  "br",   "CHUNKED",  "chunked;a=b", " chunked\t", ""};
constexpr std::string_view kExtensions[] = {";a=b",
                                            ";a",
                                            ";a=\"b c\"",
                                            " ;a=b",
                                            ";a=b;c=d",
                                            ";a=\"\\\"\"",
                                            ";a=@LONG:70000@",
                                            ";@LONG:70000@",
                                            ";a=@LONG:1048577@"};
constexpr std::string_view kTrailers[] = {"X-T: v",
                                          "Cookie: tarvo=@COOKIE@",
                                          "X-CSRF-Token: @TOKEN@",
                                          "Content-Length: 5",
                                          "Transfer-Encoding: gzip",
                                          "Host: b",
                                          "X-T: @LONG:70000@",
                                          "@LONG:70000@: v",
                                          "Range: bytes=0-0,@LONG:70000@"};

// A request head as its lines without their CRLFs, and whatever follows its blank line.
struct Request {
  std::vector<std::string> lines;
  std::string rest;

  explicit Request(std::string_view text) {
    auto end = text.find("\r\n\r\n");
    if (end != std::string_view::npos) rest = text.substr(end + 4);
    const std::string_view head = text.substr(0, end);
    for (std::size_t at = 0;;) {
      const auto eol = head.find("\r\n", at);
      lines.emplace_back(head.substr(at, eol - at));
      if (eol == std::string_view::npos) break;
      at = eol + 2;
    }
    if (lines.front().empty()) lines.front() = "POST / HTTP/1.1";
  }

  std::string text() const {
    std::string out;
    for (const auto& line : lines) out.append(line).append("\r\n");
    return out.append("\r\n").append(rest);
  }

  void remove(std::string_view name) {
    std::erase_if(lines, [&](const std::string& line) {
      return &line != &lines.front() && line.size() > name.size() && line[name.size()] == ':' &&
             iequals(std::string_view(line).substr(0, name.size()), name);
    });
  }
};

// One field's name or value past 64 KiB (or past the whole head limit).
void growField(Request& request, Random& random) {
  if (request.lines.size() < 2) request.lines.emplace_back("X-A: b");
  auto& line = request.lines[1 + random() % (request.lines.size() - 1)];
  const auto grown = pick(kLongs, random);
  if (random() % 4 == 0) {
    line.insert(0, grown);
  } else {
    line.append(grown);
  }
}

void listCodings(Request& request, Random& random) {
  request.remove("Transfer-Encoding");
  std::string list(pick(kCodings, random));
  for (auto more = random() % 3; more-- > 0;) list.append(", ").append(pick(kCodings, random));
  if (random() % 4 == 0) request.lines.emplace_back("Transfer-Encoding: " + std::string(pick(kCodings, random)));
  request.lines.push_back("Transfer-Encoding: " + list);
}

std::string_view extension(Random& random) {
  if (random() % 2 == 0) return {};
  // Rarely, more than the url-encoded body limit.
  if (random() % 32 == 0) return ";a=@LONG:11000000@";
  return pick(kExtensions, random);
}

// A chunked body with extensions and trailers, sometimes a further request after it.
void chunkBody(Request& request, Random& random) {
  request.remove("Transfer-Encoding");
  request.remove("Content-Length");
  request.lines.emplace_back("Transfer-Encoding: chunked");
  std::string body;
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto chunks = random() % 3; chunks-- > 0;) {
    const auto size = 1 + random() % 15;
    body.append(1, kHex[size]).append(extension(random)).append("\r\n");
    body.append(size, 'x').append("\r\n");
  }
  body.append("0").append(extension(random)).append("\r\n");
  if (random() % 8 == 0) {
    // Many fields each under 64 KiB, more than the head limit together.
    for (int i = 0; i < 20; ++i) body.append("X-T" + std::to_string(i) + ": @LONG:60000@\r\n");
  } else {
    for (auto trailers = random() % 3; trailers-- > 0;) body.append(pick(kTrailers, random)).append("\r\n");
  }
  body.append("\r\n");
  if (random() % 2 == 0) body.append("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  request.rest = std::move(body);
}

void changeHosts(Request& request, Random& random) {
  request.remove("Host");
  if (random() % 2 == 0) return;
  request.lines.emplace_back("Host: a");
  request.lines.emplace_back(random() % 2 == 0 ? "Host: a" : "Host: b");
}

std::string mutateRequest(std::string_view text, Random& random) {
  Request request(text);
  switch (random() % 4) {
    case 0: growField(request, random); break;
    case 1: listCodings(request, random); break;
    case 2: chunkBody(request, random); break;
    default: changeHosts(request, random); break;
  }
  return request.text();
}

}  // namespace

// Mostly libFuzzer's own mutations; one in three knows the shape of a request.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  Random random(seed);
  if (random() % 3 != 0) return LLVMFuzzerMutate(data, size, maxSize);
  const std::string mutated = mutateRequest(std::string_view(reinterpret_cast<const char*>(data), size), random);
  if (mutated.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::copy(mutated.begin(), mutated.end(), data);
  return mutated.size();
}
