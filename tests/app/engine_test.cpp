// The engine run's pure pieces: listener bind addresses and the health-check
// specs taken from the groups.

#include <gtest/gtest.h>

#include "app/engine.h"
#include "config/proxy_parser.h"

namespace quarn {
namespace {

struct BindCase {
  const char* listen;
  const char* bound;  // nullptr: refused
};

TEST(ListenerBindAddress, AcceptsOnlyWholeAddresses) {
  const BindCase cases[] = {
      {"*", "::"},          {"0.0.0.0", "0.0.0.0"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},
      {"[::1]", nullptr},   {"localhost", nullptr}, {"127.0.0.1:7890", nullptr}, {"", nullptr},
      {"fe80::1%eth0", nullptr}, {"**", nullptr},
  };
  for (const auto& c : cases) {
    auto r = listener_bind_address("in", c.listen);
    if (c.bound) {
      // Must be an ASSERT: the next line dereferences r, which holds no address after a refusal.
      ASSERT_TRUE(r) << c.listen;
      EXPECT_EQ(r->to_string(), c.bound) << c.listen;
    } else {
      ASSERT_FALSE(r) << c.listen;
      // The refused text is quoted unchanged, so the empty case ends in "address '': invalid IP
      // address syntax".
      EXPECT_EQ(r.error().to_string(),
                std::string("listener 'in': invalid bind address '") + c.listen + "': invalid IP address syntax");
    }
  }
}

TEST(HealthCheckSpecs, OnlyUrlTestAndFallbackWithDefaults) {
  std::vector<config::RawProxyGroup> groups(5);
  groups[0].name = "auto";
  groups[0].type = "url-test";
  groups[1].name = "pick";
  groups[1].type = "select";
  groups[2].name = "backup";
  groups[2].type = "fallback";
  groups[2].interval = 60;
  groups[2].lazy = true;
  groups[2].url = "http://127.0.0.1/check";
  groups[3].name = "empty-url";
  groups[3].type = "url-test";
  // Set but empty, unlike the untouched url of groups[0]: the default must not replace it.
  groups[3].url = "";
  groups[4].name = "case";
  // Type names match by exact case, so this group yields no spec.
  groups[4].type = "URL-TEST";

  auto specs = config::extract_health_check_specs(groups);
  // Guards the indexing below. Specs keep group order with the others skipped, so groups[2]
  // becomes specs[1] and groups[3] becomes specs[2].
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "auto");
  EXPECT_EQ(specs[0].url, kDefaultHealthCheckUrl);
  EXPECT_EQ(specs[0].interval_secs, 300u);
  EXPECT_FALSE(specs[0].lazy);
  EXPECT_EQ(specs[1].name, "backup");
  EXPECT_EQ(specs[1].url, "http://127.0.0.1/check");
  EXPECT_EQ(specs[1].interval_secs, 60u);
  EXPECT_TRUE(specs[1].lazy);
  EXPECT_EQ(specs[2].url, "");
  EXPECT_TRUE(config::extract_health_check_specs({}).empty());
}

}  // namespace
}  // namespace quarn
