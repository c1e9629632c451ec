/*
 * Runs a real redis-server as a child process for as long as the object lives. The constructor
 * makes a directory, picks a port and starts the server; the destructor stops it and removes the
 * directory. Port and directory stay fixed over stop and start, so a client can reconnect to the
 * same address, while pause and resume freeze the process with its connections open.
 */
#pragma once
// A redis-server of the test's own: a free loopback port (and a local socket) in a
// temporary directory, never the system's service; stopped when the object goes.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace redis::testing {

class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    // The process id keeps test programs running side by side apart, and the counter does so for
    // servers within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvo-redis-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    start();
  }
  ~RedisServer() {
    // The server must be gone before its directory is, since its socket and log live there.
    stop();
    std::filesystem::remove_all(dir_);
  }
  // A copy would kill the same process and delete the same directory a second time.
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string socketPath() const { return (dir_ / "redis.sock").string(); }

  // Starts the server (again) on the same port and socket; returns once it accepts.
  void start() {
    // With --save empty and --appendonly no, nothing is written to disk, so a restarted server
    // begins without data.
    std::vector<std::string> args{"redis-server",
                                  "--port",
                                  std::to_string(port_),
                                  "--bind",
                                  "127.0.0.1",
                                  "--dir",
                                  dir_.string(),
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--unixsocket",
                                  socketPath(),
                                  "--daemonize",
                                  "no",
                                  "--logfile",
                                  (dir_ / "redis.log").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = ::fork();
    // The child either becomes redis-server or leaves through _exit, which skips the exit handlers
    // and destructors it shares with the test program.
    if (pid_ == 0) {
      // execvp wants a null-terminated array; the pointers refer into args, which lives until the
      // call.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    // Readiness, not timing: poll until the port takes connections.
    for (int i = 0; i < 1000 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() {
    // Makes a second stop harmless. It matters too because kill with -1 would signal every process
    // the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process has been waited for, so its id may be reused and must not be signalled again.
    pid_ = -1;
  }
  void pause() const { ::kill(pid_, SIGSTOP); }
  void resume() const { ::kill(pid_, SIGCONT); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system choose a free one at bind; getsockname then tells
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  bool accepts() const {
    // Each attempt uses a fresh socket, closed again whether or not it connected.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  std::vector<std::string> extra_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace redis::testing
