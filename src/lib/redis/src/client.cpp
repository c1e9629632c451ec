#include "redis/client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Copies the reply, nested arrays included, because hiredis frees its own once the callback
// returns. Text is copied by length, so zero bytes survive.
Reply toReply(const redisReply& r) {
  Reply reply;
  switch (r.type) {
    case REDIS_REPLY_INTEGER:
      reply.kind = Reply::Kind::Integer;
      reply.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      reply.kind = Reply::Kind::Text;
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      reply.kind = Reply::Kind::Array;
      for (std::size_t i = 0; i < r.elements; ++i) reply.elements.push_back(toReply(*r.element[i]));
      break;
    // Nil comes here, as does any type not listed above, such as an error inside an array.
    default: break;
  }
  return reply;
}

// The most a reply may hold: more is a protocol error that drops the connection, so that a
// server that answers garbage cannot make this process hold gigabytes. Our replies are small.
constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxReplyElements = 1024;

// What the reply being read has taken so far. hiredis reads on the client's one thread, and
// its object hooks get no context of ours, so the count is that thread's.
struct ReplyBudget {
  std::size_t elements = 0;
  std::size_t bytes = 0;
  const char* refused = nullptr;  // why the last reply was refused, until the caller takes it
};
thread_local ReplyBudget budget;

// Counts an object of the reply against its budget: the elements of every array in it, nested
// or not, and the bytes of its strings. A new reply starts with the outermost object.
bool withinBudget(const redisReadTask* task, std::size_t elements, std::size_t bytes) {
  if (task->parent == nullptr) budget.elements = budget.bytes = 0;
  budget.elements += elements;
  budget.bytes += bytes;
  if (budget.elements > kMaxReplyElements)
    budget.refused = "protocol error: a reply of more than 1024 elements";
  else if (budget.bytes > kMaxReplyBytes)
    budget.refused = "protocol error: a reply of more than 1 MiB";
  else
    return true;
  return false;
}

// hiredis's own functions, the same for every reader: kept by the first connection, read on
// every client's thread.
std::atomic<const redisReplyObjectFunctions*> originalHooksSeen{nullptr};
const redisReplyObjectFunctions* originalHooks() { return originalHooksSeen.load(std::memory_order_acquire); }

// hiredis's own hooks, with the budget checked first: a refusal (a null object) makes the
// reader fail, and the connection with it.
redisReplyObjectFunctions budgetHooks{
    .createString = [](const redisReadTask* task, char* text, size_t length) -> void* {
      return withinBudget(task, 0, length) ? originalHooks()->createString(task, text, length) : nullptr;
    },
    .createArray = [](const redisReadTask* task, int elements) -> void* {
      return withinBudget(task, static_cast<std::size_t>(std::max(elements, 0)), 0)
                 ? originalHooks()->createArray(task, elements)
                 : nullptr;
    },
    .createInteger = [](const redisReadTask* task, long long value) -> void* {
      return withinBudget(task, 0, 0) ? originalHooks()->createInteger(task, value) : nullptr;
    },
    .createNil = [](const redisReadTask* task) -> void* {
      return withinBudget(task, 0, 0) ? originalHooks()->createNil(task) : nullptr;
    },
    .freeObject = [](void* reply) { originalHooks()->freeObject(reply); },
};

void limitReplies(redisAsyncContext* c) {
  const redisReplyObjectFunctions* none = nullptr;
  originalHooksSeen.compare_exchange_strong(none, c->c.reader->fn, std::memory_order_acq_rel);
  c->c.reader->fn = &budgetHooks;
}

// Bytes the reader holds of a reply it has not finished: a bulk string it is still reading.
std::size_t unparsed(const redisAsyncContext* c) { return c->c.reader->len - c->c.reader->pos; }

// hiredis's event hooks on one connection's socket: hiredis says when it wants to
// read or write, and a wait on the descriptor calls it back when it may. The socket
// belongs to hiredis, which closes it; the descriptor only lends it to Asio.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, redisAsyncContext* c, std::function<void(const std::string&)> gone,
        std::function<void(const std::string&)> refuse)
      : socket(io, c->c.fd), context(c), onGone(std::move(gone)), onRefused(std::move(refuse)) {}

  // hiredis gets a plain pointer to this object, so the shared pointer in Client::Impl must keep
  // it alive until the cleanup hook has run.
  void attach() {
    context->ev.data = this;
    context->ev.addRead = [](void* w) { static_cast<Watch*>(w)->want(true, true); };
    context->ev.delRead = [](void* w) { static_cast<Watch*>(w)->want(true, false); };
    context->ev.addWrite = [](void* w) { static_cast<Watch*>(w)->want(false, true); };
    context->ev.delWrite = [](void* w) { static_cast<Watch*>(w)->want(false, false); };
    context->ev.cleanup = [](void* w) { static_cast<Watch*>(w)->cleanup(); };
  }

  // Turning interest off only clears the flag. A wait already started goes on, and its handler
  // finds the flag cleared and does nothing.
  void want(bool read, bool on) {
    (read ? wantRead : wantWrite) = on;
    if (on) arm(read);
  }

  void arm(bool read) {
    bool& armed = read ? reading : writing;
    if (armed || !context || !(read ? wantRead : wantWrite)) return;
    armed = true;
    socket.async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this(), read](const boost::system::error_code& error) {
                        (read ? self->reading : self->writing) = false;
                        if (error || !self->context || !(read ? self->wantRead : self->wantWrite)) return;
                        if (read)
                          redisAsyncHandleRead(self->context);
                        else
                          redisAsyncHandleWrite(self->context);
                        // A bulk string is buffered whole before hiredis makes it an object.
                        if (read && self->context && unparsed(self->context) > kMaxReplyBytes)
                          return self->onRefused("protocol error: a reply of more than 1 MiB");
                        self->arm(read);
                      });
  }

  // hiredis is freeing the context (and will close the socket).
  void cleanup() {
    // Copied before the pointer is cleared, as the context and its error text are about to be
    // freed.
    const std::string reason = context->err != 0 ? context->errstr : "";
    context = nullptr;
    wantRead = wantWrite = false;
    boost::system::error_code ignored;
    // cancel ends the open waits, and release then gives up the descriptor unclosed. Otherwise
    // both Asio and hiredis would close it, and the second close could hit a number already in use
    // again.
    socket.cancel(ignored);
    (void)socket.release();
    onGone(reason);
  }

  asio::posix::stream_descriptor socket;
  redisAsyncContext* context;
  std::function<void(const std::string&)> onGone;
  std::function<void(const std::string&)> onRefused;
  bool wantRead = false;
  bool wantWrite = false;
  bool reading = false;
  bool writing = false;
};

}  // namespace

struct Client::Impl {
  Impl(Address a, ClientOptions o) : address(std::move(a)), options(std::move(o)), retry(options.retryFirst) {}

  // ---- on the client's thread ------------------------------------------------

  void connect() {
    lastError.clear();
    redisAsyncContext* c = address.local() ? redisAsyncConnectUnix(address.socketPath.c_str())
                                           : redisAsyncConnect(address.host.c_str(), address.port);
    if (c == nullptr || c->err != 0) {
      const std::string reason = c != nullptr ? c->errstr : "cannot allocate a connection";
      if (c != nullptr) redisAsyncFree(c);
      return lost(reason);
    }
    context = c;
    startedAt = Clock::now();
    watch = std::make_shared<Watch>(
        io, c, [this](const std::string& reason) { lost(reason); },
        [this](const std::string& reason) { drop(reason); });
    watch->attach();
    limitReplies(c);
    c->data = this;
    redisAsyncSetConnectCallback(c, [](const redisAsyncContext* ac, int status) {
      if (status != REDIS_OK) static_cast<Impl*>(ac->data)->lastError = ac->errstr;
    });
    handshake();
    watchdog();
  }

  // AUTH and SELECT before anything else; PING's answer says the connection is ready.
  void handshake() {
    auto step = [this](const std::string& what) {
      return [this, what](base::Result<Reply> reply) {
        if (!reply) drop(what + ": " + reply.error().message);
      };
    };
    // The commands go out without waiting for each other's answers. When AUTH fails, its error is
    // recorded first and a later failure of PING does not replace it.
    if (!address.password.empty()) issue({"AUTH", address.password}, step("AUTH"));
    if (address.db != 0) issue({"SELECT", std::to_string(address.db)}, step("SELECT"));
    issue({"PING"}, [this](base::Result<Reply> reply) {
      if (reply) return becomeUp();
      drop("PING: " + reply.error().message);
    });
  }

  void becomeUp() {
    // Reset only after PING succeeds, so a server that accepts connections but refuses the
    // password still meets growing pauses.
    retry = options.retryFirst;
    {
      // awaitUp tests the flag under this mutex; changing it without the lock could let the
      // notification slip between that test and the wait.
      std::lock_guard lock(stateMutex);
      isUp = true;
    }
    stateChanged.notify_all();
    report(true, "");
  }

  // A reply refused for its size fails the reader with hiredis's "Out of memory": say why instead.
  void takeRefusal() {
    if (budget.refused == nullptr) return;
    if (lastError.empty()) lastError = budget.refused;
    budget.refused = nullptr;
  }

  // Frees the connection outside hiredis's own callbacks; the cleanup hook follows.
  void drop(std::string reason) {
    if (lastError.empty()) lastError = std::move(reason);
    // Posted because drop is called from reply callbacks, where hiredis is still using the
    // context. If the connection has gone by the time this runs, the pointers differ and nothing
    // is freed twice.
    asio::post(io, [this, c = context] {
      if (context == c && c != nullptr) redisAsyncFree(c);
    });
  }

  // The connection is gone, or never came: fail fast until the next one is up.
  void lost(const std::string& reason) {
    takeRefusal();
    if (lastError.empty()) lastError = reason.empty() ? "connection closed" : reason;
    context = nullptr;
    sent.clear();
    {
      std::lock_guard lock(stateMutex);
      isUp = false;
      downReason = lastError;
    }
    if (stopping) return;
    report(false, lastError);
    reconnectTimer.expires_after(retry);
    retry = std::min(retry * 2, options.retryLast);
    reconnectTimer.async_wait([this](const boost::system::error_code& error) {
      if (!error && !stopping) connect();
    });
  }

  void report(bool up, const std::string& reason) {
    // reported starts empty, so the first outcome is passed on even when it is a failure; further
    // failed attempts in a row are not.
    if (reported && *reported == up) return;
    reported = up;
    if (options.onState) options.onState(up, reason);
  }

  // Drops a connection whose connect or oldest command has waited too long.
  void watchdog() {
    // A quarter of the shorter timeout, 250 ms by default, so a silent connection is noticed up to
    // about that much late. The floor of 10 ms keeps tiny timeouts from spinning the loop.
    const auto period =
        std::max(std::chrono::milliseconds(10), std::min(options.connectTimeout, options.replyTimeout) / 4);
    watchdogTimer.expires_after(period);
    watchdogTimer.async_wait([this, c = context](const boost::system::error_code& error) {
      // Each connection starts its own chain of checks, which ends here once that connection is no
      // longer the current one.
      if (error || stopping || context != c) return;
      const auto now = Clock::now();
      const bool connected = (c->c.flags & REDIS_CONNECTED) != 0;
      if (!connected && now - startedAt > options.connectTimeout)
        return drop("connect: no answer within " + std::to_string(options.connectTimeout.count()) + "ms");
      if (!sent.empty() && now - sent.front() > options.replyTimeout)
        return drop("no reply within " + std::to_string(options.replyTimeout.count()) + "ms");
      watchdog();
    });
  }

  // Travels through hiredis as a bare pointer. issue gives up ownership once hiredis has accepted
  // the command, and onReply takes it back, so it is freed on every path.
  struct Pending {
    Impl* impl;
    Callback done;
  };

  void issue(const Command& command, Callback done) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : command) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto pending = std::make_unique<Pending>(Pending{this, std::move(done)});
    // hiredis copies the arguments into its output buffer, so argv and lengths need not outlive
    // the call. If it refuses the command, onReply will not run for it and the callback is failed
    // here.
    if (context == nullptr || redisAsyncCommandArgv(context, onReply, pending.get(), static_cast<int>(argv.size()),
                                                    argv.data(), lengths.data()) != REDIS_OK)
      return pending->done(base::fail("redis: not connected: " + lastError));
    (void)pending.release();
    sent.push_back(Clock::now());
  }

  static void onReply(redisAsyncContext* /*context*/, void* r, void* data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Impl& impl = *pending->impl;
    if (!impl.sent.empty()) impl.sent.pop_front();
    const auto* reply = static_cast<const redisReply*>(r);
    if (reply == nullptr) {
      impl.takeRefusal();
      const std::string reason = impl.lastError.empty() && impl.context != nullptr && impl.context->err != 0
                                     ? std::string(impl.context->errstr)
                                     : impl.lastError;
      return pending->done(base::fail("redis: " + (reason.empty() ? std::string("connection closed") : reason)));
    }
    if (reply->type == REDIS_REPLY_ERROR)
      return pending->done(base::fail("redis: " + std::string(reply->str, reply->len)));
    pending->done(toReply(*reply));
  }

  using Batch = std::vector<std::pair<Command, Callback>>;

  // Queues the commands in one turn of the loop, so hiredis writes them together.
  void submit(Batch batch) {
    // While the connection is down, the callbacks are called right here, before submit returns.
    if (!up()) {
      const std::string why = reason();
      for (auto& [command, done] : batch) done(base::fail("redis: not connected: " + why));
      return;
    }
    asio::post(io, [this, batch = std::move(batch)]() mutable {
      // Checked again because the connection may have gone between the test above and this turn of
      // the loop. A command then fails rather than waiting for the next connection.
      const bool ready = !stopping && context != nullptr && (context->c.flags & REDIS_CONNECTED) != 0;
      for (auto& [command, done] : batch) {
        if (ready)
          issue(command, std::move(done));
        else
          done(base::fail("redis: not connected: " + lastError));
      }
    });
  }

  // Frees the context on its own thread, which fails the pending commands with "client closed".
  // stopping is set first so that lost plans no reconnection. Giving up the work guard lets run()
  // return once the last handlers are done, and the join waits for that; the client's own thread
  // therefore cannot be the one to destroy it.
  void stop() {
    asio::post(io, [this] {
      stopping = true;
      reconnectTimer.cancel();
      watchdogTimer.cancel();
      if (context != nullptr) {
        lastError = "client closed";
        redisAsyncFree(context);
      }
    });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // ---- from any thread -------------------------------------------------------

  bool up() const { return isUp.load(std::memory_order_acquire); }
  std::string reason() const {
    std::lock_guard lock(stateMutex);
    return downReason;
  }

  // Declared before the guard, watch and timers that use it, so it is built before them and
  // destroyed after them.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Address address;
  ClientOptions options;

  // Touched on the client's thread only.
  redisAsyncContext* context = nullptr;
  std::shared_ptr<Watch> watch;
  std::string lastError;
  std::deque<Clock::time_point> sent;  // when each unanswered command went out, oldest first
  Clock::time_point startedAt;
  std::chrono::milliseconds retry;
  std::optional<bool> reported;
  bool stopping = false;
  asio::steady_timer reconnectTimer{io};
  asio::steady_timer watchdogTimer{io};

  mutable std::mutex stateMutex;
  mutable std::condition_variable stateChanged;
  std::atomic<bool> isUp = false;
  // Given as the reason to commands sent before the first attempt has ended.
  std::string downReason = "connecting";

  std::thread thread;
};

Client::Client(Address address, ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(options))) {
  ::signal(SIGPIPE, SIG_IGN);
  // Queued before the thread starts, so connecting is the first thing it does. The plain pointer
  // stays valid because the destructor joins the thread before impl_ goes.
  asio::post(impl_->io, [impl = impl_.get()] { impl->connect(); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Client::~Client() { impl_->stop(); }

void Client::send(Command command, Callback done) {
  Impl::Batch batch;
  batch.emplace_back(std::move(command), std::move(done));
  impl_->submit(std::move(batch));
}

base::Result<Reply> Client::call(Command command, std::chrono::milliseconds timeout) {
  // Shared with the callback, which may run after this call has timed out and returned. A timeout
  // does not withdraw the command; the server may still carry it out.
  auto promise = std::make_shared<std::promise<base::Result<Reply>>>();
  auto future = promise->get_future();
  send(std::move(command), [promise](base::Result<Reply> reply) { promise->set_value(std::move(reply)); });
  if (future.wait_for(timeout) != std::future_status::ready)
    return base::fail("redis: no reply within " + std::to_string(timeout.count()) + "ms");
  return future.get();
}

base::Result<std::vector<Reply>> Client::callAll(std::vector<Command> commands, std::chrono::milliseconds timeout) {
  struct Gather {
    std::mutex mutex;
    std::vector<base::Result<Reply>> replies;
    std::size_t missing;
    std::promise<void> done;
  };
  // With no commands no callback would ever complete the promise, and the wait would last the
  // whole timeout.
  if (commands.empty()) return std::vector<Reply>{};
  auto gather = std::make_shared<Gather>();
  gather->replies.resize(commands.size(), base::fail(""));
  gather->missing = commands.size();
  auto future = gather->done.get_future();
  Impl::Batch batch;
  for (std::size_t i = 0; i < commands.size(); ++i)
    batch.emplace_back(std::move(commands[i]), [gather, i](base::Result<Reply> reply) {
      // The last callback completes the promise while holding this lock, so the caller, which
      // locks before reading, waits until the callback has let go.
      std::lock_guard lock(gather->mutex);
      gather->replies[i] = std::move(reply);
      if (--gather->missing == 0) gather->done.set_value();
    });
  impl_->submit(std::move(batch));
  if (future.wait_for(timeout) != std::future_status::ready)
    return base::fail("redis: no reply within " + std::to_string(timeout.count()) + "ms");
  std::vector<Reply> replies;
  std::lock_guard lock(gather->mutex);
  // Goes by the order of the commands, not of arrival. One error discards the other replies,
  // though their commands may have taken effect.
  for (auto& reply : gather->replies) {
    if (!reply) return std::unexpected(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

bool Client::up() const { return impl_->up(); }

bool Client::awaitUp(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->stateMutex);
  // The flag is tested before the first wait, so a client already up returns at once.
  return impl_->stateChanged.wait_for(lock, timeout, [&] { return impl_->up(); });
}

}  // namespace redis
