// The decoy spider's pure parts: range draws and link extraction.
#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace quarn::transport
