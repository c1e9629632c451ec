#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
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
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/cpus.hpp"
#include "http/media_type.hpp"
#include "http/sniff.hpp"
#include "http_date.hpp"
#include "listen_address.hpp"
#include "target.hpp"
#include "worker_pool.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One io_context per I/O thread, each with its own poller: connections are
// dealt out in turn, so no lock is shared between threads on the I/O path.
struct Engine::Impl {
  explicit Impl(EngineOptions options);
  ~Impl();

  asio::io_context& nextContext() { return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::size_t> next{0};
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::thread> threads;
};

namespace {

std::size_t cores() { return base::usableCpus(); }

std::size_t ioThreadCount(const EngineOptions& options) { return options.ioThreads != 0 ? options.ioThreads : cores(); }

// Handlers may block on outside calls, so there are many more workers than cores.
std::size_t workerThreadCount(const EngineOptions& options) {
  return options.workerThreads != 0 ? options.workerThreads : std::max<std::size_t>(16, 4 * cores());
}

std::string systemErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The Date header for now, made once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = formatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

bool bodyAllowed(unsigned status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// A header value may not break the header block: CR and LF become spaces.
void neutraliseLineBreaks(bhttp::fields& headers) {
  auto bad = [](const bhttp::fields::value_type& field) {
    auto v = field.value();
    return v.find('\r') != beast::string_view::npos || v.find('\n') != beast::string_view::npos;
  };
  if (std::none_of(headers.begin(), headers.end(), bad)) return;
  bhttp::fields clean;
  for (const auto& field : headers) {
    std::string value(field.value());
    std::replace(value.begin(), value.end(), '\r', ' ');
    std::replace(value.begin(), value.end(), '\n', ' ');
    clean.insert(field.name_string(), value);
  }
  headers = std::move(clean);
}

std::uint64_t maxBodyLimit(const ServerOptions& options) {
  return std::max(options.maxUrlEncodedBody, options.maxMultipartBody);
}

std::uint64_t bodyLimitFor(const ServerOptions& options, beast::string_view contentType) {
  auto media = parseMediaType(std::string_view(contentType.data(), contentType.size()));
  if (media && media->type == "multipart/form-data") return options.maxMultipartBody;
  return options.maxUrlEncodedBody;
}

class TcpListener;

}  // namespace

namespace {

// What a connection needs from its server; connections keep it alive after
// the server itself is gone.
struct Service {
  Engine::Impl& engine;
  Handler handler;
  ServerOptions options;
};

}  // namespace

struct Server::Impl {
  Impl(Engine::Impl& e, std::shared_ptr<TcpListener> l, Handler h, ServerOptions o)
      : listener(std::move(l)), service(std::make_shared<const Service>(Service{e, std::move(h), std::move(o)})) {}

  void serve(tcp::socket socket);

  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<const Service> service;
  std::once_flag started;
  std::once_flag stopped;
};

namespace {

// One accept loop per listening socket. Each connection goes to the most
// recently started server that has not been stopped; with none left the loop
// pauses until a server starts again.
class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::strand<asio::io_context::executor_type> strand, tcp::acceptor acceptor, Engine::Impl& engine)
      : strand_(strand), acceptor_(std::move(acceptor)), backoffTimer_(strand), engine_(engine) {}

  std::string localAddress() const override {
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
    acceptor_.async_accept(engine_.nextContext(), [self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->onAccept(ec, std::move(socket));
    });
  }

  void onAccept(error_code ec, tcp::socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      if (auto server = newestServer()) server->serve(std::move(socket));
    } else if (ec != asio::error::operation_aborted) {
      // Out of descriptors or memory, or a connection that died in the queue:
      // wait a little and go on, as the platform's servers do.
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(10)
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

// A response's file, closed when the last write that needs it is done.
struct OpenFile {
  explicit OpenFile(FileBody body) : fd(body.fd), size(body.size) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd); }
  int fd;
  std::uint64_t size;
};

using StringResponse = bhttp::response<bhttp::string_body>;
using EmptyResponse = bhttp::response<bhttp::empty_body>;

// The header's bytes as beast's serializer writes them: the status line, each
// field as it is stored, and the blank line.
void formatHeader(const bhttp::response_header<>& header, std::string& out) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + header.version() / 10);
  out += '.';
  out += static_cast<char>('0' + header.version() % 10);
  out += ' ';
  std::array<char, 16> code{};
  auto [end, ec] = std::to_chars(code.data(), code.data() + code.size(), header.result_int());
  out.append(code.data(), end);
  out += ' ';
  auto reason = header.reason();
  if (reason.empty()) reason = bhttp::obsolete_reason(header.result());
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : header) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
}

asio::const_buffer bodyOf(const StringResponse& message) { return asio::buffer(message.body()); }
asio::const_buffer bodyOf(const EmptyResponse&) { return {}; }

// One connection: requests are read one at a time, so pipelined requests are
// answered in order; a handler that may block runs on the worker pool.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const Service> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), lingerTimer_(socket_.get_executor()) {}

  void run() {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    if (ec) return;
    remoteAddr_ = formatEndpoint(remote);
    // Small answers go out at once, as on the reference platform.
    socket_.set_option(tcp::no_delay(true), ec);
    readHeader();
  }

 private:
  const ServerOptions& options() const { return server_->options; }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options().maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(maxBodyLimit(options()));
    version_ = 11;
    head_ = false;
    keepAlive_ = false;
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  static bool isQuietEnd(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec.category() == boost::system::system_category();
  }

  void onHeader(error_code ec) {
    if (ec == bhttp::error::header_limit) return fail(431, "431 Request Header Fields Too Large");
    if (ec && isQuietEnd(ec)) return close();
    // Conflicting framing (Content-Length with Transfer-Encoding, chunked twice) is malformed too.
    if (ec) return fail(400, "400 Bad Request");

    auto& message = parser_->get();
    version_ = message.version();
    if (version_ / 10 != 1) return fail(505, "505 HTTP Version Not Supported");

    auto limit = bodyLimitFor(options(), message[bhttp::field::content_type]);
    if (auto length = parser_->content_length(); length && *length > limit)
      return fail(413, "413 Request Entity Too Large");
    parser_->body_limit(limit);

    auto expect = message[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      if (version_ >= 11 && !parser_->is_done()) return sendContinue();
    } else if (!expect.empty()) {
      return fail(417, "417 Expectation Failed");
    }
    readBody();
  }

  void sendContinue() {
    write(std::make_shared<EmptyResponse>(bhttp::status::continue_, 11), [](Session& self) { self.readBody(); });
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->fail(413, "413 Request Entity Too Large");
      if (ec && isQuietEnd(ec)) return self->close();
      if (ec) return self->fail(400, "400 Bad Request");
      self->dispatch();
    });
  }

  void dispatch() {
    auto message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    request.remoteAddr = remoteAddr_;
    keepAlive_ = message.keep_alive();
    head_ = request.method == "HEAD";
    request.body = std::move(message.body());
    request.headers = std::move(static_cast<bhttp::fields&>(message.base()));
    if (!fillTarget(request)) return fail(400, "400 Bad Request");

    if (options().mayBlock && !options().mayBlock(request)) return handle(std::move(request));
    server_->engine.workers->post(
        [self = shared_from_this(), request = std::move(request)]() mutable { self->handle(std::move(request)); });
  }

  void handle(Request request) {
    Response response;
    bool crashed = false;
    try {
      server_->handler(request, response);
    } catch (...) {
      crashed = true;
    }
    if (crashed) {
      response = Response();
      response.status = 500;
      response.set("Content-Type", "text/plain; charset=utf-8");
      response.body = "500 Internal Server Error";
      keepAlive_ = false;
    }
    // The connection is idle until this answer is written, so a worker may
    // start the write itself; the completion runs on the connection's thread.
    respond(std::move(response));
  }

  // Answers a request that could not be read, then closes.
  void fail(unsigned status, std::string_view text) {
    keepAlive_ = false;
    head_ = false;
    Response response;
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = std::string(text);
    respond(std::move(response));
  }

  template <class Message>
  void prepareHeader(Message& out, Response& response) {
    static_cast<bhttp::fields&>(out) = std::move(response.headers);
    out.result(response.status);
    auto text = statusText(response.status);
    out.reason(text.empty() ? "status code " + std::to_string(response.status) : std::string(text));
    out.version(version_);
    if (out.find(bhttp::field::date) == out.end()) out.set(bhttp::field::date, httpDate());
    auto connection = out[bhttp::field::connection];
    if (beast::iequals(connection, "close")) keepAlive_ = false;
    neutraliseLineBreaks(out);
    out.keep_alive(keepAlive_);
  }

  static std::string sniffFile(int fd) {
    std::array<char, 512> buffer{};
    auto n = ::pread(fd, buffer.data(), buffer.size(), 0);
    return std::string(detectContentType(std::string_view(buffer.data(), n > 0 ? std::size_t(n) : 0)));
  }

  void respond(Response response) {
    const bool allowed = bodyAllowed(response.status);
    const bool hasType = response.headers.find(bhttp::field::content_type) != response.headers.end();
    std::uint64_t size = response.file ? response.file->size : response.body.size();
    if (allowed && !hasType && size > 0) {
      response.set("Content-Type", response.file ? sniffFile(response.file->fd) : detectContentType(response.body));
    }

    if (!allowed || head_) {
      auto out = std::make_shared<EmptyResponse>();
      const bool hasLength = response.headers.find(bhttp::field::content_length) != response.headers.end();
      prepareHeader(*out, response);
      if (allowed && !hasLength) out->content_length(size);
      return write(out);
    }
    if (response.file && response.file->size > kSmallFile) return sendFile(std::move(response));
    if (response.file && !readSmallFile(response)) return fail(500, "500 Internal Server Error");
    auto out = std::make_shared<StringResponse>();
    out->body() = std::move(response.body);
    prepareHeader(*out, response);
    out->prepare_payload();
    write(out);
  }

  // The header goes out in one buffer, the body in a second: beast's serializer
  // walks a buffer per field of the header and cost more than the page's bytes.
  template <class Message, class Then>
  void write(std::shared_ptr<Message> out, Then then) {
    formatHeader(out->base(), headerText_);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(headerText_), bodyOf(*out)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), out, then = std::move(then)](error_code ec, std::size_t) mutable {
                        // An idle connection keeps no copy of its last header.
                        std::string().swap(self->headerText_);
                        if (ec) return self->close();
                        then(*self);
                      });
  }

  template <class Message>
  void write(std::shared_ptr<Message> out) {
    write(std::move(out), [](Session& self) { self.next(); });
  }

  void next() {
    if (!keepAlive_) return lingeringClose();
    readHeader();
  }

  // A small file costs fewer system calls read into the answer than sent by
  // sendfile(2) after the header.
  static constexpr std::uint64_t kSmallFile = std::uint64_t{64} * 1024;

  static bool readSmallFile(Response& response) {
    OpenFile file(*std::exchange(response.file, std::nullopt));
    response.body.resize(file.size);
    std::size_t done = 0;
    while (done < file.size) {
      ssize_t n = ::pread(file.fd, response.body.data() + done, file.size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // A whole file goes out with sendfile(2) after the header: the kernel copies
  // it from the page cache to the socket without passing through user memory.
  void sendFile(Response response) {
    auto file = std::make_shared<OpenFile>(*std::exchange(response.file, std::nullopt));
    auto out = std::make_shared<EmptyResponse>();
    prepareHeader(*out, response);
    out->content_length(file->size);
    // Corked, the header leaves in one segment with the file's first bytes
    // instead of in a small one of its own.
    setCork(true);
    write(std::move(out), [file](Session& self) { self.sendBody(file, 0); });
  }

  void sendBody(const std::shared_ptr<OpenFile>& file, off_t offset) {
    error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return close();
    while (static_cast<std::uint64_t>(offset) < file->size) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(file->size - offset, 1 << 20));
      ssize_t n = ::sendfile(socket_.native_handle(), file->fd, &offset, chunk);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), file, offset](error_code ec) {
          if (ec) return self->close();
          self->sendBody(file, offset);
        });
      }
      // An error, or a file that shrank below the length already promised.
      return close();
    }
    setCork(false);
    next();
  }

  void setCork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Stops sending, then reads and drops whatever the client still sends for a
  // moment, so the answer is not lost to a reset caused by unread input.
  void lingeringClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingerTimer_.expires_after(std::chrono::seconds(1));
    lingerTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->lingerTimer_.cancel();
        return self->close();
      }
      self->drain();
    });
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  std::shared_ptr<const Service> server_;
  tcp::socket socket_;
  asio::steady_timer lingerTimer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remoteAddr_;
  std::array<char, 4096> drainBuffer_{};
  std::string headerText_;  // the header being written
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
};

}  // namespace

Engine::Impl::Impl(EngineOptions options) : workers(std::make_unique<WorkerPool>(workerThreadCount(options))) {
  const auto count = ioThreadCount(options);
  for (std::size_t i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.emplace_back(contexts.back()->get_executor());
  }
  threads.reserve(count);
  for (auto& context : contexts) threads.emplace_back([&io = *context] { io.run(); });
}

Engine::Impl::~Impl() {
  work.clear();
  for (auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
  // Handlers still running may start writes; those wait, unrun, in their context.
  workers.reset();
  // The first context holds the listening sockets, whose pending accepts hold
  // sockets of the other contexts, so it goes first.
  while (!contexts.empty()) contexts.erase(contexts.begin());
}

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {}
Engine::~Engine() = default;

base::Result<std::shared_ptr<Listener>> Engine::listen(std::string_view address) {
  auto resolved = resolveListenAddress(address);
  if (!resolved) return std::unexpected(resolved.error());
  auto strand = asio::make_strand(*impl_->contexts.front());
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
  return std::make_shared<TcpListener>(strand, std::move(acceptor), *impl_);
}

void Server::Impl::serve(tcp::socket socket) { std::make_shared<Session>(service, std::move(socket))->run(); }

Server::Server(Engine& engine, std::shared_ptr<Listener> listener, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(engine.impl(), std::static_pointer_cast<TcpListener>(std::move(listener)),
                                   std::move(handler), std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
  std::call_once(impl_->started, [this] { impl_->listener->attach(impl_); });
}

void Server::stop() {
  std::call_once(impl_->stopped, [this] { impl_->listener->detach(impl_.get()); });
}

}  // namespace http
