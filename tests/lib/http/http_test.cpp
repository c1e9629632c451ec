/*
 * Runs real servers on local TCP sockets and checks the answers that clients get back, parsed or
 * byte by byte. A test listens on port 0, starts a server with a small handler on that listener,
 * and connects to the address the listener reports. Handlers that have to stay busy wait on a
 * shared future which the test completes later, so that other work can be shown to go on in the
 * meantime. The later tests pass one listener between servers and drain the engine, where the
 * order of stopping, draining and sending matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "test_client.hpp"

namespace {

using testing_http::Client;
using testing_http::headerOf;

// Echoes what the handler saw, so tests can check how requests were read.
void echo(http::Request& request, http::Response& response) {
  // Setting the type here keeps it from being guessed from the echoed body. The X- fields below
  // carry the request as the server read it back to the test.
  response.set("Content-Type", "text/plain");
  response.set("X-Method", request.method);
  response.set("X-Path", request.path);
  response.set("X-Query", request.rawQuery);
  response.set("X-Remote", request.remoteAddr);
  response.set("X-Scheme", request.scheme);
  response.set("X-Authority", request.authority);
  response.write(request.body);
}

// Opens the listener before there is any server, so a test can either call serve or start several
// servers of its own on the same listener. Members are destroyed in reverse order: server_ goes
// before the listener and the engine it was built on.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests can run side by side; localAddress then
    // tells the real one. A fatal failure in SetUp keeps the test body from running.
    auto listener = engine_.listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    listener_ = *listener;
    address_ = listener_->localAddress();
  }

  // The server stays in server_ until the fixture is torn down, which lets the draining tests stop
  // it by hand.
  void serve(http::Handler handler) {
    server_ = std::make_unique<http::Server>(engine_, listener_, std::move(handler));
    server_->start();
  }

  // Two I/O threads and four workers.
  http::Engine engine_{http::EngineOptions{2, 4}};
  std::shared_ptr<http::Listener> listener_;
  std::string address_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  serve(echo);
  Client client(address_);
  // All three requests go out before any answer is read, so the server has to keep the later ones
  // waiting and answer in the order they came.
  client.send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  for (std::string path : {"/one", "/two", "/three"}) {
    auto response = client.read();
    EXPECT_EQ(headerOf(response, "X-Path"), path);
    EXPECT_FALSE(headerOf(response, "Date").empty());
    EXPECT_EQ(headerOf(response, "Content-Length"), "0");
    EXPECT_TRUE(response.keep_alive());
  }
}

TEST_F(ServerTest, FillsTheRequestFromTheRequestLine) {
  serve(echo);
  Client client(address_);
  // The path is decoded, %20 to a space and %2F to a slash, which turns "/a%20b/%2F" into "/a
  // b//". The query is passed on raw, so the broken escape %zz is no error there, though it would
  // be in the path.
  auto response = client.request("GET /a%20b/%2F?x=1&y=%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(headerOf(response, "X-Path"), "/a b//");
  EXPECT_EQ(headerOf(response, "X-Query"), "x=1&y=%zz");
  // The client's port differs from run to run, so only the address part is compared.
  EXPECT_TRUE(headerOf(response, "X-Remote").starts_with("127.0.0.1:"));

  // With a full URL as the target, scheme and authority come from that URL, and its authority wins
  // over the Host field.
  response = client.request("POST http://example.com:81/p?q HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(headerOf(response, "X-Scheme"), "http");
  EXPECT_EQ(headerOf(response, "X-Authority"), "example.com:81");
  EXPECT_EQ(headerOf(response, "X-Path"), "/p");
  EXPECT_EQ(headerOf(response, "X-Method"), "POST");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  serve(echo);
  Client client(address_);
  client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is 25 bytes: 21 for the status line and 4 for the two line ends. Reading
  // exactly that many leaves the final answer untouched, and the body is sent only afterwards.
  EXPECT_EQ(client.readRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  auto response = client.read();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "hello");
}

TEST_F(ServerTest, TheHeaderIsWrittenFieldByFieldAsStored) {
  serve([](http::Request&, http::Response& response) {
    // A status without a standard phrase is written as "status code 299".
    response.status = 299;  // no reason phrase of its own
    response.set("x-lower", "a");
    response.set("Content-Type", "text/plain");
    // A Date set by the handler is kept, which also makes the expected bytes predictable.
    // Content-Length, which the handler does not set, is added after the handler's own fields.
    response.set("Date", "then");
    response.write("hi");
  });
  Client client(address_);
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string want =
      "HTTP/1.1 299 status code 299\r\nx-lower: a\r\nContent-Type: text/plain\r\nDate: then\r\n"
      "Content-Length: 2\r\n\r\nhi";
  // Raw bytes are compared because the order and letter case of the fields are what is being
  // tested.
  EXPECT_EQ(client.readRaw(want.size()), want);
}

TEST_F(ServerTest, ChunkedBodiesAreJoined) {
  serve(echo);
  Client client(address_);
  // The chunk sizes 5 and 6 add up to the Content-Length of 11 that the echo returns.
  auto response = client.request(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(response.body(), "hello world");
  EXPECT_EQ(headerOf(response, "Content-Length"), "11");
}

TEST_F(ServerTest, HeadHasTheLengthOfGetButNoBody) {
  serve([](http::Request&, http::Response& response) { response.write("<html><body>hi</body></html>"); });
  Client client(address_);
  // The GET follows the HEAD on the same connection. If the HEAD answer carried a body, those
  // bytes would stand where the GET answer has to begin.
  client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer announces 28 bytes that never come, so the client is told not to wait for a body.
  auto head = client.read(true);
  auto get = client.read();
  EXPECT_EQ(headerOf(head, "Content-Length"), "28");
  EXPECT_EQ(headerOf(head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<html><body>hi</body></html>");
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  serve(echo);
  {
    Client client(address_);
    // An HTTP/1.0 connection stays open only when the request asks for it. The second request does
    // not ask, so it is still answered and then the connection closes.
    auto response = client.request("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(response.version(), 10u);
    EXPECT_EQ(headerOf(response, "Connection"), "keep-alive");
    EXPECT_EQ(headerOf(client.request("GET /again HTTP/1.0\r\n\r\n"), "X-Path"), "/again");
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  serve(echo);
  // In order: no valid request line, a broken escape in the path, a target that is neither a path
  // nor a full URL, and a header line without a colon.
  for (std::string bad : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET nohost HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    // Each case needs a fresh connection, since the server closes it after the error.
    Client client(address_);
    auto response = client.request(bad);
    EXPECT_EQ(response.result_int(), 400) << bad;
    EXPECT_EQ(response.body(), "400 Bad Request");
    EXPECT_TRUE(client.closedByPeer()) << bad;
  }
}

TEST_F(ServerTest, OversizedHeadersAreRefused) {
  serve(echo);
  Client client(address_);
  // The single field value is 1 MiB long.
  auto response = client.request("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(response.result_int(), 431);
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(ServerTest, OversizedBodiesAreRefusedByType) {
  serve(echo);
  {
    Client client(address_);
    // The announced length is 10 MiB plus one byte. No body is sent, so the refusal has to come
    // from Content-Length alone.
    auto response = client.request(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 10485761\r\n\r\n");
    EXPECT_EQ(response.result_int(), 413);
  }
  {
    Client client(address_);
    std::string chunk(1 << 20, 'a');
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Eleven chunks of hexadecimal 100000, or 1 MiB each, make 11 MiB. Without a Content-Length
    // the size shows only as the chunks are read.
    for (int i = 0; i < 11; ++i) request += "100000\r\n" + chunk + "\r\n";
    auto response = client.request(request + "0\r\n\r\n");
    EXPECT_EQ(response.result_int(), 413);
  }
  {
    // 20 MiB is fine for a multipart body.
    Client client(address_);
    auto response = client.request(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 20971520\r\n\r\n" +
        std::string(20 << 20, 'a'));
    EXPECT_EQ(response.result_int(), 200);
    // The handler echoes the body, so its size shows that all 20 MiB were read and sent back.
    EXPECT_EQ(response.body().size(), 20u << 20);
  }
}

TEST_F(ServerTest, ContentTypeIsSniffedOnlyWhenMissing) {
  // The same PNG signature is sent for /png and /typed: without a type it is recognised as
  // image/png, and with one the handler's choice stands. /empty writes nothing, so there is
  // nothing to guess from and no type is sent.
  serve([](http::Request& request, http::Response& response) {
    if (request.path == "/typed") response.set("Content-Type", "application/x-custom");
    if (request.path != "/empty") response.write("\x89PNG\x0D\x0A\x1A\x0A rest");
  });
  Client client(address_);
  EXPECT_EQ(headerOf(client.request("GET /png HTTP/1.1\r\nHost: x\r\n\r\n"), "Content-Type"), "image/png");
  EXPECT_EQ(headerOf(client.request("GET /typed HTTP/1.1\r\nHost: x\r\n\r\n"), "Content-Type"), "application/x-custom");
  auto empty = client.request("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(empty.count("Content-Type"), 0u);
  EXPECT_EQ(headerOf(empty, "Content-Length"), "0");
}

TEST_F(ServerTest, HeaderValuesCannotBreakTheHeaderBlock) {
  serve([](http::Request& request, http::Response& response) {
    http::redirect(request, response, "/x\r\nSet-Cookie: evil=1", 302);
  });
  Client client(address_);
  auto response = client.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.count("Set-Cookie"), 0u);
  // The carriage return and the line feed each become a space, hence the two spaces. The text
  // stays within one Location field and no Set-Cookie field appears.
  EXPECT_EQ(headerOf(response, "Location"), "/x  Set-Cookie: evil=1");
}

TEST_F(ServerTest, StreamsFileBodies) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal. The file is unlinked right after it is opened; its data lives on
  // until the last descriptor is closed.
  char name[] = "/tmp/http_test_XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  std::string content(200000, 'z');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // UniqueFd takes over the descriptor it is given, so each request gets its own duplicate and fd
  // stays usable for the next one. Duplicates share one file offset, which the write above left at
  // the end, so the body can only come out right if sending starts at byte 0 and not at the
  // current offset.
  serve([fd, size = content.size()](http::Request&, http::Response& response) {
    response.file = http::FileBody{base::UniqueFd(::dup(fd)), size};
  });
  Client client(address_);
  auto response = client.request("GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.body(), content);
  // The handler sets no type, so this one was worked out from the file's content.
  EXPECT_EQ(headerOf(response, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerOf(client.request("HEAD /f HTTP/1.1\r\nHost: x\r\n\r\n", true), "Content-Length"), "200000");
  ::close(fd);
}

TEST_F(ServerTest, ASlowHandlerDoesNotStallOtherConnections) {
  std::promise<void> release;
  // A shared future can be copied, which lets the handler's lambda capture it by value.
  auto released = release.get_future().share();
  serve([released](http::Request& request, http::Response& response) {
    if (request.path == "/slow") released.wait();
    response.write(request.path);
  });
  Client slow(address_);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Client fast(address_);
  // The slow handler is still waiting at this point, so an answer here shows that the second
  // connection did not queue behind it.
  EXPECT_EQ(fast.request("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").body(), "/fast");
  // This has to come before the slow answer is read, or the read would wait for a handler that is
  // never let go.
  release.set_value();
  EXPECT_EQ(slow.read().body(), "/slow");
}

TEST(InlineHandlers, OnlyRequestsThatMayBlockLeaveTheIoThread) {
  // One I/O thread: a blocking handler run on it would stall the other connection.
  http::Engine engine{http::EngineOptions{1, 2}};
  auto listener = engine.listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The lane is chosen for each request from its path: /slow goes to a worker, and the rest runs
  // directly on the I/O thread.
  http::ServerOptions options{.lane = [](const http::Request& request) {
    return request.path == "/slow" ? http::Lane::blocking : http::Lane::io;
  }};
  http::Server server(
      engine, *listener,
      [released](http::Request& request, http::Response& response) {
        if (request.path == "/slow") released.wait();
        response.write(request.path);
      },
      options);
  server.start();
  Client slow((*listener)->localAddress());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Client fast((*listener)->localAddress());
  // These answers need the single I/O thread to be free while /slow is held.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fast.request("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").body(), "/fast");
  release.set_value();
  EXPECT_EQ(slow.read().body(), "/slow");
}

// A server on one I/O thread with one thread per pool; "/held/..." waits for the
// test to let it go, and the path's last part names the lane.
class Lanes {
 public:
  // With the default of 0 a second compute request still waits and is served later, as the first
  // lane test relies on, so 0 does not mean a queue without room.
  explicit Lanes(std::size_t computeQueue = 0)
      : engine_(
            http::EngineOptions{.ioThreads = 1, .workerThreads = 1, .computeThreads = 1, .computeQueue = computeQueue}),
        released_(release_.get_future().share()) {
    auto listener = engine_.listen("127.0.0.1:0");
    EXPECT_TRUE(listener);
    address_ = (*listener)->localAddress();
    http::ServerOptions options{.lane = [](const http::Request& request) { return laneOf(request.path); }};
    server_ = std::make_unique<http::Server>(
        engine_, *listener,
        [this](http::Request& request, http::Response& response) {
          // The count goes up before the wait begins, so once awaitHeld sees it, the handler is
          // known to occupy its thread.
          if (request.path.starts_with("/held/")) {
            held_.fetch_add(1);
            released_.wait();
          }
          response.write(request.path);
        },
        options);
    server_->start();
  }
  // This runs before the members are destroyed, so handlers still waiting when a test ends early
  // are let go before the server and the engine are torn down.
  ~Lanes() { letGo(); }

  // Takes the text after the last slash: "/held/compute" and "/compute" both give "compute". Any
  // other name falls to the I/O lane, so a held path must end in a named lane or it would block
  // the only I/O thread.
  static http::Lane laneOf(std::string_view path) {
    const auto name = path.substr(path.rfind('/') + 1);
    if (name == "compute") return http::Lane::compute;
    if (name == "wait") return http::Lane::wait;
    if (name == "blocking") return http::Lane::blocking;
    return http::Lane::io;
  }
  const std::string& address() const { return address_; }
  // Waits until n held handlers have started.
  void awaitHeld(int n) const {
    // Polls once a millisecond, up to 10000 times, so a handler that never starts fails the check
    // after about ten seconds or a little more instead of hanging.
    for (int i = 0; i < 10000 && held_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(held_.load(), n);
  }
  void letGo() {
    // A promise throws when it is set twice. The flag makes repeated calls harmless, which matters
    // because tests call this and the destructor calls it again.
    if (!let_) release_.set_value();
    let_ = true;
  }

 private:
  // The order of declaration matters: release_ must exist before released_ is taken from it, and
  // server_ comes last so that it is destroyed first, while everything its handler uses through
  // this is still there.
  http::Engine engine_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool let_ = false;
  // Atomic because handlers add to it on pool threads while the test thread reads it.
  std::atomic<int> held_{0};
  std::string address_;
  std::unique_ptr<http::Server> server_;
};

TEST(LaneTest, ALaneWhoseWorkersAreAllHeldHoldsNoOtherLane) {
  const std::vector<std::string> lanes = {"compute", "wait", "blocking", "io"};
  // "io" is not among the held lanes, since holding the single I/O thread would stop the whole
  // server.
  for (const std::string held : {"compute", "wait", "blocking"}) {
    SCOPED_TRACE(held);
    Lanes server;
    Client running(server.address()), queued(server.address());
    running.send("GET /held/" + held + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Once the first request occupies the lane's only thread, the second one has to wait in the
    // queue, so the lane is busy and backed up at the same time.
    server.awaitHeld(1);
    queued.send("GET /held/" + held + " HTTP/1.1\r\nHost: x\r\n\r\n");
    for (const std::string& other : lanes) {
      if (other == held) continue;
      // Each of the other lanes is tried on a new connection, which also shows that new clients
      // are still accepted.
      Client client(server.address());
      EXPECT_EQ(client.request("GET /" + other + " HTTP/1.1\r\nHost: x\r\n\r\n").body(), "/" + other);
    }
    server.letGo();
    EXPECT_EQ(running.read().body(), "/held/" + held);
    EXPECT_EQ(queued.read().body(), "/held/" + held);
  }
}

TEST(LaneTest, AFullComputeQueueAnswers503AtOnce) {
  Lanes server(/*computeQueue=*/1);
  Client running(server.address()), second(server.address()), third(server.address());
  running.send("GET /held/compute HTTP/1.1\r\nHost: x\r\n\r\n");
  // The worker must have taken the first request before the others are sent; otherwise that
  // request could still fill the one place in the queue.
  server.awaitHeld(1);
  // One of the two waits in the queue; the other finds it full.
  second.send("GET /held/compute HTTP/1.1\r\nHost: x\r\n\r\n");
  third.send("GET /held/compute HTTP/1.1\r\nHost: x\r\n\r\n");
  // Which of the two is refused depends on which the server reads first, and read blocks, so each
  // read gets a thread of its own.
  auto secondAnswer = std::async(std::launch::async, [&] { return second.read(); });
  auto thirdAnswer = std::async(std::launch::async, [&] { return third.read(); });
  std::future<testing_http::StringResponse>* first = nullptr;
  for (int i = 0; i < 10000 && !first; ++i) {
    // The wait of one millisecond paces the loop; the zero wait below only looks.
    if (secondAnswer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) first = &secondAnswer;
    if (thirdAnswer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) first = &thirdAnswer;
  }
  ASSERT_NE(first, nullptr) << "no answer while the compute worker is held";
  auto busy = first->get();
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(headerOf(busy, "Retry-After"), "1");
  // Being refused does not cost the client its connection, so it can try again on it after the
  // time in Retry-After.
  EXPECT_TRUE(busy.keep_alive());
  server.letGo();
  EXPECT_EQ(running.read().body(), "/held/compute");
  // The request that was not refused sat in the queue and is served once the worker is free.
  auto& later = first == &secondAnswer ? thirdAnswer : secondAnswer;
  EXPECT_EQ(later.get().body(), "/held/compute");
}

TEST_F(ServerTest, AStoppedServerFinishesItsConnectionsWhileTheNextOneAccepts) {
  // Each server answers with its own name, so a body tells which server handled the request.
  auto named = [](std::string name) {
    return [name](http::Request&, http::Response& response) { response.write(name); };
  };
  http::Server first(engine_, listener_, named("first"));
  first.start();
  Client old(address_);
  EXPECT_EQ(old.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "first");

  // The second server starts before the first one stops, so the listener is never without a server
  // that accepts.
  http::Server second(engine_, listener_, named("second"));
  second.start();
  first.stop();
  for (int i = 0; i < 3; ++i) {
    Client client(address_);
    EXPECT_EQ(client.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "second");
  }
  // This connection was opened while the first server was accepting. After the stop it stays open
  // and keeps that server's handler, while new connections go to the second.
  EXPECT_EQ(old.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "first");

  // With every server stopped, a new one picks up the listener again.
  second.stop();
  http::Server third(engine_, listener_, named("third"));
  third.start();
  Client client(address_);
  EXPECT_EQ(client.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "third");
}

TEST_F(ServerTest, CountsTheConnectionsOpenNow) {
  // The count is read while the request is being handled, so the asking connection is included and
  // the first answer is 1. Idle connections count as well: first still sees 2 while second sends
  // nothing.
  serve(
      [this](http::Request&, http::Response& response) { response.write(std::to_string(engine_.openConnections())); });
  Client first(address_);
  EXPECT_EQ(first.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "1");
  Client second(address_);
  EXPECT_EQ(second.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "2");
  EXPECT_EQ(first.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body(), "2");
}

TEST_F(ServerTest, HandlerExceptionsBecome500) {
  // The exception is caught on the server's side and turned into an answer, so it does not end the
  // process.
  serve([](http::Request&, http::Response&) { throw std::runtime_error("boom"); });
  Client client(address_);
  EXPECT_EQ(client.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 500);
}

TEST(Listen, ReportsErrorsInThePlatformsWords) {
  http::Engine engine(http::EngineOptions{1, 1});
  auto taken = engine.listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = (*taken)->localAddress();
  // taken is still in scope and holds the port, which makes the second attempt fail.
  auto again = engine.listen(address);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "listen tcp " + address + ": bind: address already in use");

  struct Case {
    std::string address;
    std::string error;
  };
  // An IPv6 address needs brackets to set its colons apart from the port's. A port that is not a
  // number is looked up as a service name, hence the lookup error for "xyz", and 70000 is above
  // the highest port, 65535.
  for (const auto& c : {Case{"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
                        Case{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
                        Case{"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
                        Case{"127.0.0.1:xyz", "listen tcp: lookup tcp/xyz: unknown port"},
                        Case{"127.0.0.1:70000", "listen tcp: address 70000: invalid port"}}) {
    auto result = engine.listen(c.address);
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(Listen, AcceptsThePlatformsAddressForms) {
  http::Engine engine(http::EngineOptions{1, 1});
  auto any = engine.listen(":0");
  ASSERT_TRUE(any) << any.error().message;
  // Without a host the listener takes the IPv6 wildcard address, which is printed in brackets.
  EXPECT_TRUE((*any)->localAddress().starts_with("[::]:"));
  EXPECT_EQ((*any)->network(), "tcp");
  auto named = engine.listen("localhost:0");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_TRUE((*named)->localAddress().starts_with("127.0.0.1:"));
  // A machine may lack an IPv6 loopback address, so the form is checked only if listening works.
  if (auto v6 = engine.listen("[::1]:0")) {
    EXPECT_TRUE((*v6)->localAddress().starts_with("[::1]:"));
  }
}

// ---- the end of serving ----

// Waits, boundedly, until the engine holds n connections: accepted connections are counted.
bool awaitOpen(const http::Engine& engine, std::size_t n) {
  // The steady clock is not affected by changes to the system time. The count must match n
  // exactly; after ten seconds without a match the result is false, which the caller has to check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (engine.openConnections() != n)
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::yield();
  return true;
}

// Ends after the head and promises ten bytes of body. The Expect field makes the server answer as
// soon as it has read the head, which gives the tests a sure sign that the request is in progress.
constexpr std::string_view kHalfSentPost =
    "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n";

TEST_F(ServerTest, DrainingFinishesRequestsInProgressAndClosesWaitingConnections) {
  serve(echo);
  // Three connections in different states: this one idles after an answered request, silent never
  // sends anything, and sending is halfway through its body.
  Client kept(address_);
  EXPECT_EQ(kept.request("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
  Client silent(address_);
  Client sending(address_);
  sending.send(kHalfSentPost);
  // The interim answer says the head has been read.
  EXPECT_EQ(sending.readRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
  sending.send("01234");
  // silent has had no answer to prove it was accepted, so the test waits for the count before it
  // begins to drain.
  ASSERT_TRUE(awaitOpen(engine_, 3));

  // Stopping comes first, so no new connection is taken on while the open ones are finished.
  server_->stop();
  // drain blocks until the connections are gone or the time is up, so it runs on another thread
  // while this one sends the rest of the body.
  auto drained = std::async(std::launch::async, [this] { return engine_.drain(std::chrono::seconds(20)); });
  // Both waiting connections close before the unfinished request is completed, so they do not have
  // to wait for it.
  EXPECT_TRUE(kept.closedByPeer());
  EXPECT_TRUE(silent.closedByPeer());
  sending.send("56789");
  const auto answer = sending.read();
  EXPECT_EQ(answer.body(), "0123456789");
  // The client did not ask to close. The server announces it because the connection ends with this
  // answer.
  EXPECT_EQ(headerOf(answer, "Connection"), "close");
  EXPECT_TRUE(sending.closedByPeer());
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(engine_.openConnections(), 0u);
}

TEST_F(ServerTest, DrainingGivesUpOnABodyThatNeverEnds) {
  serve(echo);
  Client sending(address_);
  sending.send(kHalfSentPost);
  EXPECT_EQ(sending.readRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
  server_->stop();
  const auto started = std::chrono::steady_clock::now();
  // The ten promised bytes never come, so the time runs out and drain returns false.
  EXPECT_FALSE(engine_.drain(std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the whole time was granted; the upper one is wide so that a slow
  // machine still passes.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
