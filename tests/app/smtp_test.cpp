#include "smtp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace {

using namespace std::chrono;

// ---- the settings ------------------------------------------------------------

base::Result<std::optional<app::SmtpRelay>> relayFrom(const std::map<std::string, std::string>& env) {
  return app::smtpRelayFromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

struct RelayCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string url;
  bool requireStartTls;
  std::string user;
  std::string password;
};

class RelaySettings : public testing::TestWithParam<RelayCase> {};

TEST_P(RelaySettings, Read) {
  const RelayCase& c = GetParam();
  auto relay = relayFrom(c.env);
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_TRUE(*relay);
  EXPECT_EQ((*relay)->url, c.url);
  EXPECT_EQ((*relay)->requireStartTls, c.requireStartTls);
  EXPECT_EQ((*relay)->user, c.user);
  EXPECT_EQ((*relay)->password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelaySettings,
    testing::Values(
        RelayCase{"submission_port_by_default",
                  {{"TARVO_SMTP", "smtp://relay.example.org"}},
                  "smtp://relay.example.org:587",
                  true,
                  "",
                  ""},
        RelayCase{"smtps_port_by_default",
                  {{"TARVO_SMTP", "smtps://u@relay.example.org"}},
                  "smtps://relay.example.org:465",
                  true,
                  "u",
                  ""},
        RelayCase{"credentials_leave_the_url",
                  {{"TARVO_SMTP", "smtp://me%40example.org:p%40ss@relay.example.org:2525/"}},
                  "smtp://relay.example.org:2525",
                  true,
                  "me@example.org",
                  "p@ss"},
        RelayCase{"password_variable_wins",
                  {{"TARVO_SMTP", "smtp://me:url-pass@relay.example.org"}, {"TARVO_SMTP_PASSWORD", "env-pass"}},
                  "smtp://relay.example.org:587",
                  true,
                  "me",
                  "env-pass"},
        RelayCase{"loopback_v4_takes_starttls_when_offered",
                  {{"TARVO_SMTP", "smtp://127.0.0.2:25"}},
                  "smtp://127.0.0.2:25",
                  false,
                  "",
                  ""},
        RelayCase{"loopback_v6", {{"TARVO_SMTP", "smtp://[::1]:25"}}, "smtp://[::1]:25", false, "", ""},
        RelayCase{"localhost", {{"TARVO_SMTP", "smtp://LocalHost"}}, "smtp://LocalHost:587", false, "", ""},
        RelayCase{"other_v6", {{"TARVO_SMTP", "smtp://[2001:db8::1]"}}, "smtp://[2001:db8::1]:587", true, "", ""}),
    [](const testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

TEST(RelaySettings, UnsetIsNone) {
  auto relay = relayFrom({});
  ASSERT_TRUE(relay);
  EXPECT_FALSE(*relay);
}

TEST(RelaySettings, MalformedValuesNameTheVariableAndHideThePassword) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases{
      {{{"TARVO_SMTP", "http://relay.example.org"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "relay.example.org:587"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "smtp://"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "smtp://relay.example.org:0"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "smtp://relay.example.org:65536"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "smtp://me:s3cr3t@relay.example.org/x"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "smtp://me:s3cr3t@relay.example.org?x"}}, "TARVO_SMTP must be smtp://"},
      {{{"TARVO_SMTP", "smtp://:s3cr3t@relay.example.org"}}, "TARVO_SMTP needs a user"},
      {{{"TARVO_SMTP", "smtp://relay.example.org"}, {"TARVO_SMTP_FROM", "a b"}}, "TARVO_SMTP_FROM must be"},
      {{{"TARVO_SMTP", "smtp://relay.example.org"}, {"TARVO_SMTP_CA", "/no/such.pem"}}, "TARVO_SMTP_CA must be"},
      {{{"TARVO_SMTP_CA", "/etc/ssl/certs/ca-certificates.crt"}},
       "TARVO_SMTP_PASSWORD, TARVO_SMTP_FROM and TARVO_SMTP_CA need TARVO_SMTP"},
  };
  for (const auto& [env, start] : cases) {
    auto relay = relayFrom(env);
    ASSERT_FALSE(relay) << start;
    EXPECT_TRUE(relay.error().message.starts_with(start)) << relay.error().message;
    EXPECT_EQ(relay.error().message.find("s3cr3t"), std::string::npos) << relay.error().message;
  }
}

TEST(RelaySettings, FromIsReadAsAnAddress) {
  auto relay = relayFrom({{"TARVO_SMTP", "smtp://relay.example.org"}, {"TARVO_SMTP_FROM", "Form <form@example.org>"}});
  ASSERT_TRUE(relay && *relay);
  ASSERT_TRUE((*relay)->from);
  EXPECT_EQ((*relay)->from->name, "Form");
  EXPECT_EQ((*relay)->from->address, "form@example.org");
}

// ---- the exchange with a relay ---------------------------------------------------

// A plain relay on a loopback port.
app::SmtpRelay relayAt(int port) {
  app::SmtpRelay relay;
  relay.url = "smtp://127.0.0.1:" + std::to_string(port);
  relay.requireStartTls = false;
  return relay;
}

// ---- ---------------------------------------------------

using Socket = base::UniqueFd;

// A relay on loopback that speaks plain SMTP (no STARTTLS, no AUTH) and answers MAIL, RCPT and
// the end of DATA with scripted replies, recording the commands and the data.
class ScriptedRelay {
 public:
  struct Script {
    std::string mail = "250 2.1.0 Ok";
    std::string rcpt = "250 2.1.5 Ok";
    std::string data = "250 2.0.0 Ok: queued";
  };

  explicit ScriptedRelay(Script script)
      : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this] { serve(); });
  }
  ~ScriptedRelay() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (client_) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }

  app::SmtpRelay relay() const { return relayAt(port_); }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::string data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  void serve() {
    Socket client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    client_ = client.get();
    send("220 relay.test ESMTP\r\n");
    std::string line;
    while (readLine(line)) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO")
        send("250-relay.test\r\n250 8BITMIME\r\n");
      else if (verb == "MAIL")
        send(script_.mail + "\r\n");
      else if (verb == "RCPT")
        send(script_.rcpt + "\r\n");
      else if (verb == "DATA")
        receiveData();
      else if (verb == "QUIT")
        return send("221 2.0.0 Bye\r\n");
      else
        send("250 Ok\r\n");
    }
  }

  void receiveData() {
    send("354 End data with <CR><LF>.<CR><LF>\r\n");
    std::string line;
    std::string data;
    while (readLine(line) && line != ".") data += line + "\r\n";
    {
      std::lock_guard lock(mutex_);
      data_ = std::move(data);
    }
    send(script_.data + "\r\n");
  }

  bool readLine(std::string& line) {
    for (;;) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(client_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send(const std::string& text) {
    [[maybe_unused]] auto n = ::send(client_, text.data(), text.size(), MSG_NOSIGNAL);
  }

  Script script_;
  Socket listener_;
  int port_ = 0;
  int client_ = -1;
  std::string buffer_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string data_;
  std::jthread thread_;
};

delivery::Message message() {
  return {.senderAddress = "visitor@example.org",
          .senderName = "Ann Lee",
          .subject = "Hello",
          .body = "message: hi\n",
          .date = system_clock::now()};
}

TEST(SmtpDelivery, HandsTheMessageToTheRelay) {
  ScriptedRelay relay({});
  auto way = app::SmtpDelivery::make(relay.relay(), "Owner <owner@example.org>");
  ASSERT_TRUE(way);
  const delivery::Result result = way->deliver(message());
  EXPECT_EQ(result.outcome, delivery::Outcome::delivered) << result.reason;
  EXPECT_EQ(result.reason, "SMTP: Email sent to Owner <owner@example.org>");
  const auto commands = relay.commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_TRUE(commands[0].starts_with("EHLO "));
  EXPECT_EQ(commands[1].substr(0, 30), "MAIL FROM:<owner@example.org>");
  EXPECT_EQ(commands[2], "RCPT TO:<owner@example.org>");
  const std::string data = relay.data();
  EXPECT_TRUE(
      data.starts_with("From: Owner <owner@example.org>\r\nReply-To: Ann Lee <visitor@example.org>\r\n"
                       "To: Owner <owner@example.org>\r\nSubject: Hello\r\n"))
      << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\nmessage: hi\r\n")) << data;
  EXPECT_EQ(way->via(), "smtp");
  EXPECT_FALSE(way->stores());
}

TEST(SmtpDelivery, RelayAnswersDecideTheOutcome) {
  struct Case {
    const char* name;
    ScriptedRelay::Script script;
    delivery::Outcome outcome;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"busy", {.rcpt = "451 4.3.0 Try again later"}, delivery::Outcome::failedForNow, "451 4.3.0 Try again later"},
      {"refused", {.data = "554 5.7.1 Spam"}, delivery::Outcome::failedForGood, "554 5.7.1 Spam"},
      {"sender_refused",
       {.mail = "553 5.7.1 Sender not ours"},
       delivery::Outcome::failedForGood,
       "553 5.7.1 Sender not ours"},
      {"full", {.data = "452 4.2.2 Mailbox full"}, delivery::Outcome::failedForNow, "452 4.2.2 Mailbox full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script);
    auto way = app::SmtpDelivery::make(relay.relay(), "owner@example.org");
    ASSERT_TRUE(way);
    const delivery::Result result = way->deliver(message());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_TRUE(result.reason.starts_with("SMTP Error: " + c.reply)) << result.reason;
    EXPECT_EQ(result.reason.find('\n'), std::string::npos);
  }
}

TEST(SmtpDelivery, RelayWithoutStartTlsWhereItIsRequiredFailsForGood) {
  ScriptedRelay relay({});
  app::SmtpRelay settings = relay.relay();
  settings.requireStartTls = true;
  settings.user = "form";
  settings.password = "never-sent-in-clear";
  auto way = app::SmtpDelivery::make(settings, "owner@example.org");
  ASSERT_TRUE(way);
  const delivery::Result result = way->deliver(message());
  EXPECT_EQ(result.outcome, delivery::Outcome::failedForGood);
  EXPECT_TRUE(result.reason.starts_with("SMTP Error: ")) << result.reason;
  for (const std::string& command : relay.commands()) EXPECT_FALSE(command.starts_with("AUTH")) << command;
  EXPECT_EQ(relay.data(), "");
}

TEST(SmtpDelivery, NoRelayListeningFailsForNow) {
  app::SmtpRelay relay;
  {
    ScriptedRelay closed({});
    relay = closed.relay();
  }
  auto way = app::SmtpDelivery::make(relay, "owner@example.org");
  ASSERT_TRUE(way);
  const delivery::Result result = way->deliver(message());
  EXPECT_EQ(result.outcome, delivery::Outcome::failedForNow);
  EXPECT_TRUE(result.reason.starts_with("SMTP Error: ")) << result.reason;
}

TEST(SmtpDelivery, DestinationMustBeAnAddress) { EXPECT_FALSE(app::SmtpDelivery::make(relayAt(25), "not an address")); }

}  // namespace
