/*
 * Runs the Redis client against a real server that each test starts for itself and may stop, pause
 * or restart. The client connects by itself, so tests wait with awaitUp before they send commands.
 * States records the client's up and down reports in order, which lets a test wait for the n-th
 * change and check that none was reported twice. The cases cover replies, sharing between threads,
 * login, outages, hung servers and replies over the size limits.
 */
#include "redis/client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "redis_server.hpp"

namespace {

using namespace std::chrono_literals;
using redis::testing::RedisServer;

redis::Address tcp(int port, std::string password = {}) {
  redis::Address address;
  address.host = "127.0.0.1";
  address.port = port;
  address.password = std::move(password);
  return address;
}
redis::Address tcp(const RedisServer& server) { return tcp(server.port()); }

// Retries come 10 to 50ms apart, so a test that brings its server back does not wait long for the
// client.
redis::ClientOptions quick(std::chrono::milliseconds replyTimeout = 1s) {
  redis::ClientOptions options;
  options.replyTimeout = replyTimeout;
  options.retryFirst = 10ms;
  options.retryLast = 50ms;
  return options;
}

// The client's reports of the server coming and going, for waiting on and counting.
class States {
 public:
  // The callback keeps a pointer to this object, so a States must outlive the client it is given
  // to. The tests declare it first, which destroys it last. An onState already set in base is
  // replaced.
  redis::ClientOptions options(redis::ClientOptions base = {}) {
    base.onState = [this](bool up, const std::string& reason) {
      // Reports may arrive while the test thread is reading, so each access to the list takes the
      // lock.
      std::lock_guard lock(mutex_);
      seen_.emplace_back(up, reason);
      changed_.notify_all();
    };
    return base;
  }
  // Waits for the n-th report; it, or an empty report when none came.
  std::pair<bool, std::string> await(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Reports count from 1 and are not used up: asking for one that has already come returns at
    // once, and the same n can be asked for again.
    if (!changed_.wait_for(lock, 30s, [&] { return seen_.size() >= n; })) return {false, "no report"};
    return seen_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<bool, std::string>> seen_;
};

TEST(Client, CommandsAndTheirReplies) {
  RedisServer server;
  redis::Client client(tcp(server));
  ASSERT_TRUE(client.awaitUp(10s));

  // The explicit length of 3 keeps the zero byte, which a plain literal would end at. Reading the
  // value back below shows that values are binary-safe both ways.
  auto set = client.call({"SET", "k", std::string("a\0b", 3)}, 5s);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->text, "OK");
  auto get = client.call({"GET", "k"}, 5s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->kind, redis::Reply::Kind::Text);
  EXPECT_EQ(get->text, std::string("a\0b", 3));
  EXPECT_TRUE(client.call({"GET", "missing"}, 5s)->nil());
  EXPECT_EQ(client.call({"INCRBY", "n", "41"}, 5s)->integer, 41);

  // The value of k is not a number, so the server answers with an error. It arrives as a failed
  // result, not as a reply, with "redis: " before the server's own text.
  auto wrong = client.call({"INCR", "k"}, 5s);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("redis: ERR value is not an integer")) << wrong.error().message;

  // Replies come in the order of the commands: the list length 2, the array x and y, then 42,
  // since n was left at 41 above.
  auto all = client.callAll({{"RPUSH", "l", "x", "y"}, {"LRANGE", "l", "0", "-1"}, {"INCR", "n"}}, 5s);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].integer, 2);
  ASSERT_EQ((*all)[1].kind, redis::Reply::Kind::Array);
  EXPECT_EQ((*all)[1].elements.size(), 2u);
  EXPECT_EQ((*all)[1].elements[1].text, "y");
  EXPECT_EQ((*all)[2].integer, 42);
}

TEST(Client, ManyThreadsShareOneConnection) {
  RedisServer server;
  redis::Client client(tcp(server));
  ASSERT_TRUE(client.awaitUp(10s));
  std::vector<std::jthread> threads;
  std::mutex mutex;
  std::set<long long> values;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto n = client.call({"INCR", "shared"}, 10s);
        // In a thread's lambda a failed ASSERT only returns from that lambda; the other threads
        // run on.
        ASSERT_TRUE(n) << n.error().message;
        std::lock_guard lock(mutex);
        values.insert(n->integer);
      }
    });
  // Destroying the threads joins them, so the set can be read below without the lock.
  threads.clear();
  // 8 threads times 200 calls make 1600 increments. As many distinct values, the largest being
  // 1600, mean that each caller got its own reply.
  EXPECT_EQ(values.size(), 1600u);
  EXPECT_EQ(*values.rbegin(), 1600);
}

TEST(Client, LocalSocketAndDatabase) {
  RedisServer server;
  redis::Address local;
  local.socketPath = server.socketPath();
  local.db = 3;
  redis::Client zero(tcp(server));
  redis::Client three(local);
  ASSERT_TRUE(zero.awaitUp(10s));
  ASSERT_TRUE(three.awaitUp(10s));
  ASSERT_TRUE(three.call({"SET", "where", "three"}, 5s));
  EXPECT_TRUE(zero.call({"GET", "where"}, 5s)->nil());
  // SELECT changes the database of the whole connection, so the next GET on the same client looks
  // in 3. Finding the key there shows where the client on the socket had written.
  EXPECT_EQ(zero.call({"SELECT", "3"}, 5s)->text, "OK");
  EXPECT_EQ(zero.call({"GET", "where"}, 5s)->text, "three");
}

TEST(Client, Password) {
  RedisServer server({"--requirepass", "open sesame"});
  States right;
  redis::Client good(tcp(server.port(), "open sesame"), right.options());
  ASSERT_TRUE(good.awaitUp(10s));
  EXPECT_EQ(right.await(1), std::pair(true, std::string()));
  EXPECT_TRUE(good.call({"SET", "a", "1"}, 5s));

  States wrong;
  redis::Client bad(tcp(server.port(), "guess"), wrong.options());
  // The first report is already the failure: a refused login never counts as up. The reason names
  // the AUTH step but not the password tried.
  const auto [up, reason] = wrong.await(1);
  EXPECT_FALSE(up);
  EXPECT_NE(reason.find("AUTH"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("guess"), std::string::npos) << reason;
  EXPECT_FALSE(bad.up());
  auto refused = bad.call({"GET", "a"}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("redis: not connected: ")) << refused.error().message;
}

TEST(Client, OutageIsReportedOnceAndEndsByItself) {
  RedisServer server;
  States states;
  redis::Client client(tcp(server), states.options(quick()));
  ASSERT_TRUE(client.awaitUp(10s));
  ASSERT_TRUE(client.call({"SET", "a", "1"}, 5s));

  server.stop();
  // Report 1 was the first connection, so 2 is the loss and 3 will be the return.
  const auto [up, reason] = states.await(2);
  EXPECT_FALSE(up);
  EXPECT_FALSE(reason.empty());
  // Fails at once while the server is away, however often the client retries.
  for (int i = 0; i < 20; ++i) {
    auto failed = client.call({"GET", "a"}, 5s);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("redis: ")) << failed.error().message;
  }

  server.start();
  EXPECT_EQ(states.await(3), std::pair(true, std::string()));
  ASSERT_TRUE(client.awaitUp(10s));
  EXPECT_TRUE(client.call({"PING"}, 5s));
  // Three reports in all: the failed retries during the outage added none.
  EXPECT_EQ(states.count(), 3u);
}

TEST(Client, AServerThatHangsCountsAsGone) {
  RedisServer server;
  States states;
  redis::Client client(tcp(server), states.options(quick(200ms)));
  ASSERT_TRUE(client.awaitUp(10s));
  server.pause();
  // The call itself would wait 30s. What ends it is the client's 200ms reply timeout, which also
  // counts the connection as lost and so produces report 2.
  auto hung = client.call({"PING"}, 30s);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().message.find("no reply within 200ms"), std::string::npos) << hung.error().message;
  EXPECT_FALSE(states.await(2).first);
  server.resume();
  EXPECT_TRUE(states.await(3).first);
  EXPECT_TRUE(client.call({"PING"}, 5s));
}

// A reply larger than any of ours is a protocol error: the connection goes and comes back,
// and the reply is never held.
TEST(Client, AReplyOverItsLimitsDropsTheConnection) {
  RedisServer server;
  States states;
  redis::Client client(tcp(server), states.options(quick()));
  ASSERT_TRUE(client.awaitUp(10s));
  // This value is 1,048,577 bytes, one over the limit, while the next is 64 bytes under it.
  ASSERT_TRUE(client.call({"SET", "big", std::string((1 << 20) + 1, 'x')}, 5s));
  ASSERT_TRUE(client.call({"SET", "fits", std::string((1 << 20) - 64, 'x')}, 5s));
  redis::Command push{"RPUSH", "list"};
  for (int i = 0; i < 1025; ++i) push.push_back(std::to_string(i));
  ASSERT_TRUE(client.call(push, 5s));

  // The script returns two arrays of 601 elements each. Neither is over 1024, but together they
  // are, so the limit counts nested elements across the whole reply.
  const struct {
    redis::Command command;
    const char* error;
  } cases[] = {
      {{"GET", "big"}, "protocol error: a reply of more than 1 MiB"},
      {{"LRANGE", "list", "0", "-1"}, "protocol error: a reply of more than 1024 elements"},
      {{"EVAL", "return {redis.call('LRANGE', KEYS[1], 0, 600), redis.call('LRANGE', KEYS[1], 0, 600)}", "1", "list"},
       "protocol error: a reply of more than 1024 elements"},
  };
  // Starts at 1 for the first connection. Each case then adds two reports, down and up: 2 and 3, 4
  // and 5, 6 and 7.
  std::size_t reports = 1;
  for (const auto& c : cases) {
    auto refused = client.call(c.command, 10s);
    ASSERT_FALSE(refused) << c.command[0];
    EXPECT_NE(refused.error().message.find(c.error), std::string::npos) << refused.error().message;
    const auto down = states.await(++reports);
    EXPECT_FALSE(down.first);
    EXPECT_EQ(down.second, c.error);
    EXPECT_TRUE(states.await(++reports).first) << "connected again";
    ASSERT_TRUE(client.awaitUp(10s));
  }
  auto fits = client.call({"GET", "fits"}, 5s);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->text.size(), (1u << 20) - 64);
  // Indexes 0 to 1023 are 1024 elements, exactly the limit, which is still accepted.
  auto list = client.call({"LRANGE", "list", "0", "1023"}, 5s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->elements.size(), 1024u);
}

TEST(Client, NoServerAtAll) {
  int port = 0;
  {
    // Lives only to provide a port number; the server is destroyed at the end of this block,
    // before the client tries that port.
    RedisServer gone;
    port = gone.port();
  }
  States states;
  redis::Client client(tcp(port), states.options());
  EXPECT_FALSE(states.await(1).first);
  EXPECT_FALSE(client.call({"PING"}, 5s));
}

// The loss may be seen by this very call or before it; either way it fails, and never hangs.
TEST(Client, ACallAsTheServerGoesFails) {
  // Held in an optional so that the test can destroy the server while the client lives on.
  std::optional<RedisServer> server(std::in_place);
  redis::Client client(tcp(*server));
  ASSERT_TRUE(client.awaitUp(10s));
  ASSERT_TRUE(client.call({"SET", "k", "v"}, 5s));
  server.reset();
  EXPECT_FALSE(client.call({"GET", "k"}, 5s));
}

}  // namespace
