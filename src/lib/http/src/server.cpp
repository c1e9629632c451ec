#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list.hpp>

#include "answer.hpp"
#include "base/cpus.hpp"
#include "base/logger.hpp"
#include "base/quote.hpp"
#include "listen_address.hpp"
#include "request_parser.hpp"
#include "target.hpp"
#include "worker_pool.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The connections of one I/O thread that wait on their client, touched only
// on that thread: kept-alive ones waiting for their next request, oldest
// first, and those reading a request's head or body. A connection is in at
// most one of the two.
using WaitHook = bi::list_base_hook<bi::link_mode<bi::auto_unlink>>;
class Session;
using WaitList = bi::list<Session, bi::base_hook<WaitHook>, bi::constant_time_size<false>>;
struct Waiting {
  WaitList idle;
  WaitList reading;
};
// Every connection of an I/O thread, for the end of serving; touched only on that thread.
using AllHook = bi::list_base_hook<bi::tag<struct AllTag>, bi::link_mode<bi::auto_unlink>>;
using SessionList = bi::list<Session, bi::base_hook<AllHook>, bi::constant_time_size<false>>;

// How many waiting connections are closed, all threads together, each time
// descriptors run out: enough for a burst of visitors, not the whole crowd.
constexpr std::size_t kShedAtOnce = 32;

// Too short a wait to judge a connection's rate by.
constexpr auto kShortestWait = std::chrono::milliseconds(1);
// A new connection whose first bytes have not been read yet is not judged before
// this: a visitor's request is usually there, waiting for the first read.
constexpr auto kFirstReadGrace = std::chrono::milliseconds(250);

}  // namespace

// One io_context per I/O thread, each with its own poller: connections are
// dealt out in turn, so no lock is shared between threads on the I/O path.
struct Engine::Impl {
  explicit Impl(EngineOptions options);
  ~Impl();

  std::size_t nextIndex() { return next.fetch_add(1, std::memory_order_relaxed) % contexts.size(); }
  void shedConnections();
  WorkerPool& pool(Lane lane);
  bool drain(std::chrono::nanoseconds timeout);
  void sessionEnded();

  // Declared before the contexts: sessions unlink themselves when the contexts go.
  std::vector<std::unique_ptr<Waiting>> waitLists;
  std::vector<std::unique_ptr<SessionList>> sessions;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // The listening sockets' own thread: new connections are taken however busy
  // the I/O threads are. Declared after the contexts, so it goes first: its
  // pending accepts hold sockets of the other contexts.
  std::unique_ptr<asio::io_context> accepting;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> open{0};   // sessions alive, of every server
  std::atomic<bool> draining{false};  // serving has ended: no connection is kept alive
  std::mutex drainMutex;
  std::condition_variable drained;  // the last session ended while draining
  // Threads start only when jobs come, so an idle server holds none.
  std::unique_ptr<WorkerPool> compute;
  std::unique_ptr<WorkerPool> waiting;
  std::unique_ptr<WorkerPool> blocking;
  std::vector<std::thread> threads;
};

namespace {

std::size_t cores() { return base::usableCpus(); }

std::size_t ioThreadCount(const EngineOptions& options) { return options.ioThreads != 0 ? options.ioThreads : cores(); }

// Handlers may block on outside calls, so there are many more workers than cores.
std::size_t workerThreadCount(const EngineOptions& options) {
  return options.workerThreads != 0 ? options.workerThreads : std::max<std::size_t>(16, 4 * cores());
}

// Rendering keeps every core busy under a flood; its threads yield to the I/O
// threads. Its queue is bounded far above what a few thousand connections ask
// at once: each connection waits its turn, since a 503 answered at once only
// makes a flooding client ask again at once.
constexpr int kComputeNiceness = 10;
constexpr std::size_t kComputeQueuePerThread = 4096;

WorkerPoolOptions computePoolOptions(const EngineOptions& options) {
  const std::size_t threads = options.computeThreads != 0 ? options.computeThreads : cores();
  return {.maxThreads = threads,
          .maxQueued = options.computeQueue != 0 ? options.computeQueue : kComputeQueuePerThread * threads,
          .niceness = kComputeNiceness};
}

std::string systemErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool outOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// A handler that throws is a fault of that request, never of the process:
// each I/O thread logs it and runs on.
void runLoggingFaults(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      base::logLine(std::string("http: fault in a connection: ") + e.what());
    } catch (...) {
      base::logLine("http: fault in a connection");
    }
  }
}

RequestLimits limitsOf(const ServerOptions& options) {
  return {options.maxHeaderBytes, options.maxUrlEncodedBody, options.maxMultipartBody};
}

// What a connection needs from its server; connections keep it alive after
// the server itself is gone.
struct Service {
  Engine::Impl& engine;
  Handler handler;
  ServerOptions options;
};

}  // namespace

struct Server::Impl {
  Impl(Engine::Impl& e, std::shared_ptr<Listener::Impl> l, Handler h, ServerOptions o)
      : listener(std::move(l)), service(std::make_shared<const Service>(Service{e, std::move(h), std::move(o)})) {}

  void serve(tcp::socket socket, std::size_t context);

  std::shared_ptr<Listener::Impl> listener;
  std::shared_ptr<const Service> service;
  std::once_flag started;
  std::once_flag stopped;
};

// One accept loop per listening socket. Each connection goes to the most
// recently started server that has not been stopped; with none left the loop
// pauses until a server starts again.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(asio::strand<asio::io_context::executor_type> strand, tcp::acceptor acceptor, Engine::Impl& engine)
      : strand_(strand), acceptor_(std::move(acceptor)), backoffTimer_(strand), engine_(engine) {}

  std::string localAddress() const {
    error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? std::string() : formatEndpoint(endpoint);
  }

  void attach(const std::shared_ptr<Server::Impl>& server) {
    std::lock_guard lock(mutex_);
    servers_.push_back(server);
    if (!accepting_) {
      accepting_ = true;
      asio::post(strand_, [self = shared_from_this()] { self->acceptNext(); });
    }
  }

  void detach(const Server::Impl* server) {
    std::lock_guard lock(mutex_);
    std::erase_if(servers_, [server](const auto& weak) {
      auto locked = weak.lock();
      return !locked || locked.get() == server;
    });
    if (servers_.empty()) {
      asio::post(strand_, [self = shared_from_this()] {
        error_code ignored;
        self->acceptor_.cancel(ignored);
        self->backoffTimer_.cancel();
      });
    }
  }

 private:
  void acceptNext() {
    const auto context = engine_.nextIndex();
    acceptor_.async_accept(*engine_.contexts[context],
                           [self = shared_from_this(), context](error_code ec, tcp::socket socket) {
                             self->onAccept(ec, std::move(socket), context);
                           });
  }

  void onAccept(error_code ec, tcp::socket socket, std::size_t context) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      if (auto server = newestServer()) server->serve(std::move(socket), context);
    } else if (ec != asio::error::operation_aborted) {
      // Out of descriptors or memory, or a connection that died in the queue:
      // wait a little and go on, as the platform's servers do. Connections
      // that only wait for a next request, then the slowest to send one, make
      // room for new visitors.
      // Shed connections give their descriptors back at once, so the first retry comes soon.
      const bool full = outOfDescriptors(ec);
      if (full) engine_.shedConnections();
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(full ? 1 : 10)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      backoffTimer_.expires_after(backoff_);
      backoffTimer_.async_wait([self = shared_from_this()](error_code) { self->continueAccepting(); });
      return;
    }
    continueAccepting();
  }

  void continueAccepting() {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(servers_, [](const auto& weak) { return weak.expired(); });
      if (servers_.empty()) {
        accepting_ = false;
        return;
      }
    }
    acceptNext();
  }

  std::shared_ptr<Server::Impl> newestServer() {
    std::lock_guard lock(mutex_);
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it)
      if (auto server = it->lock()) return server;
    return nullptr;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoffTimer_;
  Engine::Impl& engine_;
  std::chrono::milliseconds backoff_{0};

  std::mutex mutex_;
  std::vector<std::weak_ptr<Server::Impl>> servers_;  // in start order
  bool accepting_ = false;
};

std::string Listener::localAddress() const { return impl_->localAddress(); }

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr Refusal kTimedOut{408, "408 Request Timeout"};
constexpr Refusal kFault{500, "500 Internal Server Error"};

// One connection: requests are read one at a time, so pipelined requests are
// answered in order; a handler that may block runs on the worker pool. One
// timer watches whatever the connection waits for: a request, its head, its
// body, the client taking an answer, or the end of a lingering close.
class Session : public std::enable_shared_from_this<Session>, public WaitHook, public AllHook {
 public:
  Session(std::shared_ptr<const Service> service, tcp::socket socket, Waiting& waiting, SessionList& all)
      : service_(std::move(service)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        waiting_(waiting),
        all_(all) {
    service_->engine.open.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() { service_->engine.sessionEnded(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On the connection's own I/O thread.
  void run() {
    all_.push_back(*this);
    if (draining()) return close();
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (ec) return close();
    remoteAddr_ = formatEndpoint(remote);
    // Small answers go out at once, as on the reference platform.
    socket_.set_option(tcp::no_delay(true), ec);
    // A new connection has the header timeout to send its head.
    startRequest(Phase::Head, Clock::now());
    parse();
  }

  // Closes a connection that waits for its next request, to free its descriptor.
  void closeIdle() {
    if (phase_ == Phase::Idle) close();
  }

  // The bytes a second this request has come at so far: how slow a reader it is;
  // infinite while a new connection has had no chance to be read.
  double progress(Clock::time_point now) const {
    const auto waited = now - headStarted_;
    if (requestBytes_ == 0 && waited < kFirstReadGrace) return std::numeric_limits<double>::infinity();
    return static_cast<double>(requestBytes_) /
           std::chrono::duration<double>(std::max<Clock::duration>(waited, kShortestWait)).count();
  }

  // Closes a connection still waiting on a head or body, to free its descriptor.
  void closeReading() {
    if (phase_ == Phase::Head || phase_ == Phase::Body) close();
  }

  // Serving ends: a connection that has sent nothing of a request is closed now; one in the
  // middle of a request is closed once it is answered.
  void endServing() {
    if (phase_ == Phase::Idle || (phase_ == Phase::Head && !requestBegun_)) close();
  }

 private:
  enum class Phase { Idle, Head, Body, Handling, Writing, Lingering, Closed };

  const ServerOptions& options() const { return service_->options; }
  bool draining() const { return service_->engine.draining.load(std::memory_order_relaxed); }
  bool reading() const { return phase_ == Phase::Idle || phase_ == Phase::Head || phase_ == Phase::Body; }

  // The read buffer holds at most a head and one read more: what a request
  // may make the connection hold at once is bounded.
  std::size_t bufferLimit() const { return options().maxHeaderBytes + 65536; }

  void startRequest(Phase phase, Clock::time_point headStarted) {
    parser_.emplace(limitsOf(options()));
    phase_ = phase;
    headStarted_ = headStarted;
    headDeadlineSet_ = false;
    headerSeen_ = false;
    requestBytes_ = buffer_.size();
    requestBegun_ = requestBytes_ > 0;
    unlink();
    (phase == Phase::Idle ? waiting_.idle : waiting_.reading).push_back(*this);
  }

  // The body's deadline: the longest pause from now, and, once the body timeout
  // has passed since the body began, the moment its average rate falls below
  // the least allowed.
  void startBody(Clock::time_point now) {
    phase_ = Phase::Body;
    bodyStarted_ = now;
    bodyBytes_ = buffer_.size();
    setBodyDeadline(now);
  }

  void setBodyDeadline(Clock::time_point now) {
    const auto pause = options().bodyTimeout;
    auto deadline = now + pause;
    if (const std::uint64_t rate = options().bodyMinRate; rate != 0) {
      // A body is at most a few times its limit of bytes: no overflow in nanoseconds.
      const std::chrono::nanoseconds earned(bodyBytes_ * std::uint64_t{1'000'000'000} / rate);
      deadline = std::min(deadline, bodyStarted_ + std::max<std::chrono::nanoseconds>(pause, earned));
    }
    setDeadline(deadline);
  }

  void unlink() {
    if (WaitHook::is_linked()) WaitHook::unlink();
  }

  // Feeds the buffered bytes to the parser; answers, refuses or reads more.
  void parse() {
    try {
      parseBuffered();
    } catch (const std::exception& e) {
      fault(e.what());
    }
  }

  void parseBuffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return refuse(parser_->refusal(ec));
      if (parser_->is_header_done() && !headerSeen_) {
        headerSeen_ = true;
        parser_->eager(true);
        if (!parser_->is_done()) {
          startBody(Clock::now());
          if (parser_->expectsContinue()) return sendContinue();
        }
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) return dispatch();
    if (buffer_.size() >= bufferLimit()) {
      auto data = buffer_.data();
      return refuse(parser_->overflowRefusal(std::string_view(static_cast<const char*>(data.data()), data.size())));
    }
    readMore();
  }

  void readMore() {
    if (phase_ == Phase::Head && !headDeadlineSet_) {
      headDeadlineSet_ = true;
      setDeadline(headStarted_ + options().headerTimeout);
    }
    const auto room = std::min(beast::read_size(buffer_, 65536), bufferLimit() - buffer_.size());
    socket_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, std::size_t n) {
    if (!reading()) return;  // timed out or closed meanwhile
    // The end of the input, a reset, or a request cut off: nothing to answer.
    if (ec) return close();
    buffer_.commit(n);
    requestBegun_ = true;
    requestBytes_ += n;
    if (phase_ == Phase::Idle) {
      unlink();
      waiting_.reading.push_back(*this);
      // Counted from the head's first byte; set only if the head needs another read.
      phase_ = Phase::Head;
      headStarted_ = Clock::now();
    } else if (phase_ == Phase::Body) {
      bodyBytes_ += n;
      setBodyDeadline(Clock::now());
    }
    parse();
  }

  void sendContinue() {
    phase_ = Phase::Writing;
    setDeadline(Clock::now() + options().sendTimeout);
    asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      // The client may have waited for this before sending its body.
      self->startBody(Clock::now());
      self->parse();
    });
  }

  void dispatch() {
    Request request = std::move(parser_->request());
    request.remoteAddr = remoteAddr_;
    exchange_ =
        Exchange{.version = request.version, .head = request.method == "HEAD", .keepAlive = parser_->keep_alive()};
    if (!fillTarget(request)) return refuse(Refusal{400, "400 Bad Request"});

    unlink();
    phase_ = Phase::Handling;
    deadline_ = Clock::time_point::max();
    const Lane lane = options().lane ? options().lane(request) : Lane::blocking;
    if (lane == Lane::io) return respond(handle(request));
    const bool queued =
        service_->engine.pool(lane).post([self = shared_from_this(), request = std::move(request)]() mutable {
          auto response = self->handle(request);
          // Back to the connection's thread, which owns its state.
          asio::post(self->socket_.get_executor(),
                     [self, response = std::move(response)]() mutable { self->respond(std::move(response)); });
        });
    if (!queued) respond(busy());
  }

  // A full compute queue: the client may come back in a moment.
  static Response busy() {
    Response response;
    response.status = 503;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("Retry-After", "1");
    response.body = "503 Service Unavailable\n";
    return response;
  }

  Response handle(Request& request) {
    Response response;
    try {
      service_->handler(request, response);
      return response;
    } catch (const std::exception& e) {
      base::logLine("http: handler failed for " + request.method + " " + base::quote(request.path) + ": " + e.what());
    } catch (...) {
      base::logLine("http: handler failed for " + request.method + " " + base::quote(request.path));
    }
    Response failed;
    failed.status = kFault.status;
    failed.set("Content-Type", "text/plain; charset=utf-8");
    failed.set("Connection", "close");
    failed.body = kFault.text;
    return failed;
  }

  void respond(Response response) {
    if (draining()) exchange_.keepAlive = false;
    try {
      write(finishAnswer(std::move(response), exchange_));
    } catch (const std::exception& e) {
      fault(e.what());
    }
  }

  // Answers a request that cannot be served, then closes.
  void refuse(Refusal refusal) {
    unlink();
    error_code ignored;
    socket_.cancel(ignored);  // a read may be pending when a timeout refuses
    write(refusalAnswer(refusal.status, refusal.text));
  }

  void fault(std::string_view what) {
    base::logLine("http: fault in a connection: " + std::string(what));
    refuse(kFault);
  }

  // A write's completion condition that moves the send deadline on with each write the client takes.
  auto progressing() {
    return [this](const error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      deadline_ = Clock::now() + options().sendTimeout;
      return 65536;
    };
  }

  // The header goes out in one buffer, the body in a second. Each write the
  // client takes moves the send deadline on.
  void write(Answer answer) {
    phase_ = Phase::Writing;
    answer_ = std::move(answer);
    setDeadline(Clock::now() + options().sendTimeout);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_.header), asio::buffer(answer_.body)};
    // Corked, the header of a file leaves in one segment with its first bytes.
    if (answer_.file) setCork(true);
    asio::async_write(socket_, buffers, progressing(), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      if (self->answer_.file) return self->sendPiece(0);
      self->next();
    });
  }

  void next() {
    const bool keepAlive = answer_.keepAlive && !draining();
    // An idle connection keeps no copy of its last answer.
    answer_ = Answer();
    if (!keepAlive) return lingeringClose();
    if (buffer_.size() > 0) {
      // A pipelined request is already here.
      startRequest(Phase::Head, Clock::now());
      return parse();
    }
    if (buffer_.capacity() > 16384) buffer_.shrink_to_fit();
    startRequest(Phase::Idle, {});
    setDeadline(Clock::now() + options().idleTimeout);
    readMore();
  }

  // A large file goes out with sendfile(2) after the header: the kernel copies
  // it from the page cache to the socket without passing through user memory.
  // Pieces of a file go out in turn, each after its text.
  void sendPiece(std::size_t index) {
    const auto& file = *answer_.file;
    if (file.pieces.empty()) {
      if (index == 0) return sendFile(0, 0, file.size);
    } else if (index < file.pieces.size()) {
      const auto& piece = file.pieces[index];
      if (piece.text.empty()) return sendFile(index, piece.offset, piece.offset + piece.length);
      return asio::async_write(socket_, asio::buffer(piece.text), progressing(),
                               [self = shared_from_this(), index](error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 const auto& piece = self->answer_.file->pieces[index];
                                 self->sendFile(index, piece.offset, piece.offset + piece.length);
                               });
    }
    setCork(false);
    next();
  }

  void sendFile(std::size_t index, std::uint64_t from, std::uint64_t to) {
    auto offset = static_cast<off_t>(from);
    error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return close();
    while (static_cast<std::uint64_t>(offset) < to) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(to - offset, 1 << 20));
      ssize_t n = ::sendfile(socket_.native_handle(), answer_.file->fd.get(), &offset, chunk);
      if (n > 0) {
        deadline_ = Clock::now() + options().sendTimeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return socket_.async_wait(tcp::socket::wait_write,
                                  [self = shared_from_this(), index, offset, to](error_code ec) {
                                    if (ec || self->phase_ != Phase::Writing) return self->close();
                                    self->sendFile(index, static_cast<std::uint64_t>(offset), to);
                                  });
      }
      // A reset connection (EPIPE, ECONNRESET), or a file that shrank below the length already promised.
      return close();
    }
    sendPiece(index + 1);
  }

  void setCork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Stops sending, then reads and drops whatever the client still sends for a
  // moment, so the answer is not lost to a reset caused by unread input.
  void lingeringClose() {
    phase_ = Phase::Lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(Clock::now() + std::chrono::seconds(1));
    drainBuffer_ = std::make_unique<std::array<char, 4096>>();
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(*drainBuffer_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ != Phase::Lingering) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  // Every connection ends here, on its own thread: the last reference may go on a worker.
  void close() {
    phase_ = Phase::Closed;
    unlink();
    if (AllHook::is_linked()) AllHook::unlink();
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

  // The deadline of what the connection waits for now. The timer is moved only
  // when the deadline comes sooner; a later one is found when it fires.
  void setDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!timerArmed_ || deadline < timer_.expiry()) arm(deadline);
  }

  void arm(Clock::time_point when) {
    timerArmed_ = true;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), generation = ++timerGeneration_](error_code) {
      if (generation != self->timerGeneration_) return;  // moved since
      self->timerArmed_ = false;
      self->onTimer();
    });
  }

  void onTimer() {
    if (phase_ == Phase::Closed || phase_ == Phase::Handling) return;
    if (Clock::now() < deadline_) return arm(deadline_);
    switch (phase_) {
      case Phase::Head:
        // A connection that sent nothing of a request is just closed.
        if (!requestBegun_) return close();
        return refuse(kTimedOut);
      case Phase::Body: return refuse(kTimedOut);
      default: return close();
    }
  }

  std::shared_ptr<const Service> service_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Waiting& waiting_;
  SessionList& all_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remoteAddr_;
  Exchange exchange_;
  Answer answer_;
  std::unique_ptr<std::array<char, 4096>> drainBuffer_;
  Clock::time_point deadline_{};
  Clock::time_point headStarted_{};  // this request's first byte, or its first read
  Clock::time_point bodyStarted_{};
  std::uint64_t requestBytes_ = 0;  // read for this request so far
  std::uint64_t bodyBytes_ = 0;     // read since the body began
  std::uint64_t timerGeneration_ = 0;
  Phase phase_ = Phase::Head;
  bool headerSeen_ = false;       // the parser's header was looked at
  bool headDeadlineSet_ = false;  // the header timeout of this request is armed
  bool requestBegun_ = false;     // a byte of this request has arrived
  bool timerArmed_ = false;
};

}  // namespace

Engine::Impl::Impl(EngineOptions options)
    : accepting(std::make_unique<asio::io_context>(1)),
      compute(std::make_unique<WorkerPool>(computePoolOptions(options))),
      waiting(std::make_unique<WorkerPool>(workerThreadCount(options))),
      blocking(std::make_unique<WorkerPool>(workerThreadCount(options))) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto count = ioThreadCount(options);
  for (std::size_t i = 0; i < count; ++i) {
    waitLists.push_back(std::make_unique<Waiting>());
    sessions.push_back(std::make_unique<SessionList>());
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.emplace_back(contexts.back()->get_executor());
  }
  work.emplace_back(accepting->get_executor());
  threads.reserve(count + 1);
  for (auto& context : contexts) threads.emplace_back([&io = *context] { runLoggingFaults(io); });
  threads.emplace_back([&io = *accepting] { runLoggingFaults(io); });
}

Engine::Impl::~Impl() {
  work.clear();
  accepting->stop();
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
  // Handlers still running may start writes; those wait, unrun, in their context.
  compute.reset();
  waiting.reset();
  blocking.reset();
  accepting.reset();
  contexts.clear();
}

WorkerPool& Engine::Impl::pool(Lane lane) {
  switch (lane) {
    case Lane::compute: return *compute;
    case Lane::wait: return *waiting;
    default: return *blocking;
  }
}

namespace {

// Closes up to count of the connections reading a request, the slowest first.
void shedSlowest(WaitList& reading, std::size_t count) {
  if (count == 0 || reading.empty()) return;
  const auto now = Clock::now();
  std::vector<std::pair<double, Session*>> ranked;
  for (auto& session : reading) {
    if (const double progress = session.progress(now); progress != std::numeric_limits<double>::infinity())
      ranked.emplace_back(progress, &session);
  }
  count = std::min(count, ranked.size());
  if (count == 0) return;
  std::ranges::nth_element(ranked, ranked.begin() + static_cast<std::ptrdiff_t>(count - 1),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) ranked[i].second->closeReading();
}

}  // namespace

void Engine::Impl::shedConnections() {
  const std::size_t perThread = std::max<std::size_t>(1, kShedAtOnce / contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    asio::post(*contexts[i], [&lists = *waitLists[i], perThread] {
      std::size_t shed = 0;
      for (; shed < perThread && !lists.idle.empty(); ++shed) {
        auto& oldest = lists.idle.front();
        lists.idle.pop_front();
        oldest.closeIdle();
      }
      shedSlowest(lists.reading, perThread - shed);
    });
  }
}

void Engine::Impl::sessionEnded() {
  if (open.fetch_sub(1, std::memory_order_acq_rel) != 1 || !draining.load()) return;
  // Taken so the drainer cannot miss the wake between its test and its wait.
  const std::lock_guard lock(drainMutex);
  drained.notify_all();
}

bool Engine::Impl::drain(std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  draining.store(true);
  for (std::size_t i = 0; i < contexts.size(); ++i)
    asio::post(*contexts[i], [&list = *sessions[i]] {
      // Closing unlinks: step on before the session leaves the list.
      for (auto it = list.begin(); it != list.end();) (it++)->endServing();
    });
  std::unique_lock lock(drainMutex);
  return drained.wait_until(lock, deadline, [this] { return open.load() == 0; });
}

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {}
Engine::~Engine() = default;

std::size_t Engine::openConnections() const { return impl_->open.load(std::memory_order_relaxed); }

bool Engine::drain(std::chrono::nanoseconds timeout) { return impl_->drain(timeout); }

base::Result<std::shared_ptr<Listener>> Engine::listen(std::string_view address) {
  auto resolved = resolveListenAddress(address);
  if (!resolved) return std::unexpected(resolved.error());
  auto strand = asio::make_strand(*impl_->accepting);
  tcp::acceptor acceptor(strand);
  auto failed = [&](std::string_view op, const error_code& ec) {
    return base::fail("listen tcp " + resolved->text + ": " + std::string(op) + ": " + systemErrorText(ec));
  };
  error_code ec;
  acceptor.open(resolved->endpoint.protocol(), ec);
  if (ec) return failed("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (resolved->dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(resolved->endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  return std::make_shared<Listener>(std::make_shared<Listener::Impl>(strand, std::move(acceptor), *impl_));
}

// On the accepting thread: the connection starts on its own I/O thread.
void Server::Impl::serve(tcp::socket socket, std::size_t context) {
  // The session starts on its own thread, which alone touches its state and its thread's lists.
  auto session = std::make_shared<Session>(service, std::move(socket), *service->engine.waitLists[context],
                                           *service->engine.sessions[context]);
  asio::post(*service->engine.contexts[context], [session = std::move(session)] { session->run(); });
}

Server::Server(Engine& engine, const std::shared_ptr<Listener>& listener, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(engine.impl(), listener->impl_, std::move(handler), std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
  std::call_once(impl_->started, [this] { impl_->listener->attach(impl_); });
}

void Server::stop() {
  std::call_once(impl_->stopped, [this] { impl_->listener->detach(impl_.get()); });
}

}  // namespace http
