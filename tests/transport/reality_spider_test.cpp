// The decoy spider's pure parts: range draws and link extraction.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/tuning.h"
#include "tests/support/run_task.h"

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

}  // namespace
}  // namespace quarn::transport
