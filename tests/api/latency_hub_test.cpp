// The latency event hub: the bounded cache of the latest event per target,
// its order and eviction, the event's JSON and the live subscription.

#include <gtest/gtest.h>

#include <string>

#include "api/latency_hub.h"

namespace quarn::api {
namespace {

// The payloads' "proxy" members in cache order.
std::string proxies_in(const std::string& snapshot) {
  std::string out;
  std::size_t at = 0;
  while ((at = snapshot.find("\"proxy\":\"", at)) != std::string::npos) {
    at += 9;
    const std::size_t end = snapshot.find('"', at);
    if (!out.empty()) out += ",";
    out += snapshot.substr(at, end - at);
  }
  return out;
}

TEST(LatencyHub, EvictsInFirstSeenOrder) {
  LatencyEventHub hub(2);
  hub.record("proxy_delay", "", "A", "http://x", 10, "");
  hub.record("proxy_delay", "", "B", "http://x", 20, "");
  hub.record("proxy_delay", "", "A", "http://x", 30, "");
  EXPECT_EQ(proxies_in(hub.snapshot()), "A,B");
  EXPECT_NE(hub.snapshot().find("\"delay\":30"), std::string::npos) << "the newer payload replaces the older in place";
  hub.record("proxy_delay", "", "C", "http://x", 40, "");
  EXPECT_EQ(proxies_in(hub.snapshot()), "B,C");
  EXPECT_EQ(hub.cached(), 2u);
}

TEST(LatencyHub, KeysDifferInEveryPartAndLimitTrims) {
  LatencyEventHub hub(100);
  hub.record("proxy_delay", "", "A", "http://x", 10, "");
  hub.record("proxy_delay", "", "A", "http://y", 10, "");
  hub.record("group_delay", "g", "A", "http://x", 10, "");
  hub.record("health_check", "g", "A", "http://x", 10, "");
  EXPECT_EQ(hub.cached(), 4u);
  hub.set_limit(1);
  hub.trim_to_limit(hub.limit());
  EXPECT_EQ(hub.cached(), 1u);
  EXPECT_NE(hub.snapshot().find("health_check"), std::string::npos);
  EXPECT_EQ(LatencyEventHub(5).snapshot(), "[]");
}

TEST(LatencyHub, EventJsonAndAlive) {
  struct Case {
    std::uint16_t delay;
    const char* error;
    bool alive;
  };
  const Case cases[] = {{0, "", false}, {120, "", true}, {120, "timeout", false}, {0, "refused", false}};
  for (const auto& c : cases) {
    LatencyEventHub hub(10);
    const std::string payload = hub.record("proxy_delay", "", "p", "u", c.delay, c.error);
    EXPECT_NE(payload.find(c.alive ? "\"alive\":true" : "\"alive\":false"), std::string::npos) << payload;
  }
  LatencyEvent e;
  e.sequence = 7;
  e.source = "group_delay_complete";
  e.group = "g\"1";
  e.url = "http://t";
  e.at = 1700000000000;
  e.results = std::map<std::string, std::int32_t>{{"b", -1}, {"a", 5}};
  EXPECT_EQ(e.to_json(),
            "{\"sequence\":7,\"source\":\"group_delay_complete\",\"group\":\"g\\\"1\",\"provider\":\"\",\"proxy\":\"\","
            "\"url\":\"http://t\",\"delay\":0,\"error\":\"\",\"alive\":false,\"at\":1700000000000,"
            "\"results\":{\"a\":5,\"b\":-1}}");
}

TEST(LatencyHub, SequenceStartsAtOneAndSubscriberSeesEachEventOnce) {
  LatencyEventHub hub(10);
  const std::string first = hub.record("proxy_delay", "", "A", "u", 1, "");
  EXPECT_NE(first.find("\"sequence\":1,"), std::string::npos) << first;
  auto [snapshot, rx] = hub.subscribe();
  EXPECT_EQ(snapshot, "[" + first + "]");
  const std::string second = hub.record("proxy_delay", "", "B", "u", 2, "");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace quarn::api
