// Groups and health checks end to end on loopback: two microsocks upstreams
// (one behind a forwarder that delays every connection), tinyproxy and nginx
// answering the probe URL, all started by the tests.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/dial.h"
#include "config/proxy_parser.h"
#include "proxy/groups.h"
#include "proxy/health_check.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/peer_process.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using proxy_test::NginxPeer;
using proxy_test::PeerProcess;
using proxy_test::run;
using proxy_test::TinyproxyPeer;

class MicrosocksPeer {
 public:
  MicrosocksPeer() {
    port_ = proxy_test::free_port();
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/microsocks", std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)});
    proxy_test::wait_for_tcp(*process_, port_, "microsocks");
  }
  std::uint16_t port() const { return port_; }
  void stop() { process_->stop(); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// Accepts on 127.0.0.1, waits `delay`, then relays to `target`.
class DelayForwarder {
 public:
  DelayForwarder(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    fd_ = test_support::bound_socket(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~DelayForwarder() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) workers_.emplace_back([this, c] { relay(c); });
    }
  }
  void relay(int c) {
    std::this_thread::sleep_for(delay_);
    const int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(target_);
    if (::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      char buf[16384];
      pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      while (!stop_) {
        if (::poll(p, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0) {
            done = true;
            break;
          }
          proxy_test::ScriptedTcpServer::send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (done) break;
      }
    }
    ::close(u);
    ::close(c);
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

ProxyPtr build(const std::string& yaml_text) {
  auto node = yaml::load(yaml_text);
  EXPECT_TRUE(node.has_value());
  auto p = config::parse_proxy_node(*node);
  if (!p) throw std::runtime_error(p.error());
  return *p;
}

ProxyPtr socks(const std::string& name, std::uint16_t port) {
  return build("{name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}");
}

class GroupsReal : public ::testing::Test {
 public:
  static void SetUpTestSuite() { nginx_ = new NginxPeer(4096); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/blob"; }
  Metadata blob_target() const {
    Metadata md;
    md.host = "127.0.0.1";
    md.destination_port = nginx_->port();
    return md;
  }
  Task<void> probe_all(std::vector<ProxyPtr> proxies, bool force) {
    config::ProxyMap unused;
    config::ProviderMap none;
    (void)unused;
    (void)none;
    NamedProxies list;
    for (auto& p : proxies) list.emplace_back(std::string(p->name()), p);
    co_await probe_many_bounded_detailed_with_force(std::move(list), url(), std::nullopt, 5s, force, nullptr);
  }
  static NginxPeer* nginx_;
};
NginxPeer* GroupsReal::nginx_ = nullptr;

std::shared_ptr<UrlTestGroup> url_test(std::vector<ProxyPtr> members, std::uint16_t tolerance = 20) {
  return std::make_shared<UrlTestGroup>("auto", std::move(members), std::vector<ProviderProxiesPtr>{}, tolerance);
}

TEST_F(GroupsReal, UrlTestPicksTheFasterUpstreamAndMovesWhenItStops) {
  MicrosocksPeer fast_peer;
  MicrosocksPeer slow_peer;
  DelayForwarder slowed(slow_peer.port(), 300ms);
  ProxyPtr slow = socks("slow", slowed.port());
  ProxyPtr fast = socks("fast", fast_peer.port());
  auto group = url_test({slow, fast});
  // With unified delay on, a reused connection times only the second HEAD,
  // which hides the slow connect; time the whole probe instead.
  set_unified_delay(false);
  run(probe_all({slow, fast}, true));
  EXPECT_GT(slow->last_delay(), fast->last_delay());
  EXPECT_GE(slow->last_delay(), 300);
  EXPECT_EQ(group->pick_for_dial()->name(), "fast");
  EXPECT_EQ(run(proxy_test::fetch_blob(*group, blob_target(), nginx_->blob())), "ok");

  fast_peer.stop();
  run(probe_all({slow, fast}, true));
  EXPECT_FALSE(fast->alive());
  EXPECT_TRUE(slow->alive());
  EXPECT_EQ(group->pick_for_dial()->name(), "slow");
  EXPECT_EQ(run(proxy_test::fetch_blob(*group, blob_target(), nginx_->blob())), "ok");
  set_unified_delay(true);
}

TEST_F(GroupsReal, FallbackUsesTheFirstAliveMemberAndLoadBalanceSkipsTheDeadOne) {
  MicrosocksPeer a_peer;
  MicrosocksPeer b_peer;
  ProxyPtr a = socks("a", a_peer.port());
  ProxyPtr b = socks("b", b_peer.port());
  FallbackGroup fallback("fb", {a, b}, {});
  LoadBalanceGroup lb("lb", {a, b}, LoadBalanceStrategy::RoundRobin);
  run(probe_all({a, b}, true));
  EXPECT_EQ(fallback.current(), "a");
  EXPECT_EQ(lb.select(blob_target())->name(), "a");
  EXPECT_EQ(lb.select(blob_target())->name(), "b");

  a_peer.stop();
  run(probe_all({a, b}, true));
  EXPECT_EQ(fallback.current(), "b");
  EXPECT_EQ(run(proxy_test::fetch_blob(fallback, blob_target(), nginx_->blob())), "ok");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lb.select(blob_target())->name(), "b");
  EXPECT_EQ(run(proxy_test::fetch_blob(lb, blob_target(), nginx_->blob())), "ok");
}

// tinyproxy then a SOCKS5 server: the fetch goes through, a closed port at
// the end fails at hop 1, and with the SOCKS5 server stopped the chain fails
// at hop 0 (tinyproxy cannot open its tunnel).
template <class Peer>
void check_relay(Peer& socks_peer, GroupsReal& t) {
  TinyproxyPeer tiny({socks_peer.port()});
  ProxyPtr http_hop = build("{name: tiny, type: http, server: 127.0.0.1, port: " + std::to_string(tiny.port()) + "}");
  ProxyPtr socks_hop = socks("hop2", socks_peer.port());
  config::ProxyMap map{{"tiny", http_hop}, {"hop2", socks_hop}};
  config::RawProxyGroup raw;
  raw.name = "chain";
  raw.type = "relay";
  raw.proxies = std::vector<std::string>{"tiny", "hop2"};
  auto relay = config::parse_proxy_group_inner(raw, map, {}, nullptr);
  ASSERT_TRUE(relay.has_value()) << relay.error();
  EXPECT_EQ(run(proxy_test::fetch_blob(**relay, t.blob_target(), t.nginx_->blob())), "ok");

  // The last hop fails to reach a closed port: its error, under hop 1.
  auto dial_error = [&](const Metadata& target) {
    return run([&]() -> Task<QuarnError> {
      const DialContext ctx;
      auto c = co_await (*relay)->dial_tcp(target, ctx);
      co_return c ? QuarnError::other("connected") : c.error();
    }());
  };
  Metadata closed = t.blob_target();
  closed.destination_port = proxy_test::free_port();
  const QuarnError last_hop = dial_error(closed);
  ASSERT_EQ(last_hop.kind(), QuarnError::Kind::RelayHopFailed) << last_hop.to_string();
  EXPECT_EQ(last_hop.hop(), 1u);
  ASSERT_NE(last_hop.inner(), nullptr);
  EXPECT_EQ(last_hop.inner()->kind(), QuarnError::Kind::Socks5ConnectFailed);
  EXPECT_EQ(last_hop.to_string(), "relay chain failed at hop 1: " + last_hop.inner()->to_string());

  // With the SOCKS5 server stopped, tinyproxy cannot open the tunnel to it:
  // the chain fails at hop 0 with tinyproxy's answer.
  socks_peer.stop();
  const QuarnError stopped = dial_error(t.blob_target());
  EXPECT_EQ(stopped.to_string(), "relay chain failed at hop 0: HTTP CONNECT failed with status 500");
}

TEST_F(GroupsReal, RelayThroughTinyproxyThenMicrosocks) {
  MicrosocksPeer socks_peer;
  check_relay(socks_peer, *this);
}

TEST_F(GroupsReal, RelayThroughTinyproxyThenDante) {
  QUARN_REQUIRE_ROOT("dante, which runs as root");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/danted");
  proxy_test::PlainDantePeer dante;
  check_relay(dante, *this);
}

TEST_F(GroupsReal, RelayHopToABracketedIpv6Server) {
  // tinyproxy reaches the SOCKS5 hop named by "[::1]:port" only when the
  // brackets are taken off the host.
  const std::uint16_t port = proxy_test::free_port();
  PeerProcess peer("/usr/bin/microsocks", {"microsocks", "-i", "::1", "-p", std::to_string(port)});
  test_support::wait_for_tcp(peer, port, "microsocks", true);
  TinyproxyPeer tiny({port});
  ProxyPtr http_hop = build("{name: tiny, type: http, server: 127.0.0.1, port: " + std::to_string(tiny.port()) + "}");
  ProxyPtr v6 = build("{name: v6, type: socks5, server: '::1', port: " + std::to_string(port) + "}");
  EXPECT_EQ(v6->addr(), "[::1]:" + std::to_string(port));
  const Metadata hop = metadata_for_proxy(*v6);
  EXPECT_EQ(hop.host.view(), "::1");
  EXPECT_EQ(hop.destination_port, port);
  RelayGroup relay("r", {http_hop, v6});
  EXPECT_EQ(run(proxy_test::fetch_blob(relay, blob_target(), nginx_->blob())), "ok");
}

TEST_F(GroupsReal, ConcurrentProbesOfOneProxyShareOneDial) {
  MicrosocksPeer peer;
  DelayForwarder slowed(peer.port(), 200ms);
  ProxyPtr p = socks("shared", slowed.port());
  const auto before = probe_dials_started();
  auto outcomes = run([&]() -> Task<std::pair<ProbeOutcome, ProbeOutcome>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = probe_and_record_with_force(p, url(), std::nullopt, 5s, true);
    auto b = probe_and_record_with_force(p, url(), std::nullopt, 5s, true);
    auto both = std::move(a) && std::move(b);
    auto [x, y] = co_await std::move(both);
    co_return std::make_pair(x, y);
  }());
  EXPECT_EQ(probe_dials_started() - before, 1u);
  EXPECT_TRUE(outcomes.first.ok());
  EXPECT_EQ(outcomes.first, outcomes.second);
  EXPECT_EQ(p->delay_history().size(), 1u);
}

TEST_F(GroupsReal, ProcessWideProbeLimitHolds) {
  MicrosocksPeer peer;
  DelayForwarder slowed(peer.port(), 150ms);
  ASSERT_TRUE(configure_health_check_concurrency(std::make_pair(std::size_t{1}, std::size_t{3})).has_value());
  reset_probes_running_peak();
  std::vector<ProxyPtr> proxies;
  for (int i = 0; i < 8; ++i) proxies.push_back(socks("p" + std::to_string(i), slowed.port()));
  run([&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = probe_all({proxies.begin(), proxies.begin() + 4}, true);
    auto second = probe_all({proxies.begin() + 4, proxies.end()}, true);
    auto both = std::move(first) && std::move(second);
    co_await std::move(both);
  }());
  EXPECT_LE(probes_running_peak(), 3u);
  EXPECT_GE(probes_running_peak(), 1u);
  for (auto& p : proxies) EXPECT_TRUE(p->alive());
  ASSERT_TRUE(configure_health_check_concurrency(std::nullopt).has_value());
}

TEST_F(GroupsReal, SelectorChoiceSurvivesARestartThroughItsStore) {
  MicrosocksPeer a_peer;
  MicrosocksPeer b_peer;
  transport::testing::TempDir dir;
  const auto path = dir.path() / "selector-cache.json";
  config::ProxyMap map{{"a", socks("a", a_peer.port())}, {"b", socks("b", b_peer.port())}};
  config::RawProxyGroup raw;
  raw.name = "pick";
  raw.type = "select";
  raw.proxies = std::vector<std::string>{"a", "b"};
  {
    auto store = SelectorStore::open(path);
    auto g = config::parse_proxy_group_inner(raw, map, {}, store);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->current(), "a");
    auto* sel = const_cast<SelectorGroup*>((*g)->template as_any<SelectorGroup>());
    ASSERT_NE(sel, nullptr);
    EXPECT_TRUE(sel->select("b"));
  }
  auto store = SelectorStore::open(path);
  auto g = config::parse_proxy_group_inner(raw, map, {}, store);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->current(), "b");
  b_peer.stop();
  auto failed = run([&]() -> Task<bool> {
    const DialContext ctx;
    const Metadata target = blob_target();
    auto c = co_await (*g)->dial_tcp(target, ctx);
    co_return !c;
  }());
  EXPECT_TRUE(failed);  // the selection is used even while its upstream is down
}


// The dispatcher side of a health-check loop: a fixed table and a record of
// the latency events.
class TableHost final : public HealthCheckHost {
 public:
  explicit TableHost(ProxyTable table) : table_(std::make_shared<const ProxyTable>(std::move(table))) {}
  std::shared_ptr<const ProxyTable> proxy_table() const override { return table_; }
  void release_unused_health_check_connections(const ProxyPtr&) override { ++released; }
  void record_latency(std::string_view source, std::string_view group, std::string_view proxy, std::string_view,
                      std::uint16_t delay, std::string_view error) override {
    events.push_back(std::string(source) + " " + std::string(group) + " " + std::string(proxy) + " " +
                     (delay ? "up" : "down") + " " + std::string(error));
  }
  int released = 0;
  std::vector<std::string> events;

 private:
  std::shared_ptr<const ProxyTable> table_;
};

TEST_F(GroupsReal, HealthCheckTickProbesTheGroupsMembers) {
  MicrosocksPeer up_peer;
  ProxyPtr up = socks("up", up_peer.port());
  ProxyPtr down = socks("down", proxy_test::free_port());
  auto group = url_test({up, down});
  auto host = std::make_shared<TableHost>(ProxyTable{{"auto", group}, {"up", up}, {"down", down}});
  HealthCheckSpec spec;
  spec.name = "auto";
  spec.url = url();
  auto counts = run(run_health_check_tick(spec, *host));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, std::make_pair(1u, 2u));
  EXPECT_EQ(host->released, 2);
  ASSERT_EQ(host->events.size(), 2u);
  std::sort(host->events.begin(), host->events.end());
  EXPECT_TRUE(host->events[0].starts_with("health_check auto down down dial: ")) << host->events[0];
  EXPECT_EQ(host->events[1], "health_check auto up up ");
  EXPECT_FALSE(down->alive());
  EXPECT_EQ(group->pick_for_dial()->name(), "up");

  spec.name = "missing";
  EXPECT_FALSE(run(run_health_check_tick(spec, *host)).has_value());
  spec.name = "up";  // not a group
  EXPECT_FALSE(run(run_health_check_tick(spec, *host)).has_value());
}

TEST_F(GroupsReal, IntervalZeroChecksOnceAndStops) {
  MicrosocksPeer up_peer;
  ProxyPtr up = socks("up", up_peer.port());
  auto host = std::make_shared<TableHost>(ProxyTable{{"g", url_test({up})}, {"up", up}});
  HealthCheckSpec spec;
  spec.name = "g";
  spec.url = url();
  spec.interval_secs = 0;
  run(run_health_check_loop(spec, host), 10s);  // returns instead of looping
  EXPECT_EQ(host->events.size(), 1u);
  spec.lazy = true;
  run(run_health_check_loop(spec, host), 10s);
  EXPECT_EQ(host->events.size(), 1u);
}

}  // namespace
}  // namespace quarn
