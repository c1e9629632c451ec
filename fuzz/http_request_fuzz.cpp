// libFuzzer entry point: raw bytes sent as one or more HTTP/1.1 requests over a local TCP
// connection to the real server, with the CSRF layer in front of the real route table,
// in a temporary working directory. The server must answer with well-formed status lines,
// never fail a handler (500), and always end the connection once the client has finished.
//
// So that the fuzzer can get past the CSRF check, the URL key and the CAPTCHA, these
// placeholders in the input are replaced before it is sent:
//   @COOKIE@   a valid value of the CSRF cookie "tarvo"
//   @TOKEN@    a masked token that matches it
//   @KEY@      the current URL key
//   @CAPTCHA@  the identifier of a new CAPTCHA, @DIGITS@ its solution

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "base/unique_fd.hpp"
#include "csrf/csrf.hpp"
#include "directories.hpp"
#include "http/server.hpp"
#include "mbox/save.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "url_key.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "http_request_fuzz: %s\n", what.c_str());
  std::abort();
}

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
    // The home page writes a line to standard output for every visit; libFuzzer reports on
    // standard error.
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

    app::settings.customExtension = "{ext:pdf|txt}";
    app::settings.antiCSRFkey = std::string(86, 'k') + "==";
    app::DirectoryOptions options{.systemDir = (directory / "none/").string()};
    const std::string staticDir = absolute(app::staticFinder(directory.string(), options));
    app::templateDir = absolute(app::templateFinder(options));
    app::rotateURLKey();
    mailbox = ::open((directory / "tarvo.mbox").c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (mailbox < 0) die("cannot open the mailbox");
    mbox::setDestination(app::settings.destinationEmail);
    mbox::setMail(std::make_shared<mbox::LineWriter>(mailbox, "tarvo.mbox"));

    std::filesystem::current_path(original);

    const csrf::Options csrfOptions{.key = app::settings.antiCSRFkey};
    secrets = csrfSecrets(csrfOptions);

    engine = std::make_unique<http::Engine>(http::EngineOptions{.ioThreads = 2, .workerThreads = 4});
    auto opened = engine->listen("127.0.0.1:0");
    if (!opened) die(opened.error().message);
    listener = *opened;
    const std::string address = listener->localAddress();
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto routes = std::make_shared<router::Router>(app::route(directory.string(), staticDir));
    server = std::make_unique<http::Server>(
        *engine, listener,
        csrf::protect(csrfOptions, [routes](http::Request& q, http::Response& s) { (*routes)(q, s); }));
    server->start();
  }

  std::filesystem::path directory;
  int mailbox = -1;
  Secrets secrets;
  std::unique_ptr<http::Engine> engine;
  std::shared_ptr<http::Listener> listener;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;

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

std::string expand(std::string_view input, Site& site) {
  std::string text(input);
  if (text.find('@') == std::string::npos) return text;
  replaceAll(text, "@COOKIE@", site.secrets.cookie);
  replaceAll(text, "@TOKEN@", site.secrets.token);
  replaceAll(text, "@KEY@", app::tarvo.urlKey());
  if (text.find("@CAPTCHA@") != std::string::npos) {
    const std::string id = app::captchaStore().create(4);
    std::string solution;
    for (unsigned char d : app::captchaStore().digits(id).value_or(captcha::Digits{})) solution += char('0' + d);
    replaceAll(text, "@CAPTCHA@", id);
    replaceAll(text, "@DIGITS@", solution);
  }
  return text;
}

// Sends request and half-closes; returns everything the server sent until it closed.
std::string roundTrip(std::uint16_t port, std::string_view request) {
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
    pollfd watch{.fd = socket.get(), .events = static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), .revents = 0};
    int ready = ::poll(&watch, 1, 20000);
    if (ready == 0) die("the server neither answered nor closed within 20 s");
    if (ready < 0) continue;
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

// The answer begins with a status line of HTTP/1.x, and no answer is a handler failure.
void checkAnswer(std::string_view answer) {
  if (answer.empty()) return;  // a request cut short is closed without an answer
  if (!answer.starts_with("HTTP/1.")) die("the answer does not begin with a status line");
  for (std::string_view failed : {"HTTP/1.1 500 ", "HTTP/1.0 500 "}) {
    if (auto at = answer.find(failed); at != std::string_view::npos)
      die("a handler failed: " + std::string(answer.substr(at, answer.find("\r\n", at) - at)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Site& site = *new Site;  // never destroyed: its threads serve until the process ends
  const std::string request = expand(std::string_view(reinterpret_cast<const char*>(data), size), site);
  const std::string answer = roundTrip(site.port, request);
  // For reproducing a finding: HTTP_REQUEST_FUZZ_ECHO=1 shows what the server said.
  static const bool echo = std::getenv("HTTP_REQUEST_FUZZ_ECHO") != nullptr;
  if (echo) std::fprintf(stderr, "----\n%s\n%s\n", request.c_str(), answer.c_str());
  checkAnswer(answer);
  // The mailbox only grows; keep it small.
  if (::ftruncate(site.mailbox, 0) != 0) die("cannot truncate the mailbox");
  return 0;
}
