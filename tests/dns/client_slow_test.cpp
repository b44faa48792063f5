// The DNS client's default query timeout (5 s) against a silent server.

#include <chrono>

#include <gtest/gtest.h>

#include "dns/client.h"
#include "tests/dns/dns_peers.h"
#include "tests/dns/query_test_util.h"

namespace quarn::dns {
namespace {

using namespace std::chrono_literals;

TEST(ClientTimeoutSlow, DefaultTimeoutIsFiveSeconds) {
  // Returning an empty list sends nothing back, so only the client's own timeout can end the
  // query.
  test::ScriptedUdpServer server([](const test::PeerBytes&) { return std::vector<test::PeerBytes>{}; });
  const auto start = std::chrono::steady_clock::now();
  auto r = test::run(DnsClient::udp(server.addr())->query("silent.test", RecordType::A));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "query timed out after 5s");
  // The lower bound leaves 100 ms for timer slack; the upper one is wide, so that a loaded machine
  // does not fail the test.
  EXPECT_GE(elapsed, 4900ms);
  EXPECT_LT(elapsed, 8s);
}

}  // namespace
}  // namespace quarn::dns
