// The request-head deadline of the HTTP proxy inbound: ten seconds for a
// complete head, whether the client sends nothing or stops half way.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/listener/http_inbound_peers.h"

namespace quarn::listener::test {
namespace {

TEST(HttpHeadDeadline, SilentAndStalledClientsAreClosedAfterTenSeconds) {
  auto dialer = std::make_shared<DirectTestDialer>();
  ProxyUnderTest proxy(dialer);
  CaptureSink sink;
  // Both at once, so the run waits out the deadline a single time.
  RawClient silent(proxy.port());
  RawClient stalled(proxy.port());
  silent.send("");
  stalled.send("GET http://a/ HTTP/1.1\r\nHost: a\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.closed_within(9000));
  EXPECT_FALSE(stalled.closed_within(0));
  EXPECT_TRUE(silent.closed_within(3000));
  EXPECT_TRUE(stalled.closed_within(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
  EXPECT_EQ(dialer->dial_count(), 0u);
  EXPECT_EQ(sink.count(log::Level::Debug, "HTTP proxy connection ended with an error"), 2);
}

}  // namespace
}  // namespace quarn::listener::test
