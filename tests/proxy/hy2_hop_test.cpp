// A long Hysteria2 transfer while the client hops across eleven server ports
// every five seconds: the one connection survives every rotation and the
// server sees datagrams on several of its ports.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "proxy/hy2.h"
#include "proxy/hy2_client.h"
#include "tests/proxy/hy2_peer.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(Hy2Hopping, TransferSurvivesRotationsAcrossElevenPorts) {
  QUARN_REQUIRE_PROGRAM(QUARN_HY2_SERVER);
  ASSERT_TRUE(transport::add_test_root(transport::testing::TestPki::get().root.der));
  transport::testing::TempDir dir;
  proxy_test::NginxPeer nginx;
  proxy_test::SocatUdpEcho echo;
  proxy_test::Hy2Server server(dir, {"-password", "hy2-secret", "-hop-ports", "11"});
  Hy2Options o;
  o.name = "hop";
  o.server = "127.0.0.1";
  o.port = server.port();
  o.password = "hy2-secret";
  o.sni = "localhost";
  o.ports = fmt::format("{}-{}", server.hop_base(), server.hop_base() + 10);
  o.hop_interval = std::make_pair(5, 5);
  auto created = Hy2Adapter::create(std::move(o));
  ASSERT_TRUE(created) << created.error();
  auto a = *created;

  std::string outcome = test_support::run_threaded([](std::shared_ptr<Hy2Adapter> a, std::uint16_t web,
                                                      const std::vector<std::uint8_t>* blob,
                                                      SocketAddr udp_echo) -> Task<std::string> {
    const auto until = std::chrono::steady_clock::now() + 60s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
      Metadata md;
      md.destination_ip = IpAddr::v4(127, 0, 0, 1);
      md.destination_port = web;
      auto got = co_await proxy_test::fetch_blob(*a, md, *blob);
      if (got != "ok") co_return fmt::format("fetch {}: {}", rounds, got);
      if (rounds % 8 == 0) {
        std::vector<std::size_t> sizes{100, 1400};
        auto u = co_await proxy_test::echo_datagrams(*a, udp_echo, std::move(sizes));
        if (u != "ok") co_return fmt::format("udp {}: {}", rounds, u);
      }
      ++rounds;
    }
    std::promise<void> settled;
    boost::asio::post(proxy::hy2::hy2_quic_runtime(0), [&settled] { settled.set_value(); });
    settled.get_future().wait();
    co_return std::string("ok");
  }(a, nginx.port(), &nginx.blob(), proxy_test::loopback4(echo.port())), test_support::kTestLoopThreads, 120s);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(server.handshakes(), 1u) << server.log();
  EXPECT_GE(server.ports_reached(), 4u) << server.log();
}

}  // namespace
}  // namespace quarn
