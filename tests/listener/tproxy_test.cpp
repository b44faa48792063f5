// The transparent-proxy listener on Linux: the nftables ruleset text, the
// bypass addresses of proxy servers, and end to end in a network namespace
// of its own: the table loaded with Debian's nft redirects curl, run as
// another user, to the listener, which relays to the original destination;
// dropping the listener deletes the table.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "listener/mixed.h"
#include "listener/tproxy.h"
#include "platform/tproxy_firewall.h"
#include "tests/platform/netns.h"
#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tests/tunnel/tunnel_test_support.h"

namespace quarn::listener {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TproxyRuleset, MinimalTableHasTheRedirectAndTheBypassRules) {
  const std::string text = platform::tproxy_ruleset(7893, 0, {});
  EXPECT_EQ(text,
            "table inet quarn_tproxy {}\n"
            "delete table inet quarn_tproxy\n"
            "table inet quarn_tproxy {\n"
            "  set bypass4 {\n    type ipv4_addr\n  }\n"
            "  set bypass6 {\n    type ipv6_addr\n  }\n"
            "  chain output {\n"
            "    type nat hook output priority -100; policy accept;\n"
            "    meta l4proto != tcp return\n"
            "    meta skuid 0 return\n"
            "    ip daddr 127.0.0.0/8 return\n"
            "    ip6 daddr ::1 return\n"
            "    ip daddr @bypass4 return\n"
            "    ip6 daddr @bypass6 return\n"
            "    meta nfproto ipv4 meta l4proto tcp redirect to :7893\n"
            "  }\n}\n");
  const std::string with = platform::tproxy_ruleset(
      1, 1000, {*IpAddr::parse("192.0.2.1"), *IpAddr::parse("2001:db8::1"), *IpAddr::parse("192.0.2.2")});
  EXPECT_NE(with.find("elements = { 192.0.2.1, 192.0.2.2 }"), std::string::npos) << with;
  EXPECT_NE(with.find("elements = { 2001:db8::1 }"), std::string::npos) << with;
  EXPECT_NE(with.find("meta skuid 1000 return"), std::string::npos);
}

TEST(TproxyBypass, ServerAddressesBecomeAddresses) {
  struct Case {
    const char* addr;
    std::vector<const char*> ips;
  } cases[] = {{"192.0.2.7:443", {"192.0.2.7"}},
               {"[2001:db8::7]:443", {"2001:db8::7"}},
               {"2001:db8::7", {"2001:db8::7"}},
               {"[2001:db8::7]", {"2001:db8::7"}},
               {"192.0.2.8", {"192.0.2.8"}},
               {"", {}},
               {"no-such-host.invalid:443", {}}};
  for (const auto& c : cases) {
    std::vector<IpAddr> want;
    for (auto* ip : c.ips) want.push_back(*IpAddr::parse(ip));
    EXPECT_EQ(server_addr_ips(c.addr), want) << c.addr;
  }
  const auto local = server_addr_ips("localhost:80");
  EXPECT_FALSE(local.empty());
}

TEST(AcceptErrors, RoutineErrorsAreRetriedWithGrowingDelay) {
  struct Case {
    int code;
    bool retried;
  } cases[] = {{ECONNABORTED, true}, {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
               {EINTR, true},        {ECONNRESET, true}, {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(accept_error_is_retried(IoError::from_errno(c.code)), c.retried) << c.code;
  }
  std::chrono::milliseconds d{0};
  std::vector<long> seen;
  for (int i = 0; i < 9; ++i) {
    d = next_accept_delay(d);
    seen.push_back(static_cast<long>(d.count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

Task<void> run_listener(std::shared_ptr<TProxyListener> listener) {
  auto r = co_await listener->run();
  if (!r) ADD_FAILURE() << "listener ended: " << r.error().to_string();
}

bool table_exists() {
  auto r = platform::run_command({"nft", "list", "table", "inet", "quarn_tproxy"});
  return r && r->exit_status == 0;
}

TEST(TproxyListener, RedirectsAnotherUsersCurlInANamespace) {
  QUARN_REQUIRE_ROOT("a network namespace");
  for (const char* program : {"/usr/sbin/nft", "/usr/bin/curl", "/usr/bin/setpriv"}) QUARN_REQUIRE_PROGRAM(program);
  QUARN_IN_NETNS(
      [] {
        ASSERT_TRUE(test::link_up("lo"));
        // A local address outside 127.0.0.0/8, so that it is redirected.
        ASSERT_TRUE(test::add_ipv4_address("lo:1", "10.200.0.1", "255.255.255.0"));
        // The origin: a small file served by Python on a non-loopback address.
        const std::filesystem::path dir = "/tmp/quarn-tproxy-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
        std::ofstream(dir / "file") << "redirected through the transparent proxy\n";
        test_support::PeerProcess origin("/usr/bin/python3", {"python3", "-m", "http.server", "8080", "--bind",
                                                              "10.200.0.1", "--directory", dir.string()});
        for (int i = 0; i < 200; ++i) {
          if (std::system("curl -s -o /dev/null --max-time 1 http://10.200.0.1:8080/file") == 0) break;
          std::this_thread::sleep_for(20ms);
        }

        auto stats = std::make_shared<tunnel::Statistics>(16);
        std::uint64_t downloaded = 0;
        {
          asio::io_context io;
          auto work = asio::make_work_guard(io);
          auto inner = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt), stats);
          inner->update_rules({});
          const std::uint16_t port = test_support::free_port();
          auto listener = std::make_shared<TProxyListener>("tproxy-test", std::nullopt,
                                                           SocketAddr(*IpAddr::parse("127.0.0.1"), port),
                                                           tunnel::Tunnel(inner), nullptr);
          auto task = run_listener(listener);
          asio::co_spawn(io, std::move(task), asio::detached);
          std::thread t([&] { io.run(); });
          for (int i = 0; i < 200 && !test_support::tcp_port_accepts(port); ++i) std::this_thread::sleep_for(20ms);
          EXPECT_TRUE(table_exists());

          FILE* p = ::popen(
              "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/curl -sS --max-time 10 "
              "http://10.200.0.1:8080/file 2>&1",
              "r");
          std::string out;
          char buf[4096];
          std::size_t n;
          while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
          const int status = ::pclose(p);
          EXPECT_EQ(WEXITSTATUS(status), 0) << out;
          EXPECT_EQ(out, "redirected through the transparent proxy\n");
          // The relay counts its bytes as it ends, just after curl has them.
          test_support::wait_until([&] { return stats->download_total.load() > 0; }, 5s);
          downloaded = stats->download_total.load();
          io.stop();
          t.join();
        }
        // The relayed bytes went through the listener's dispatcher.
        EXPECT_GT(downloaded, 0u);
        // Dropping the listener deleted the table.
        EXPECT_FALSE(table_exists());
        std::filesystem::remove_all(dir);
      },
      std::chrono::seconds(40));
}

}  // namespace
}  // namespace quarn::listener
