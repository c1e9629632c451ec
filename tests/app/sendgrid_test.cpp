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

#include "base/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "SG.test-key-0123456789";

using Socket = base::UniqueFd;  // an open socket that closes itself

// A loopback socket bound to a free port; listening unless asked not to.
Socket boundSocket(bool listening, int& port) {
  // Close-on-exec keeps the descriptor out of any program the process may start.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at zero, so the kernel picked one; it is read back into the same structure
  // in network byte order, hence ntohs().
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  if (listening) {
    // serve() takes one connection at a time; a backlog of 16 leaves room for the eight callers of
    // the concurrent test to wait.
    EXPECT_EQ(::listen(s.get(), 16), 0);
  }
  return s;
}

struct Recorded {
  std::string requestLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// How the fake answers: with a Content-Length, with a body that ends where the connection does,
// or never.
enum class Reply { withLength, untilClose, never };

// A fake mail API: records each request and answers with a fixed status and body,
// or never answers at all.
class FakeEndpoint {
 public:
  // The thread starts in the constructor's body, when the members it uses are all initialized.
  FakeEndpoint(int status, std::string body, Reply reply = Reply::withLength)
      : status_(status), body_(std::move(body)), reply_(reply), listener_(boundSocket(true, port_)) {
    thread_ = std::jthread([this] { serve(); });
  }
  // The order matters: serve() blocks in accept4(), so joining before the shutdown would wait
  // forever. The listener itself is closed after the join, as a member.
  ~FakeEndpoint() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
    thread_.join();
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can look at it while the fake goes on serving.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      Socket client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Reached when the destructor shuts the listener down; this is how the thread ends.
      if (client.get() < 0) return;
      handle(std::move(client));
    }
  }

  // Serves one request per connection. The socket is owned here, so returning closes it, unless it
  // was moved to silent_.
  void handle(Socket client) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd;
    // Searches all the data again after each read, so a blank line split between two reads is
    // still found.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      // The client left before the head was complete: nothing is recorded.
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Recorded r = parseHead(data.substr(0, headEnd));
    // The request must carry a Content-Length: a missing one reads as an empty string, on which
    // stoul() throws.
    std::size_t length = std::stoul(r.headers["content-length"]);
    // Skips the four bytes of the blank line. What was read past the head is the start of the
    // body, perhaps all of it.
    r.body = data.substr(headEnd + 4);
    while (r.body.size() < length) {
      ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      // A body that ends early is recorded as far as it came, so the test sees the difference.
      if (n <= 0) break;
      r.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the answer is sent, so a caller that has its answer will find the request
      // in requests(). The lock is released before the socket is written to.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    if (reply_ == Reply::never) {
      // Closing it would end the call at once with a broken connection, and the client's time
      // limit would not be tested.
      silent_.push_back(std::move(client));  // held open, never answered
      return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(status_) + " Whatever\r\n";
    // Without this header the client finds the end of the body when the socket closes on return.
    if (reply_ == Reply::withLength) response += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    response += "Connection: close\r\n\r\n" + body_;
    // The client may stop reading and close: an error then, not a signal.
    [[maybe_unused]] auto written = ::send(client.get(), response.data(), response.size(), MSG_NOSIGNAL);
  }

  // Splits a head that has lost its closing blank line. pos stays on the line break before the
  // current line: with breaks at 10 and 25 the line starts at 12 and has 25 - 10 - 2 = 13
  // characters. The last header has no break after it, so next becomes npos and the loop ends.
  static Recorded parseHead(const std::string& head) {
    Recorded r;
    std::size_t pos = head.find("\r\n");
    r.requestLine = head.substr(0, pos);
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // tolower() is undefined for negative values, which a plain char may have.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Drops the spaces after the colon. A repeated header keeps its last value.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next;
    }
    return r;
  }

  int status_;
  std::string body_;
  Reply reply_;
  // Must stay above listener_: members are initialized in this order, and boundSocket() writes the
  // port while listener_ is built. The other way round, the zero would overwrite it.
  int port_ = 0;
  Socket listener_;
  // Touched by the serving thread alone until it is joined, so it needs no lock.
  std::vector<Socket> silent_;
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
  std::jthread thread_;
};

// Five seconds is ample on the loopback; tests of the time limit or of another key change the
// returned copy.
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
      // without a Name, the display name written into Email
      {"r@example.org", form("", "Visitor \u0412\u0430\u0441\u044f <v@example.com>", "S", "T"),
       "from=v%40example.com&fromname=Visitor+%D0%92%D0%B0%D1%81%D1%8F&headers=null&html=&replyto=&subject=S&text=T"
       "&to%5B%5D=r%40example.org&x-smtpapi=%7B%7D"},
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
  // Armored text holds line breaks, "+", "/" and "=", each of which would change the message if
  // sent unescaped.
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
    // A new fake for each case, so exactly one request is expected below.
    FakeEndpoint fake(200, R"({"message":"error"})");  // any body: the status decides
    auto result = app::sendgridder(c.destination, c.form, configFor(fake));
    EXPECT_TRUE(result.ok) << result.note;
    // The note repeats the destination as given, display name included, not just the address taken
    // from it.
    EXPECT_EQ(result.note, "Sendgrid: Email sent to " + c.destination);

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Recorded& r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /api/mail.send.json HTTP/1.1");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.headers.at("user-agent"), "tarvo/" TARVO_VERSION);
    EXPECT_EQ(r.body, c.body);
    // The key belongs in the authorization header and nowhere else, neither in the other headers
    // nor in the body.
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

TEST(Sendgridder, LongRefusalIsCutForTheNote) {
  // Exactly as long as the part of the body a note may hold, so it passes uncut; one more byte
  // brings the cut.
  const std::string a4096(4096, 'a');
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string body;
    Reply reply;
    std::string logged;  // the note after "status 400, body: "
  };
  // The count is of bytes left out. 4095 letters, a two-byte character and "tail" make 4101: the
  // cut moves back to 4095 and leaves 6. Of the 1048576 bytes in big, 1044480 are left out;
  // without an announced length, only the 65536 - 4096 = 61440 that were read can be counted.
  const Case cases[] = {
      {a4096, Reply::withLength, a4096},
      {a4096 + "b", Reply::withLength, a4096 + "\u2026 [cut: 1 more byte]"},
      {a4096 + "bc", Reply::untilClose, a4096 + "\u2026 [cut: 2 more bytes]"},  // short enough to be read whole
      // never inside a character: a two-byte and a four-byte one across the limit
      {std::string(4095, 'a') + "\xc3\xa9" + "tail", Reply::withLength,
       std::string(4095, 'a') + "\u2026 [cut: 6 more bytes]"},
      {std::string(4093, 'a') + "\xf0\x9f\x98\x80", Reply::withLength,
       std::string(4093, 'a') + "\u2026 [cut: 4 more bytes]"},
      // bytes that are not UTF-8 are cut anywhere
      {std::string(4100, '\x80'), Reply::withLength, std::string(4096, '\x80') + "\u2026 [cut: 4 more bytes]"},
      // stopped after 64 KiB: the announced length counts the rest, or it is unknown
      {big, Reply::withLength,
       std::string(4096, 'x') + "\u2026 [cut: " + std::to_string(big.size() - 4096) + " more bytes]"},
      {big, Reply::untilClose,
       std::string(4096, 'x') + "\u2026 [cut: over " + std::to_string(65536 - 4096) + " more bytes]"},
  };
  for (const Case& c : cases) {
    FakeEndpoint fake(400, c.body, c.reply);
    auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), configFor(fake));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.note, "Sendgrid Error:status 400, body: " + c.logged) << c.body.size();
  }
}

// The key has to be found character by character, since each one may stand plain, percent-encoded
// or JSON-escaped, with hex digits in either case. The whole match is replaced, whatever its
// length in the text.
TEST(RedactKey, CatchesTheKeyAsItIsEncodedOrEscaped) {
  // Holds a slash, a plus, an equals sign and a quote, which the encodings write differently.
  const std::string sg = R"(SG.a/b+c=d"e)";
  struct Case {
    std::string key, text, redacted;
  };
  const Case cases[] = {
      {sg, R"(key SG.a/b+c=d"e!)", "key [redacted]!"},
      {sg, "key=SG.a%2Fb%2Bc%3Dd%22e&x", "key=[redacted]&x"},
      {sg, "key=SG.a%2fb%2bc%3dd%22e", "key=[redacted]"},
      {sg, "%53%47%2E%61%2F%62%2B%63%3D%64%22%65", "[redacted]"},  // every byte encoded
      {sg, R"({"key":"SG.a\/b+c=d\"e"})", R"({"key":"[redacted]"})"},
      {sg, R"({"key":"SG.a\u002fb\u002Bc\u003dd\u0022e"})", R"({"key":"[redacted]"})"},
      {sg, R"(SG.a%2Fb+c=d\"e and SG.a/b+c=d"e)", "[redacted] and [redacted]"},  // forms mixed, twice
      // not the key: cut short, one byte different, a space where the key has "+", a bad escape
      {sg, R"(SG.a/b+c=d")", R"(SG.a/b+c=d")"},
      {sg, R"(SG.a/b+c=d"f)", R"(SG.a/b+c=d"f)"},
      {sg, R"(SG.a/b c=d"e)", R"(SG.a/b c=d"e)"},
      {sg, R"(SG.a%2Gb+c=d\"e)", R"(SG.a%2Gb+c=d\"e)"},
      {"a b", "x a+b a%20b a b y", "x [redacted] [redacted] [redacted] y"},  // a space may be written "+"
      // a backslash and a percent sign, each of them as it is or escaped
      {R"(k\%)", R"(k\\% k%5C%25 k\%25 k\u005c%)", "[redacted] [redacted] [redacted] [redacted]"},
      {"", "any text", "any text"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::redactKey(c.text, c.key), c.redacted) << c.key << " in " << c.text;
}

TEST(RedactKey, CatchesEveryRunOfSixteenBytesOfTheKey) {
  const std::string key = "SG.abcdefghijklmnop.QRSTUVWXYZ0123456789/+=";
  struct Case {
    std::string text, redacted;
  };
  const Case cases[] = {
      {"got " + key.substr(0, 16) + "…", "got [redacted]…"},               // the start, cut
      {"id=" + key.substr(3, 16) + "&x", "id=[redacted]&x"},               // from the middle
      {"…" + key.substr(key.size() - 20), "…[redacted]"},                  // the end
      {"a " + key.substr(5, 15) + " b", "a " + key.substr(5, 15) + " b"},  // 15 bytes are not a run
      {"k=QRSTUVWXYZ0123456789%2F%2B", "k=[redacted]"},                    // encoded, as the key would be
      {key.substr(0, 16) + " " + key.substr(20, 16), "[redacted] [redacted]"},
      {"SG.abcdefghijklXmno", "SG.abcdefghijklXmno"},  // 15 and 3
  };
  for (const Case& c : cases) EXPECT_EQ(app::redactKey(c.text, key), c.redacted) << c.text;
  EXPECT_EQ(app::redactKey("x abcd y", "abcd"), "x [redacted] y") << "a key under 16 bytes is caught whole";
  EXPECT_EQ(app::redactKey("x abc y", "abcd"), "x abc y");
}

TEST(Sendgridder, KeyEchoedByTheAnswerNeverReachesTheNote) {
  FakeEndpoint fake(401, std::string("bad credentials: Bearer ") + kKey);
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), configFor(fake));
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.note.find("401"), std::string::npos) << result.note;
  EXPECT_EQ(result.note.find(kKey), std::string::npos) << result.note;
}

TEST(Sendgridder, KeyEchoedEscapedAndPastTheLoggedPartIsRedactedFirst) {
  // The key JSON-escaped, and once across the point where the note's part of the body ends.
  const std::string key = "SG.abc/def/0123456789";
  const std::string escaped = R"(SG.abc\/def\/0123456789)";
  // The first part takes 35 bytes and the spaces 4050, so the second key starts at 4085 and
  // crosses the limit of 4096. Cutting first would leave its first 11 bytes, which no longer match
  // the key.
  const std::string body = R"({"error":")" + escaped + R"("})" + std::string(4050, ' ') + escaped;
  FakeEndpoint fake(401, body);
  auto config = configFor(fake);
  config.apiKey = key;
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), config);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.note.find(R"({"error":"[redacted]"})"), std::string::npos) << result.note;
  // Looks for the start of the key only, so a cut-off piece would be caught too.
  EXPECT_EQ(result.note.find("SG.abc"), std::string::npos) << result.note;
}

TEST(Sendgridder, SilentEndpointFailsOnceTheTimeLimitPasses) {
  FakeEndpoint fake(200, "", Reply::never);
  auto config = configFor(fake);
  // Shortened from five seconds, as this test has to wait the limit out.
  config.timeout = 300ms;
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), config);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.note.starts_with("Sendgrid Error:")) << result.note;
  // Leaves out the first letter, so either "Timed out" or "timed out" will do.
  EXPECT_NE(result.note.find("imed out"), std::string::npos) << result.note;
  EXPECT_EQ(result.note.find(kKey), std::string::npos) << result.note;
}

TEST(Sendgridder, UnreachableEndpointFails) {
  int port = 0;
  // Has to live until the call is over: while it is bound, no other program can take the port and
  // answer.
  Socket closed = boundSocket(false, port);  // bound, not listening: connections are refused
  app::SendgridConfig config{.apiKey = kKey, .baseUrl = "http://127.0.0.1:" + std::to_string(port)};
  auto result = app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), config);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.note.starts_with("Sendgrid Error:")) << result.note;
  // Some reason must follow the prefix.
  EXPECT_GT(result.note.size(), std::string_view("Sendgrid Error:").size());
  EXPECT_EQ(result.note.find(kKey), std::string::npos) << result.note;
}

TEST(Sendgridder, ConcurrentCallsShareTheClientSafely) {
  FakeEndpoint fake(200, "{}");
  std::vector<std::jthread> threads;
  std::atomic<int> sent = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads with five calls each make 40. ok counts as 0 or 1, so a failed call lowers
      // the sum.
      for (int j = 0; j < 5; ++j)
        sent += app::sendgridder("r@example.org", form("", "f@example.com", "S", "T"), configFor(fake)).ok;
    });
  // Destroying the threads joins them, so both counts below are final.
  threads.clear();
  EXPECT_EQ(sent.load(), 40);
  // Shows that no request was lost or sent twice.
  EXPECT_EQ(fake.requests().size(), 40u);
}

}  // namespace
