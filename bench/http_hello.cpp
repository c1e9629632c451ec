// A minimal server for load tests: the engine, one server and the CSRF layer
// around a handler that answers a fixed ~100-byte text.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "csrf/csrf.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:8090";
  http::EngineOptions options;
  if (argc > 2) options.ioThreads = std::strtoul(argv[2], nullptr, 10);
  http::Engine engine(options);
  auto listener = engine.listen(address);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 1;
  }
  static const std::string body(100, 'x');
  auto hello = [](http::Request&, http::Response& response) {
    response.set("Content-Type", "text/plain");
    response.write(body);
  };
  // As in the program: only requests that may block go to the worker pool.
  http::ServerOptions serverOptions{
      .lane = [](const http::Request& r) { return r.method == "GET" ? http::Lane::io : http::Lane::blocking; }};
  http::Server server(engine, *listener,
                      csrf::protect(csrf::Options{"bench key", "tarvo", "tarvo", "X-CSRF-Token"}, hello),
                      serverOptions);
  server.start();
  std::printf("listening on %s\n", (*listener)->localAddress().c_str());
  std::fflush(stdout);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
