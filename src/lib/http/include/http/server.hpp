#pragma once
// The HTTP/1.1 server on Boost.Beast: I/O threads, an accepting thread, bounded
// pools of handler workers, listening sockets, and stoppable servers that accept from a shared
// listening socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace http {

struct EngineOptions {
  std::size_t ioThreads = 0;       // 0: one per CPU the process may use
  std::size_t workerThreads = 0;   // for each waiting lane; 0: a default suited to blocking handlers
  std::size_t computeThreads = 0;  // 0: one per CPU the process may use
  std::size_t computeQueue = 0;    // compute requests waiting at most; 0: 4,096 per compute thread
};

// Where a request's handler runs. Each pool has threads of its own, so the
// requests of one lane never wait behind those of another.
enum class Lane {
  io,        // cheap and never blocks: on the connection's I/O thread, which saves two thread hand-offs
  compute,   // much CPU (rendering media): a pool at a lower scheduling priority than the I/O threads,
             // whose queue is bounded (then 503), so a flood of such requests leaves other visitors fast
  wait,      // brief waits on another service (a shared store)
  blocking,  // long waits (outside calls, disk syncs)
};

struct ServerOptions {
  std::size_t maxHeaderBytes = 1 << 20;  // the request head, and a chunked body's trailers with it
  std::size_t maxUrlEncodedBody = 10 << 20;
  std::size_t maxMultipartBody = 32 << 20;
  // The whole head, from its first byte: then 408, or a close when nothing came.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(60);
  // The longest pause between two reads of a body: then 408.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  // The bytes a second a body must average from its start, judged once bodyTimeout
  // has passed since then: then 408. Zero: no such bound.
  std::uint64_t bodyMinRate = 1024;
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(75);
  // The longest pause while the client takes none of an answer's bytes.
  std::chrono::nanoseconds sendTimeout = std::chrono::seconds(60);
  // Where each request runs. Unset: every request goes to the blocking lane.
  std::function<Lane(const Request&)> lane;
};

class Listener;

// The threads that run I/O and handlers, for the life of the process. Making
// one ignores SIGPIPE for the process: a write to a reset connection is an
// error of that connection, never the end of the process.
class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens a TCP listening socket on "host:port" ("[::1]:8080", ":8080").
  // Error texts name the operation, the address and the reason, as
  // "listen tcp 0.0.0.0:8080: bind: address already in use".
  base::Result<std::shared_ptr<Listener>> listen(std::string_view address);

  // The connections open now, on all listeners.
  std::size_t openConnections() const;

  // The end of serving, once every server has stopped accepting: connections waiting for a
  // request are closed, and those in the middle of one are served to its end (a body still
  // arriving is read and answered) and then closed. Waits until none is left or timeout has
  // passed; whether none is left. Connections accepted later are closed at once.
  bool drain(std::chrono::nanoseconds timeout);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A listening socket, shared by the servers that accept from it in turn.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::string localAddress() const;  // "127.0.0.1:8080"
  std::string network() const { return "tcp"; }

 private:
  friend class Server;
  std::shared_ptr<Impl> impl_;
};

// Accepts connections from a listener and serves them with one handler.
// stop() ends accepting; connections already open are served to their end.
// When descriptors run out, kept-alive connections waiting for a request are
// closed, oldest first, so that new ones can be accepted; then connections
// still waiting on a head or body, those that have made the least progress first.
class Server {
 public:
  Server(Engine& engine, const std::shared_ptr<Listener>& listener, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
