// The bounded object pools of the REST client: a full pool makes the next taker wait (and say
// so on the "shared_object_pool" logger) until an object goes back; cancelling refuses waiting
// and later takers; the client's GET, POST and proxy pools.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/logger/logger.hpp"
#include "support/rest/http_client.hpp"
#include "support/rest/http_proxy.hpp"
#include "support/rest/shared_object_pool.hpp"

namespace {

using namespace std::chrono_literals;

// Collects the pool logger's lines and lets a test wait for the n-th one. The logger is set
// to debug for the test and back to error afterwards.
class pool_log {
 public:
  pool_log() {
    logger::logger::get("shared_object_pool")->set_level(logger::level::debug);
    logger::connect([this](logger::level l, const std::string& line) {
      if (l != logger::level::debug || line.find("pooled object") == std::string::npos) {
        return;
      }
      std::lock_guard lock(_mutex);
      _lines.push_back(line);
      _cv.notify_all();
    });
  }
  ~pool_log() {
    logger::connect(nullptr);
    logger::logger::get("shared_object_pool")->set_level(logger::level::error);
  }
  // Waits (at most 10 s, a safety net only) until `n` lines arrived; returns the n-th.
  std::string wait_for(std::size_t n) {
    std::unique_lock lock(_mutex);
    _cv.wait_for(lock, 10s, [&] { return _lines.size() >= n; });
    return _lines.size() >= n ? _lines[n - 1] : std::string();
  }
  std::size_t count() {
    std::lock_guard lock(_mutex);
    return _lines.size();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<std::string> _lines;
};

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(SharedObjectPool, FullPoolWaitsUntilAnObjectGoesBack) {
  pool_log log;
  rest::shared_object_pool<std::string> pool;
  ASSERT_EQ(pool.capacity(), 32u);
  std::vector<std::shared_ptr<std::string>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(pool.acquire("object " + std::to_string(i)));
  }
  EXPECT_EQ(pool.in_use(), 32u);
  EXPECT_EQ(log.count(), 0u);  // nobody waited so far

  auto taker = std::async(std::launch::async, [&] { return pool.acquire("the 33rd"); });
  const std::string line = log.wait_for(1);
  EXPECT_TRUE(ends_with(line, "Waiting for a pooled object, in use: 32, max pool size: 32"))
      << line;
  // The line is written just before the wait: the taker is blocked and holds nothing.
  EXPECT_EQ(taker.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(pool.in_use(), 32u);

  // A copy keeps the object in use; the last reference gives it back and wakes the taker.
  auto copy = held.back();
  held.pop_back();
  EXPECT_EQ(taker.wait_for(0s), std::future_status::timeout);
  copy.reset();
  const auto got = taker.get();
  EXPECT_EQ(*got, "the 33rd");
  EXPECT_EQ(pool.in_use(), 32u);
}

TEST(SharedObjectPool, CancelRefusesWaitingAndLaterTakers) {
  pool_log log;
  rest::shared_object_pool<int> pool(2);
  auto a = pool.acquire(1);
  auto b = pool.acquire(2);
  std::vector<std::future<std::shared_ptr<int>>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return pool.acquire(3); }));
  }
  log.wait_for(2);  // both are waiting
  pool.cancel();
  for (auto& w : waiting) {
    try {
      (void)w.get();
      ADD_FAILURE() << "a waiter got an object from a cancelled pool";
    } catch (const rest::cancelled_exception& e) {
      EXPECT_STREQ(e.what(), "The shared object pool has been cancelled");
    }
  }
  EXPECT_THROW((void)pool.acquire(4), rest::cancelled_exception);
  // Objects in use stay valid and still go back.
  EXPECT_EQ(*a + *b, 3);
  a.reset();
  EXPECT_EQ(pool.in_use(), 1u);
}

struct throws_on_build {
  explicit throws_on_build(bool fail) {
    if (fail) {
      throw std::runtime_error("build failed");
    }
  }
};

TEST(SharedObjectPool, FailedBuildGivesThePlaceBackAndObjectsOutliveThePool) {
  std::shared_ptr<throws_on_build> survivor;
  {
    rest::shared_object_pool<throws_on_build> pool(1);
    EXPECT_THROW((void)pool.acquire(true), std::runtime_error);
    EXPECT_EQ(pool.in_use(), 0u);
    survivor = pool.acquire(false);
  }
  survivor.reset();  // returns to a pool that no longer exists: no crash, no leak (ASan)
}

TEST(HttpClientPools, GetPostAndProxyPoolsAreSeparateAndCancellable) {
  pool_log log;
  rest::http_client client;
  const rest::uri_builder target("http://127.0.0.1:9/x");
  std::vector<std::shared_ptr<rest::http_request>> gets;
  for (std::size_t i = 0; i < rest::http_client::pool_capacity; ++i) {
    gets.push_back(client.get(target));
  }
  // POST requests come from their own pool.
  auto post = client.post(target);
  EXPECT_EQ(post->method(), rest::http_method::post);

  auto waiting_get = std::async(std::launch::async, [&] { return client.get(target); });
  EXPECT_TRUE(ends_with(log.wait_for(1), ", max pool size: 32"));
  gets.pop_back();
  const auto got = waiting_get.get();
  EXPECT_EQ(got->method(), rest::http_method::get);
  EXPECT_EQ(got->target().host(), "127.0.0.1");

  // Through a proxy each request also holds a proxy wrapper; the request stays whole.
  auto proxy = std::make_shared<rest::http_proxy>(rest::uri_builder("http://127.0.0.1:3128"));
  client.reset_proxy(proxy);
  gets.pop_back();
  auto proxied = client.get(target);
  EXPECT_EQ(proxied->target().path(), "/x");
  std::shared_ptr<rest::http_proxy> none;
  client.reset_proxy(none);

  auto waiting_post = std::async(std::launch::async, [&] {
    std::vector<std::shared_ptr<rest::http_request>> posts;
    for (std::size_t i = 0; i <= rest::http_client::pool_capacity; ++i) {
      posts.push_back(client.post(target));  // the last one waits: `post` is still held
    }
    return posts.size();
  });
  log.wait_for(2);
  client.cancel_pools();
  try {
    (void)waiting_post.get();
    ADD_FAILURE() << "no exception";
  } catch (const rest::cancelled_exception& e) {
    EXPECT_STREQ(e.what(), "The shared object pool has been cancelled");
  }
  EXPECT_THROW((void)client.get(target), rest::cancelled_exception);
}

}  // namespace
