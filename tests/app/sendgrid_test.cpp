#include "sendgrid.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "SG.test-key-0123456789";

// An open socket that closes itself.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A loopback socket bound to a free port; listening unless asked not to.
Socket boundSocket(bool listening, int& port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (listening) {
    EXPECT_EQ(::listen(s.fd(), 16), 0);
  }
  return s;
}

struct Recorded {
  std::string requestLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A fake mail API: records each request and answers with a fixed status and body,
// or never answers at all.
class FakeEndpoint {
 public:
  FakeEndpoint(int status, std::string body, bool answer = true)
      : status_(status), body_(std::move(body)), answer_(answer), listener_(boundSocket(true, port_)) {
    thread_ = std::jthread([this] { serve(); });
  }
  ~FakeEndpoint() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes accept()
    thread_.join();
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      Socket client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd() < 0) return;
      handle(std::move(client));
    }
  }

  void handle(Socket client) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(client.fd(), buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Recorded r = parseHead(data.substr(0, headEnd));
    std::size_t length = std::stoul(r.headers["content-length"]);
    r.body = data.substr(headEnd + 4);
    while (r.body.size() < length) {
      ssize_t n = ::read(client.fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      r.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    if (!answer_) {
      silent_.push_back(std::move(client));  // held open, never answered
      return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(status_) +
                           " Whatever\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
    [[maybe_unused]] auto written = ::write(client.fd(), response.data(), response.size());
  }

  static Recorded parseHead(const std::string& head) {
    Recorded r;
    std::size_t pos = head.find("\r\n");
    r.requestLine = head.substr(0, pos);
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next;
    }
    return r;
  }

  int status_;
  std::string body_;
  bool answer_;
  int port_ = 0;
  Socket listener_;
  std::vector<Socket> silent_;
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
  std::jthread thread_;
};

app::SendgridConfig configFor(const FakeEndpoint& fake) {
  return {.apiKey = kKey, .baseUrl = fake.baseUrl(), .userAgent = "tarvo/" TARVO_VERSION, .timeout = 5000ms};
}

mbox::Form form(std::string name, std::string email, std::string subject, std::string message) {
  return {std::move(name), std::move(email), std::move(subject), std::move(message)};
}

TEST(SendgridBody, EncodesFieldsInNameOrder) {
  struct Case {
    std::string destination;
    mbox::Form form;
    std::string body;
  };
  const Case cases[] = {
      {"r@example.org", form("", "f@example.com", "S", "T"),
       "from=f%40example.com&headers=null&html=&replyto=&subject=S&text=T&to%5B%5D=r%40example.org&x-smtpapi=%7B%7D"},
      {"Owner <owner@example.org>", form("Ann Lee", "Visitor <v@example.com>", "Hello there", "a+b=c&d"),
       "from=v%40example.com&fromname=Ann+Lee&headers=null&html=&replyto=&subject=Hello+there&text=a%2Bb%3Dc%26d"
       "&to%5B%5D=owner%40example.org&toname%5B%5D=Owner&x-smtpapi=%7B%7D"},
      // unreadable addresses: no recipient, an empty sender
      {"not an address", form("", "nobody", "", "-_.~\xc3\xa9"),
       "from=&headers=null&html=&replyto=&subject=&text=-_.~%C3%A9&x-smtpapi=%7B%7D"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::sendgridBody(c.destination, c.form), c.body) << c.destination;
}

TEST(Sendgridder, PostsTheMailAndReportsSuccess) {
  struct Case {
    std::string destination;
    mbox::Form form;
    std::string body;
  };
  const std::string armored = "-----BEGIN PGP MESSAGE-----\n\nwcBMA+/x\n=AbCd\n-----END PGP MESSAGE-----\n";
  const Case cases[] = {
      {"r@example.org", form("", "f@example.com", "S", "T"),
       "from=f%40example.com&headers=null&html=&replyto=&subject=S&text=T&to%5B%5D=r%40example.org&x-smtpapi=%7B%7D"},
      {"Owner <owner@example.org>", form("Ann", "v@example.com", "Re: your site", armored),
       "from=v%40example.com&fromname=Ann&headers=null&html=&replyto=&subject=Re%3A+your+site"
       "&text=-----BEGIN+PGP+MESSAGE-----%0A%0AwcBMA%2B%2Fx%0A%3DAbCd%0A-----END+PGP+MESSAGE-----%0A"
       "&to%5B%5D=owner%40example.org&toname%5B%5D=Owner&x-smtpapi=%7B%7D"},
  };
  for (const Case& c : cases) {
    FakeEndpoint fake(200, R"({"message":"error"})");  // any body: the status decides
    auto result = app::sendgridder(c.destination, c.form, configFor(fake));
    EXPECT_TRUE(result.ok) << result.note;
    EXPECT_EQ(result.note, "Sendgrid: Email sent to " + c.destination);

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Recorded& r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /api/mail.send.json HTTP/1.1");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.headers.at("user-agent"), "tarvo/" TARVO_VERSION);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, value] : r.headers) {
      if (name != "authorization") {
        EXPECT_EQ(value.find(kKey), std::string::npos) << name;
      }
    }
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
}

TEST(Sendgridder, OtherStatusCarriesStatusAndBody) {
  FakeEndpoint fake(400, R"({"errors":["Bad Request"]})");
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), configFor(fake));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.note.starts_with("Sendgrid Error:")) << result.note;
  EXPECT_NE(result.note.find("400"), std::string::npos) << result.note;
  EXPECT_NE(result.note.find(R"({"errors":["Bad Request"]})"), std::string::npos) << result.note;
}

TEST(Sendgridder, KeyEchoedByTheAnswerNeverReachesTheNote) {
  FakeEndpoint fake(401, std::string("bad credentials: Bearer ") + kKey);
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), configFor(fake));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.note.find("401"), std::string::npos) << result.note;
  EXPECT_EQ(result.note.find(kKey), std::string::npos) << result.note;
}

TEST(Sendgridder, SilentEndpointFailsOnceTheTimeLimitPasses) {
  FakeEndpoint fake(200, "", /*answer=*/false);
  auto config = configFor(fake);
  config.timeout = 300ms;
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), config);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.note.starts_with("Sendgrid Error:")) << result.note;
  EXPECT_NE(result.note.find("imed out"), std::string::npos) << result.note;
  EXPECT_EQ(result.note.find(kKey), std::string::npos) << result.note;
}

TEST(Sendgridder, UnreachableEndpointFails) {
  int port = 0;
  Socket closed = boundSocket(false, port);  // bound, not listening: connections are refused
  app::SendgridConfig config{.apiKey = kKey, .baseUrl = "http://127.0.0.1:" + std::to_string(port)};
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), config);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.note.starts_with("Sendgrid Error:")) << result.note;
  EXPECT_GT(result.note.size(), std::string_view("Sendgrid Error:").size());
  EXPECT_EQ(result.note.find(kKey), std::string::npos) << result.note;
}

TEST(Sendgridder, ConcurrentCallsShareTheClientSafely) {
  FakeEndpoint fake(200, "{}");
  std::vector<std::jthread> threads;
  std::atomic<int> sent = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        sent += app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), configFor(fake)).ok;
    });
  threads.clear();
  EXPECT_EQ(sent.load(), 40);
  EXPECT_EQ(fake.requests().size(), 40u);
}

}  // namespace
