// The decoy spider: range draws, link extraction, the bounds of the
// remembered paths, and the limit on runs at once (against a silent server).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/tuning.h"
#include "tests/support/loopback_acceptor.h"
#include "tests/support/run_task.h"
#include "tests/transport/tls_test_peers.h"

#include "transport/reality_spider.h"

namespace quarn::transport {
namespace {

TEST(RealitySpider, RangeDraws) {
  EXPECT_EQ(draw_spider_range({5, 5}), 5u);
  EXPECT_EQ(draw_spider_range({0, 0}), 0u);
  EXPECT_EQ(draw_spider_range({9, 3}), 9u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 400; ++i) seen.insert(draw_spider_range({3, 7}));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{3, 4, 5, 6}));
}

TEST(RealitySpider, ExtractsSameSiteDirectoryLinks) {
  const std::string page =
      R"(<a href="/a">a</a> <a href="https://decoy.test/b">b</a> <a href="/c.html">c</a>)"
      R"( <a href="https://other.test/x">x</a> <a href="docs">d</a> <a href='/e'>e</a> <a href="">)"
      R"( <a href="/unterminated)";
  EXPECT_EQ(extract_paths(page, "https://decoy.test"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(extract_paths("", "https://decoy.test").empty());
}

TEST(RealitySpider, UnknownNameStartsAtTheRoot) { EXPECT_EQ(choose_path("never-seen.test"), "/"); }

// The return delay stays below half the dial deadline, whatever was drawn.
TEST(RealitySpider, ReturnDelayStaysInsideTheDialDeadline) {
  const RuntimeTuning saved = runtime_tuning();
  RuntimeTuning tuning = saved;
  tuning.dial_timeout = std::chrono::milliseconds(400);
  configure_runtime_tuning(tuning);
  RealityConfig config;
  config.spider_ranges[4] = {10000, 10000};
  const auto start = std::chrono::steady_clock::now();
  auto r = test_support::run(reject_with_spider(nullptr, "decoy.test", config));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  configure_runtime_tuning(saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "tls handshake: " + std::string(kSpiderRejected));
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

// At most kMaxSpiderNames names are remembered, each with at most
// kMaxSpiderPaths paths; pages of a name without an entry add nothing.
TEST(RealitySpider, RememberedPathsAreBounded) {
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<a href=\"/p" + std::to_string(i) + "\">";
  remember_spider_start("bounded.test", "/start");
  remember_spider_page("bounded.test", page);
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) seen.insert(choose_path("bounded.test"));
  EXPECT_EQ(seen.size(), kMaxSpiderPaths);
  EXPECT_TRUE(seen.contains("/start"));

  for (std::size_t i = 0; i < kMaxSpiderNames + 10; ++i) remember_spider_start("n" + std::to_string(i) + ".test", "/n");
  std::size_t named = 0;
  for (std::size_t i = 0; i < kMaxSpiderNames + 10; ++i) named += choose_path("n" + std::to_string(i) + ".test") == "/n";
  EXPECT_LT(named, kMaxSpiderNames);  // the names of the other cases took places first
  EXPECT_GT(named, 0u);
  remember_spider_page("n" + std::to_string(kMaxSpiderNames + 9) + ".test", page);
  EXPECT_EQ(choose_path("n" + std::to_string(kMaxSpiderNames + 9) + ".test"), "/");
}

// A decoy that accepts and never answers: each connection notes the bytes
// it received before its end.
class SilentDecoy {
 public:
  std::uint16_t port() const { return acceptor_.port(); }
  std::vector<std::size_t> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> ended_;
  test_support::LoopbackAcceptor acceptor_{[this](int fd) {
                                             std::size_t total = 0;
                                             char buf[512];
                                             for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += n;
                                             std::lock_guard lock(mutex_);
                                             ended_.push_back(total);
                                           },
                                           "silent decoy"};
};

// Five rejections at once: four runs browse (the HTTP/2 preface reaches the
// decoy), the fifth connection is closed with nothing sent.
TEST(RealitySpider, AtMostFourRunsAtOnce) {
  SilentDecoy decoy;
  const auto body = [&]() -> Task<std::vector<std::size_t>> {
    const RealityConfig config;
    for (int i = 0; i < 5; ++i) {
      auto lower = co_await testing::dial(decoy.port());
      if (!lower) co_return std::vector<std::size_t>{};
      ConnPtr stream = std::move(lower).value();
      auto r = co_await reject_with_spider(std::move(stream), "silent.test", config);
      if (r) co_return std::vector<std::size_t>{};
    }
    const std::size_t runs = spider_runs_in_progress();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (decoy.ended().empty() && std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    auto out = decoy.ended();
    out.push_back(runs);
    co_return out;
  };
  const auto got = test_support::run(body());
  EXPECT_EQ(got, (std::vector<std::size_t>{0, kMaxSpiderRuns}));
  // The runs end with their event loop.
  EXPECT_EQ(spider_runs_in_progress(), 0u);
}

}  // namespace
}  // namespace quarn::transport
