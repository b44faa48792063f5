// Routing of one connection: fake-IP pre-handling, lazy DNS (one lookup per
// lazily routed connection, against a dnsmasq peer), modes, missing proxies,
// chains and the resolver's route classes; tunnel control.

#include <gtest/gtest.h>

#include "common/dial.h"
#include "tests/support/run_task.h"
#include "tests/tunnel/tunnel_test_support.h"

namespace quarn::tunnel {
namespace {

using test::NamedProxy;
using test::parse_rules;

// `current` is the member a group points at and `members` is its list, so named("A",
// AdapterType::Selector, "B") is a selector set to B. With both left out the result is a plain
// proxy, or a group that has no selection.
ProxyPtr named(std::string name, AdapterType type = AdapterType::Socks5, std::optional<std::string> current = {},
               std::optional<std::vector<std::string>> members = {}) {
  return std::make_shared<NamedProxy>(std::move(name), type, std::move(current), std::move(members));
}

// Keys come from the proxies themselves, so a map entry cannot carry a name its proxy does not
// have. emplace keeps the first of two proxies with equal names and drops the later one.
ProxyMap proxy_map(std::initializer_list<ProxyPtr> proxies) {
  ProxyMap m;
  for (const auto& p : proxies) m.emplace(std::string(p->name()), p);
  return m;
}

// The destination address is left unset on purpose: an address rule can then decide only after a
// lookup has filled it in.
Metadata host_meta(std::string_view host, std::uint16_t port = 443) {
  Metadata m;
  m.network = Network::Tcp;
  m.type = InboundType::Socks5;
  m.host = Metadata::lower_host(host);
  m.destination_port = port;
  m.source_ip = IpAddr::parse("127.0.0.1");
  m.source_port = 50000;
  return m;
}

class LazyDns : public ::testing::Test {
 protected:
  // The peer is shared by the suite's tests, and so are its query counts. A test that checks exact
  // counts must therefore use host names no other test asks for, as second.test does below.
  static void SetUpTestSuite() {
    set_find_process_mode(FindProcessMode::Off);
    dns_ = new test::LoggingDnsmasq({"--address=/inside.test/10.9.1.1", "--address=/outside.test/192.0.2.1",
                                     "--address=/second.test/10.9.2.2"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite. It is static
  // because those two functions are static and run outside any single test object.
  static test::LoggingDnsmasq* dns_;
};
test::LoggingDnsmasq* LazyDns::dns_ = nullptr;

TEST_F(LazyDns, OneQueryPerLazilyRoutedConnection) {
  struct Case {
    std::string host;
    std::string proxy;
    std::string rule;
    bool ip_set;
  };
  const std::vector<Case> cases = {
      {"inside.test", "A", "IP-CIDR", true},           // the IP rule matches after one lookup
      {"outside.test", "B", "DOMAIN-SUFFIX", true},    // resolved, IP rule misses, next rule
      {"missing.test", "B", "DOMAIN-SUFFIX", false},   // NXDOMAIN: no address, matching resumes
  };
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(dns_->addr()), std::make_shared<Statistics>(8));
  tunnel->update_proxies(proxy_map({named("A"), named("B")}));
  tunnel->update_rules(parse_rules({"IP-CIDR,10.9.0.0/16,A", "DOMAIN-SUFFIX,test,B", "MATCH,DIRECT"}));
  EXPECT_TRUE(tunnel->needs_ip_resolution());
  for (const auto& c : cases) {
    Metadata m = host_meta(c.host);
    // The metadata is passed by reference and receives the address that was looked up; the
    // destination_ip check below relies on that.
    auto d = test_support::run(tunnel->resolve_proxy_lazy(m));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->proxy->name(), c.proxy) << c.host;
    EXPECT_EQ(d->rule.view(), c.rule) << c.host;
    EXPECT_EQ(m.destination_ip.has_value(), c.ip_set) << c.host;
    // One lookup: one A query (and at most its AAAA twin).
    EXPECT_EQ(dns_->queries_for(c.host, "A"), 1) << c.host;
    EXPECT_LE(dns_->queries_for(c.host, ""), 2) << c.host;
  }
}

TEST_F(LazyDns, NoLookupWhenADomainRuleDecidesFirst) {
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(dns_->addr()), std::make_shared<Statistics>(8));
  tunnel->update_proxies(proxy_map({named("A"), named("B")}));
  tunnel->update_rules(parse_rules({"DOMAIN,second.test,B", "IP-CIDR,10.9.0.0/16,A"}));
  Metadata m = host_meta("second.test");
  auto d = test_support::run(tunnel->resolve_proxy_lazy(m));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->proxy->name(), "B");
  EXPECT_FALSE(m.destination_ip);
  EXPECT_EQ(dns_->queries_for("second.test", ""), 0);
}

TEST(Routing, ModesAndFallbacks) {
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(8));
  // With no rules at all, Rule mode has to end in the built-in Final decision, which goes to
  // DIRECT.
  tunnel->update_rules({});
  struct Case {
    TunnelMode mode;
    bool with_global;
    std::string rule;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {TunnelMode::Rule, false, "Final", "DIRECT"},  {TunnelMode::Direct, true, "Direct", "DIRECT"},
      {TunnelMode::Global, true, "Global", "GLOBAL"}, {TunnelMode::Global, false, "Direct", "DIRECT"},
  };
  for (const auto& c : cases) {
    // The GLOBAL group is present only where the case asks for it. Global mode without it falls
    // back to DIRECT and also reports the rule name Direct instead of Global.
    tunnel->update_proxies(c.with_global ? proxy_map({named("GLOBAL", AdapterType::Selector, "X")}) : ProxyMap{});
    tunnel->set_mode(c.mode);
    Metadata m = host_meta("x.test");
    auto d = test_support::run(tunnel->resolve_proxy_lazy(m));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rule.view(), c.rule);
    EXPECT_EQ(d->proxy->name(), c.proxy);
    EXPECT_TRUE(d->payload.empty());
  }
  // None of the four decisions came from a rule in the list, so no match counter may have been
  // created.
  EXPECT_TRUE(tunnel->statistics()->rule_match_counters().snapshot().empty());
}

TEST(Routing, MissingProxyGoesDirectWithItsRule) {
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(8));
  // The pointer to the compiled rules is kept so that identity can be compared: update_rules must
  // install a new instance, while update_proxies must carry the existing one over without
  // compiling again.
  auto compiled_before = tunnel->route_table()->compiled;
  tunnel->update_rules(parse_rules({"DOMAIN-SUFFIX,x.test,Gone"}));
  auto compiled = tunnel->route_table()->compiled;
  EXPECT_NE(compiled, compiled_before);
  tunnel->update_proxies(ProxyMap{});
  EXPECT_EQ(tunnel->route_table()->compiled, compiled);  // the same instance
  Metadata m = host_meta("a.x.test");
  // The rule names the adapter Gone, which is in no proxy map. The connection goes to DIRECT but
  // still reports the rule and payload that matched, so a log shows why it was routed that way.
  const RouteDecision d = tunnel->resolve_proxy_inner(m);
  EXPECT_EQ(d.proxy->name(), "DIRECT");
  EXPECT_EQ(d.rule.view(), "DOMAIN-SUFFIX");
  EXPECT_EQ(d.payload.view(), "x.test");
  auto snap = tunnel->statistics()->rule_match_counters().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // The counter is filed under the proxy really used, DIRECT, and not under the name written in
  // the rule.
  EXPECT_EQ(snap[0].action, "DIRECT");
}

TEST(Routing, ProxyChainAndLabel) {
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(8));
  // Self is a group that selects itself. Following selections must stop there and list it once, or
  // the walk would never end.
  tunnel->update_proxies(proxy_map({named("Proxy", AdapterType::Selector, "Auto"),
                                    named("Auto", AdapterType::URLTest, "HK-1"), named("HK-1"),
                                    named("Self", AdapterType::Selector, "Self")}));
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"Proxy", {"HK-1", "Auto", "Proxy"}, "Proxy[HK-1]"},
      {"DIRECT", {"DIRECT"}, "DIRECT"},
      {"Self", {"Self"}, "Self"},
  };
  for (const auto& c : cases) {
    // The chain runs from the final proxy outwards: Proxy selects Auto, Auto selects HK-1, which
    // gives HK-1, Auto, Proxy. The label then shows only the two ends, Proxy[HK-1], or a single
    // name when the chain has one entry.
    auto chain = tunnel->proxy_chain(c.name);
    std::vector<std::string> names;
    for (const auto& s : chain) names.emplace_back(s.view());
    EXPECT_EQ(names, c.chain);
    EXPECT_EQ(chain_label(chain), c.label);
  }
  EXPECT_EQ(chain_label({}), "");
  Metadata m = host_meta("example.com");
  m.process = "browser";
  m.source_ip = IpAddr::parse("192.168.1.5");
  m.source_port = 52311;
  const auto chain = tunnel->proxy_chain("Proxy");
  EXPECT_EQ((RouteLog{m, "DOMAIN-SUFFIX", "example.com", chain}.to_string()),
            "[TCP] browser(192.168.1.5:52311) --> example.com:443 match DOMAIN-SUFFIX(example.com) using Proxy[HK-1]");
}

TEST(Routing, DnsRouteClasses) {
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(8));
  // A and B select each other, so following them reaches no real proxy and the class stays
  // Undecided. REJECTED only starts like a reject name and has to count as an ordinary proxy.
  ProxyMap map = proxy_map({named("Real"), named("A", AdapterType::Selector, "B"),
                            named("B", AdapterType::Selector, "A"), named("NoSel", AdapterType::Selector),
                            named("REJECTED"), named("ToDirect", AdapterType::Selector, "DIRECT")});
  // Chains of groups: g1 -> g2 -> ... -> Real.
  for (int i = 1; i <= 8; ++i) {
    const std::string next = i == 8 ? "Real" : "g" + std::to_string(i + 1);
    map.emplace("g" + std::to_string(i), named("g" + std::to_string(i), AdapterType::Selector, next));
  }
  // The h chain has seven groups before Real and the g chain eight. That pins the depth limit from
  // both sides: h1 still resolves to Proxy, while g1 is given up as Undecided although it too ends
  // in Real.
  for (int i = 1; i <= 7; ++i) {
    const std::string next = i == 7 ? "Real" : "h" + std::to_string(i + 1);
    map.emplace("h" + std::to_string(i), named("h" + std::to_string(i), AdapterType::Selector, next));
  }
  tunnel->update_proxies(std::move(map));
  const auto table = tunnel->route_table();
  struct Case {
    std::string name;
    DnsRouteClass expected;
  };
  const std::vector<Case> cases = {
      {"DIRECT", DnsRouteClass::Direct},     {"REJECT-DROP", DnsRouteClass::Direct},
      {"Missing", DnsRouteClass::Direct},    {"Real", DnsRouteClass::Proxy},
      {"A", DnsRouteClass::Undecided},       {"NoSel", DnsRouteClass::Proxy},
      {"ToDirect", DnsRouteClass::Direct},   {"h1", DnsRouteClass::Proxy},
      {"g1", DnsRouteClass::Undecided},      {"REJECTED", DnsRouteClass::Proxy},
  };
  // A name absent from the map is classed Direct, in line with routing, where a missing proxy
  // falls back to DIRECT.
  for (const auto& c : cases) EXPECT_EQ(tunnel->classify_dns_route(*table, c.name), c.expected) << c.name;
  tunnel->set_mode(TunnelMode::Global);
  EXPECT_EQ(tunnel->match_route(host_meta("x.test")), DnsRouteClass::Direct);  // no GLOBAL proxy
}

TEST(Routing, FakeIpAndReverseLookup) {
  auto resolver = test::resolver_for(std::nullopt);
  resolver->set_fakeip_pools(std::make_shared<test::MapFakeIpPool>(std::vector<std::pair<IpAddr, std::string>>{
                                 {*IpAddr::parse("198.18.0.5"), "mapped.test"}}),
                             nullptr);
  auto tunnel = std::make_shared<TunnelInner>(resolver, std::make_shared<Statistics>(8));
  Metadata mapped;
  mapped.destination_ip = IpAddr::parse("198.18.0.5");
  // A fake address that the pool knows is replaced by its host name and then cleared, so later
  // steps work from the name and not from the placeholder address.
  EXPECT_TRUE(tunnel->pre_handle_metadata(mapped));
  EXPECT_EQ(mapped.host.view(), "mapped.test");
  EXPECT_FALSE(mapped.destination_ip);
  Metadata evicted;
  evicted.destination_ip = IpAddr::parse("198.18.0.9");
  EXPECT_FALSE(tunnel->pre_handle_metadata(evicted));
  Metadata real;
  real.destination_ip = IpAddr::parse("192.0.2.10");
  EXPECT_TRUE(tunnel->pre_handle_metadata(real));
  EXPECT_TRUE(real.destination_ip);
}

TEST(Routing, DomainOverrideOnlyForProxies) {
  auto tunnel =
      std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(8), true);
  struct Case {
    AdapterType type;
    bool overridden;
  };
  // Host starts out empty, so it equals the sniffed name only if the override was applied.
  // Selector and Socks5 take the name; Reject and Direct keep the metadata as it was. The address
  // survives in either case.
  for (const auto& c : std::vector<Case>{{AdapterType::Reject, false},
                                         {AdapterType::Direct, false},
                                         {AdapterType::Selector, true},
                                         {AdapterType::Socks5, true}}) {
    Metadata m;
    m.sniff_host = "sniffed.test";
    m.destination_ip = IpAddr::parse("192.0.2.1");
    tunnel->apply_proxy_domain_override(NamedProxy("P", c.type), m);
    EXPECT_EQ(m.host.view() == "sniffed.test", c.overridden);
    EXPECT_TRUE(m.destination_ip);
  }
}

TEST(TunnelControl, ReleaseUnusedHealthCheckConnections) {
  auto tunnel = std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(8));
  auto used = std::make_shared<NamedProxy>("used", AdapterType::Socks5);
  auto relayed = std::make_shared<NamedProxy>("relayed", AdapterType::Socks5);
  auto idle = std::make_shared<NamedProxy>("idle", AdapterType::Socks5);
  idle->release_result = 2;
  // used is the current choice of Sel, and relayed is a member of Chain, so both are still needed.
  // Only idle is referred to by no group. Chain also lists x, which has no map entry and must not
  // disturb the search.
  tunnel->update_proxies(proxy_map({used, relayed, idle, named("Sel", AdapterType::Selector, "used"),
                                    named("Chain", AdapterType::Relay, std::nullopt,
                                          std::vector<std::string>{"x", "relayed"})}));
  tunnel->release_unused_health_check_connections(*used);
  tunnel->release_unused_health_check_connections(*relayed);
  tunnel->release_unused_health_check_connections(*idle);
  // The test still holds the same proxy objects the map shares, so the call counters can be read
  // here. A needed proxy must not even be asked to release anything.
  EXPECT_EQ(used->released_calls, 0);
  EXPECT_EQ(relayed->released_calls, 0);
  EXPECT_EQ(idle->released_calls, 1);
}

}  // namespace
}  // namespace quarn::tunnel
