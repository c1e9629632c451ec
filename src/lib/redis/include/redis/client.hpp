#pragma once
// A connection to one Redis server through hiredis's asynchronous API, driven by an
// Asio loop on a thread of its own. Commands come from any thread; replies return
// through callbacks or a bounded wait. When the server goes away or stops answering,
// pending commands fail, new ones fail at once, and the client reconnects with a
// growing pause until the server answers again.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "redis/address.hpp"

namespace redis {

struct Reply {
  enum class Kind { Nil, Integer, Text, Array };
  Kind kind = Kind::Nil;
  long long integer = 0;
  std::string text;  // bulk strings and status replies
  std::vector<Reply> elements;

  bool nil() const { return kind == Kind::Nil; }
};

// One command and its arguments, as binary-safe strings.
using Command = std::vector<std::string>;
// An error reply from the server, or a failure to get any reply, is an error.
using Callback = std::move_only_function<void(base::Result<Reply>)>;

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{1000};
  // A command unanswered this long drops the connection: a server that hangs counts as gone.
  std::chrono::milliseconds replyTimeout{1000};
  // The pause before the first reconnection; it doubles after each failed one, up to the last.
  std::chrono::milliseconds retryFirst{100};
  std::chrono::milliseconds retryLast{5000};
  // Called on the client's thread when the server starts answering (up, empty reason)
  // and when it stops (the reason). The first call says how the first connection went.
  std::function<void(bool up, const std::string& reason)> onState;
};

class Client {
 public:
  // Starts the thread and the first connection; never blocks on the server.
  // Writing to a connection the server closed must not end the process, so SIGPIPE
  // is ignored from here on.
  explicit Client(Address address, ClientOptions options = {});
  ~Client();  // fails what is pending, closes, joins
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the command; done runs on the client's thread (so it must not wait on the client).
  void send(Command command, Callback done);
  // Sends the command and waits at most timeout for its reply. Never call it from a callback.
  base::Result<Reply> call(Command command, std::chrono::milliseconds timeout);
  // Sends the commands together (one round trip) and waits for all their replies; the
  // first error, if any.
  base::Result<std::vector<Reply>> callAll(std::vector<Command> commands, std::chrono::milliseconds timeout);

  // Whether the connection is ready (connected, authenticated, database selected).
  bool up() const;
  // Waits until up or timeout; whether up.
  bool awaitUp(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
