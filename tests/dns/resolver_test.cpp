// The resolver end to end on loopback: two dnsmasq instances with different
// answers (main and fallback pools, nameserver policy, fallback filter,
// rule-following pool choice), an unbound DNS-over-TLS upstream named by
// host name and found through a bootstrap nameserver, scripted UDP
// responders for answers on demand (TTLs, delays, silence, counting), the
// hosts tables, the in-flight sharing of concurrent lookups and the
// staggered pool race.

#include "dns/resolver.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "dns/client.h"
#include "dns/host_resolver_hook.h"
#include "dns/message.h"
#include "tests/dns/dns_peers.h"
#include "tests/dns/query_test_util.h"
#include "tests/dns/test_util.h"
#include "tests/support/stub_proxy.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ip;
using test::run;
using Clock = std::chrono::steady_clock;
using Ips = std::vector<IpAddr>;

// Runs during static initialisation, before the first test. With SIGPIPE ignored, a write to a
// connection that a peer has closed returns an error instead of ending the test process.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- Helpers -------------------------------------------------------------------------------------

NameServerEntry entry(std::string_view text, std::optional<std::string> proxy = std::nullopt) {
  // A parse failure is recorded as a non-fatal test failure and yields a default entry, so the
  // helper can still return by value. The proxy name is set after parsing and replaces one taken
  // from the text.
  auto e = NameServerEntry::parse(text);
  EXPECT_TRUE(e.has_value()) << text;
  NameServerEntry out = e ? *e : NameServerEntry{};
  if (proxy) out.proxy_name = std::move(proxy);
  return out;
}

std::vector<NameServerEntry> entries(std::initializer_list<std::string> texts) {
  std::vector<NameServerEntry> out;
  for (const auto& t : texts) out.push_back(entry(t));
  return out;
}

// Takes just the port from the address; the host is fixed to loopback.
std::string udp_url(const SocketAddr& a) { return "udp://127.0.0.1:" + std::to_string(a.port()); }

// An aggregate with defaults, so a test names only the lists it cares about. `defaults` are the
// nameservers that resolve the host names of other nameservers, and `proxy_servers` are those of
// the inner resolver for proxy server names.
struct BuildArgs {
  std::vector<NameServerEntry> nameservers{};
  std::vector<NameServerEntry> fallback{};
  std::vector<NameServerEntry> defaults{};
  std::vector<NameServerEntry> proxy_servers{};
  Resolver::Options options{};
  NamedProxies proxies{};
};

// Reads the tuning at the time of the call, so a TuningOverride has to be in place before it.
// Keeps the error for tests that expect the configuration to be refused.
BootstrapResult<std::shared_ptr<Resolver>> try_build(BuildArgs args) {
  const RuntimeTuning tuning = runtime_tuning();
  return run(Resolver::new_with_bootstrap_with_proxy_server_nameservers_and_tuning(
      std::move(args.nameservers), std::move(args.fallback), std::move(args.defaults), std::move(args.proxy_servers),
      std::move(args.options), args.proxies, tuning));
}

// Records a failure and returns null if the resolver cannot be built, which is why callers assert
// on the pointer before they use it. error() is evaluated only on the failure branch.
std::shared_ptr<Resolver> build(BuildArgs args) {
  auto r = try_build(std::move(args));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// Blocks until the lookup has finished. nullopt means that it produced no addresses to use.
std::optional<Ips> lookup(const std::shared_ptr<Resolver>& r, std::string name) {
  return run(r->lookup_actual_all(std::move(name)));
}

Ips ips(std::initializer_list<const char*> texts) {
  Ips out;
  for (const char* t : texts) out.push_back(ip(t));
  return out;
}

// A scripted UDP upstream: answers A questions from `table` with `ttl`
// (after `delay`), AAAA questions with an empty answer, unknown names with
// an empty answer; `silent` names get no answer at all. Records when each
// query arrived.
class ScriptedUpstream {
 public:
  struct Options {
    std::map<std::string, Ips> table{};
    std::uint32_t ttl = 300;
    std::chrono::milliseconds delay{0};
    // Applies to the whole server, not to single names. Queries still show up in arrivals(), but
    // not in asked(), because the handler returns before it notes the name.
    bool silent = false;
  };

  explicit ScriptedUpstream(Options options) : options_(std::move(options)) {
    // The handler captures `this`, so the object has to stay at one address for as long as the
    // server runs.
    server_ = std::make_unique<test::ScriptedUdpServer>([this](const test::PeerBytes& wire) {
      {
        std::lock_guard lock(mu_);
        // Taken before decoding and before the delay, so the time is that of the query's arrival
        // and not that of the answer.
        arrivals_.push_back(Clock::now());
      }
      auto q = decode(wire);
      // An empty list sends no datagram. The client then sees the same as with a lost packet and
      // has to run into its own time-out.
      if (!q || q->questions.empty() || options_.silent) return std::vector<test::PeerBytes>{};
      // Sleeps outside both locked sections, so a test can read the recorded arrivals while an
      // answer is being held back.
      if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
      std::string name = q->questions[0].name.to_string();
      // The final dot is dropped and the letters are lowered, so the table keys and the keys given
      // to asked() are written as plain lower-case names.
      if (!name.empty() && name.back() == '.') name.pop_back();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      {
        std::lock_guard lock(mu_);
        // An A question for race.test is noted as "race.test/A". Questions of other types share
        // the suffix "/other".
        asked_.push_back(name + "/" + (q->questions[0].type == RecordType::A ? "A" : "other"));
      }
      Message reply;
      const auto it = options_.table.find(name);
      // Just an A question with a table entry gets addresses. The rest get a well-formed reply
      // without answers, which a client can tell from silence.
      if (q->questions[0].type == RecordType::A && it != options_.table.end()) {
        reply = make_address_reply(*q, it->second, options_.ttl);
      } else {
        reply = make_reply(*q);
      }
      // A reply that cannot be encoded is treated like silence.
      auto out = encode(reply);
      return out ? std::vector<test::PeerBytes>{*out} : std::vector<test::PeerBytes>{};
    });
  }

  SocketAddr addr() const { return server_->addr(); }
  int received() const { return server_->received(); }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // Counts exact keys such as "race.test/A", so a name is given in lower case and without a final
  // dot.
  int asked(const std::string& key) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(asked_.begin(), asked_.end(), key));
  }

 private:
  Options options_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::string> asked_;
  std::unique_ptr<test::ScriptedUdpServer> server_;  // last: its thread uses the members above
};

// With IPv6 disabled a lookup sends a single A query, which the tests that count arrivals depend
// on. Without a timeout argument the client's own default applies.
std::shared_ptr<DnsClient> v4_client(const SocketAddr& a, std::optional<Duration> timeout = std::nullopt) {
  DnsClient::Options o;
  o.disable_ipv6 = true;
  o.timeout = timeout;
  return DnsClient::udp(a, o);
}

// A proxy for the proxy map; never dialed by these tests.
class StubProxy final : public test_support::StubProxy {
 public:
  explicit StubProxy(std::string name)
      : test_support::StubProxy(std::move(name), AdapterType::Socks5, "proxy.test:1080") {}
};

// Routes by a table of (host, destination) pairs.
class TableMatcher final : public RuleMatcher {
 public:
  // Has to be set before the first lookup: calling an empty std::function throws.
  std::function<DnsRouteClass(std::string_view host, std::optional<IpAddr> dst)> route;
  DnsRouteClass match_route(const Metadata& md) const override {
    // Checks on each call that the resolver describes its question as an inner TCP connection,
    // whatever route the table then gives.
    EXPECT_EQ(md.network, Network::Tcp);
    EXPECT_EQ(md.type, InboundType::Inner);
    return route(md.host.view(), md.destination_ip);
  }
};

// A fake-IP pool over 198.18.0.0/16 with a fixed mapping table.
class StubFakePool final : public FakeIpPoolView {
 public:
  // Filled in directly by the tests. An address inside the prefix but missing here stands for a
  // fake address that has not been handed out.
  std::map<IpAddr, std::string> mapped;
  IpNet prefix() const override { return *IpNet::parse("198.18.0.0/16"); }
  IpAddr gateway() const override { return ip("198.18.0.1"); }
  IpAddr broadcast() const override { return ip("198.18.255.255"); }
  // Answers from the table without regard to the reserved addresses, so a test can plant a mapping
  // for the gateway and see whether the resolver asks for it.
  std::optional<std::string> get_by_ip(const IpAddr& a) const override {
    auto it = mapped.find(a);
    if (it == mapped.end()) return std::nullopt;
    return it->second;
  }
  bool exists(const IpAddr& a) const override { return mapped.contains(a); }
  void flush() const override {}
};

// Searches a snapshot of the cache for the exact name, which gives access to the source and the
// remaining TTL that a plain cache get does not show.
std::optional<DnsCacheSnapshotEntry> cached_entry(const std::shared_ptr<Resolver>& r, std::string_view name) {
  for (auto& e : r->cache()->snapshot()) {
    if (e.domain == name) return e;
  }
  return std::nullopt;
}

// ---- Peers: two dnsmasq instances with different answers ----------------------------------------------

class ResolverPeers : public ::testing::Test {
 protected:
  // Both servers know most of the same names but answer from different ranges, 192.0.2.x here and
  // 198.51.100.x for the alternative, so an address tells which pool was used. The exceptions
  // serve single tests: gated.test has a 10.x answer on the main server, and psn.test exists only
  // on the alternative one.
  static void SetUpTestSuite() {
    main_ = new test::DnsmasqPeer({"--local-ttl=300", "--host-record=www.test,192.0.2.10",
                                   "--host-record=gated.test,10.1.2.3", "--host-record=pol.test,192.0.2.11",
                                   "--host-record=a.pol.test,192.0.2.12", "--host-record=dot.test,127.0.0.1",
                                   "--host-record=dual.test,192.0.2.16,2001:db8::16",
                                   "--host-record=v6only.test,2001:db8::5", "--host-record=proxied.test,192.0.2.20"});
    alt_ = new test::DnsmasqPeer({"--local-ttl=300", "--host-record=www.test,198.51.100.10",
                                  "--host-record=gated.test,198.51.100.3", "--host-record=pol.test,198.51.100.11",
                                  "--host-record=a.pol.test,198.51.100.12",
                                  "--host-record=proxied.test,198.51.100.20",
                                  "--host-record=psn.test,198.51.100.30"});
  }
  static void TearDownTestSuite() {
    delete main_;
    delete alt_;
    main_ = alt_ = nullptr;
  }
  static std::string main_url() { return udp_url(main_->addr()); }
  static std::string alt_url() { return udp_url(alt_->addr()); }
  // The form in which a plain UDP upstream labels itself in the cache and in log lines: address
  // and port without a scheme.
  static std::string main_label() { return "127.0.0.1:" + std::to_string(main_->port()); }

  static test::DnsmasqPeer* main_;
  static test::DnsmasqPeer* alt_;
};
test::DnsmasqPeer* ResolverPeers::main_ = nullptr;
test::DnsmasqPeer* ResolverPeers::alt_ = nullptr;

// Follows a success and a failure into the cache. A success keeps its addresses, its source and
// the upstream's TTL; a failure is kept as well, so that a repeated question does not reach the
// upstream at once.
TEST_F(ResolverPeers, MainPoolAnswersAndEveryOutcomeIsCached) {
  auto r = build({.nameservers = entries({main_url()})});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->fallback().has_value()) << "no fallback entries: the pool is absent";
  EXPECT_EQ(r->proxy_server_resolver(), nullptr);

  EXPECT_EQ(lookup(r, "www.test"), std::optional<Ips>(ips({"192.0.2.10"})));
  // The IPv4 address comes before the IPv6 one in the combined list.
  EXPECT_EQ(lookup(r, "dual.test"), std::optional<Ips>(ips({"192.0.2.16", "2001:db8::16"})));
  auto e = cached_entry(r, "www.test");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, std::optional<std::string>(main_label()));
  // The server sends a TTL of 300 s; the margin of ten seconds allows for the time that has passed
  // since.
  EXPECT_GT(e->ttl, 290s);

  // A failure is cached for 2 s as an empty list without a source.
  EXPECT_EQ(lookup(r, "missing.test"), std::nullopt);
  auto failed = r->cache()->get("missing.test");
  // An engaged but empty value is a remembered failure, whereas nullopt from the cache would mean
  // that nothing is stored.
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
  auto fe = cached_entry(r, "missing.test");
  ASSERT_TRUE(fe.has_value());
  EXPECT_EQ(fe->source, std::nullopt);
  EXPECT_LE(fe->ttl, 2s);
  // The empty list in the cache has to come out as no address, not as a success without content.
  EXPECT_EQ(run(r->resolve_ip_real("missing.test")), std::nullopt);

  r->clear_cache();
  EXPECT_TRUE(r->cache()->snapshot().empty());
}

TEST_F(ResolverPeers, NameserverPolicyPicksItsPoolAndNeverHidesTheMainPool) {
  std::vector<PolicyKeyClients> keys;
  keys.push_back({"+.pol.test", {DnsClient::udp(alt_->addr())}});
  // A client built from a bare response code stands in for an upstream that refuses its queries.
  keys.push_back({"www.test", {DnsClient::rcode(Rcode::Refused)}});
  Resolver::Options options;
  options.policy = NameserverPolicy::build(keys, nullptr);
  auto r = build({.nameservers = entries({main_url()}), .options = std::move(options)});
  ASSERT_TRUE(r);

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"pol.test", "198.51.100.11"},
      {"a.pol.test", "198.51.100.12"},
      {"A.Pol.TEST", "198.51.100.12"},
      {"www.test", "192.0.2.10"},  // the policy pool refuses: the main pool answers
      {"dual.test", "192.0.2.16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lookup(r, c.name);
    ASSERT_TRUE(got.has_value());
    // Looks at the first address only, because dual.test has an IPv6 address as well.
    EXPECT_EQ(got->front(), ip(c.want));
  }
}

TEST_F(ResolverPeers, FallbackFilterDistrustsGatedAnswersAndListedDomains) {
  // Builds the same filter with and without a fallback pool, so the second resolver differs from
  // the first in nothing but that pool.
  const auto make = [&](bool with_fallback) {
    FallbackFilter filter;
    // The GeoIP gate is on by default; turning it off leaves the address range as the one test of
    // an answer.
    filter.geoip = false;
    filter.ipcidr.push_back(*IpNet::parse("10.0.0.0/8"));
    filter.domain.insert("www.test");
    Resolver::Options options;
    options.fallback_filter = std::move(filter);
    BuildArgs args{.nameservers = entries({main_url()}), .options = std::move(options)};
    if (with_fallback) args.fallback = entries({alt_url()});
    return build(std::move(args));
  };
  test::LogCapture logs;
  auto r = make(true);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->fallback().has_value());

  EXPECT_EQ(lookup(r, "gated.test"), std::optional<Ips>(ips({"198.51.100.3"})));
  // The line names the rejected addresses and the upstream that gave them, and it has to appear
  // exactly once for the lookup.
  const auto gated = logs.with_message("DNS gated.test: primary answer ip-gated ([10.1.2.3] via " + main_label() +
                                       "), using fallback");
  EXPECT_EQ(gated.size(), 1u);
  EXPECT_EQ(lookup(r, "www.test"), std::optional<Ips>(ips({"198.51.100.10"}))) << "listed domain: fallback only";
  EXPECT_EQ(lookup(r, "pol.test"), std::optional<Ips>(ips({"192.0.2.11"}))) << "trusted answer: primary wins";
  // The primary pool did answer here, so the message for an empty primary must not appear.
  EXPECT_EQ(logs.with_message("DNS pol.test: primary pool returned nothing, using fallback").size(), 0u);

  // Without a fallback pool the filter still applies: a distrusted answer turns into no answer
  // instead of slipping through.
  auto without = make(false);
  ASSERT_TRUE(without);
  EXPECT_EQ(lookup(without, "www.test"), std::nullopt) << "listed domain and no fallback pool";
  EXPECT_EQ(lookup(without, "gated.test"), std::nullopt) << "a gated answer is never returned";
}

TEST_F(ResolverPeers, RespectRulesChoosesPoolsByRoute) {
  auto r = build({.nameservers = entries({main_url()}), .fallback = entries({alt_url()})});
  ASSERT_TRUE(r);
  r->set_respect_rules(true);
  auto matcher = std::make_shared<TableMatcher>();
  matcher->route = [](std::string_view host, std::optional<IpAddr> dst) {
    if (host == "proxied.test") return DnsRouteClass::Proxy;
    if (host == "www.test") {
      // The first question comes without an address. Asking for one makes the resolver look the
      // name up in the main pool and come back with the result.
      if (!dst) return DnsRouteClass::NeedsIp;
      return *dst == ip("192.0.2.10") ? DnsRouteClass::Proxy : DnsRouteClass::Direct;
    }
    if (host == "dual.test") return dst ? DnsRouteClass::Direct : DnsRouteClass::NeedsIp;
    return DnsRouteClass::Direct;
  };
  // The resolver does not keep the matcher alive, so the local pointer has to last through the
  // loop below.
  r->set_rule_matcher(matcher);

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"proxied.test", "198.51.100.20"},  // proxied: the fallback pool is preferred
      {"www.test", "198.51.100.10"},      // its main answer routes through a proxy
      {"dual.test", "192.0.2.16"},        // its main answer routes directly
      {"pol.test", "192.0.2.11"},         // direct: the main pool is preferred
      {"gated.test", "10.1.2.3"},         // no fallback filter on this path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lookup(r, c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->front(), ip(c.want));
  }

  matcher.reset();  // the dispatcher is gone: Undecided, main pool preferred
  EXPECT_EQ(r->match_dns_route("proxied.test", std::nullopt), DnsRouteClass::Undecided);
  // The fallback pool's answer for proxied.test is still cached and would hide the changed choice
  // of pool.
  r->clear_cache();
  EXPECT_EQ(lookup(r, "proxied.test"), std::optional<Ips>(ips({"192.0.2.20"})));
}

// The two hook calls treat an answer that has been filtered down to nothing differently. For
// v6only.test with IPv6 off, resolve() fails with NotFound because it owes one address, while
// resolve_all() succeeds with an empty list. A name that does not exist is an error for both kinds
// of caller.
TEST_F(ResolverPeers, HostHookResolvesThroughTheResolver) {
  auto r = build({.nameservers = entries({main_url()})});
  ASSERT_TRUE(r);
  // Makes v6only.test a name that exists but has no usable address.
  r->set_ipv6(false);
  ResolverHostHook hook(r);

  auto www = run(hook.resolve("www.test"));
  ASSERT_TRUE(www.has_value()) << www.error().to_string();
  EXPECT_EQ(*www, ip("192.0.2.10"));

  auto v6 = run(hook.resolve("v6only.test"));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().kind(), IoErrorKind::NotFound);
  EXPECT_NE(v6.error().to_string().find("quarn-dns resolver: no address for v6only.test"), std::string::npos)
      << v6.error().to_string();
  auto v6_all = run(hook.resolve_all("v6only.test"));
  ASSERT_TRUE(v6_all.has_value());
  EXPECT_TRUE(v6_all->empty());
  EXPECT_FALSE(run(hook.resolve_all("missing.test")).has_value());

  // No server knows pre.test, so the address can only come from the preload.
  hook.preload("pre.test", ips({"192.0.2.200"}), 30s);
  EXPECT_EQ(run(hook.resolve("pre.test")).value_or(IpAddr()), ip("192.0.2.200"));
}

// A client bound to a proxy has to find that proxy's server first, and the inner resolver exists
// for those names. The three blocks show where its nameservers come from and that a bound client
// in a policy is enough to create it.
TEST_F(ResolverPeers, InnerProxyServerResolver) {
  // Proxies in play and a proxy-server nameserver: the inner resolver asks it.
  {
    BuildArgs args;
    args.nameservers = {entry(main_url(), "px")};
    args.proxy_servers = entries({alt_url()});
    // The map key has to equal the proxy name in the entry; a name that is not in the map makes
    // the build fail.
    args.proxies.emplace("px", std::make_shared<StubProxy>("px"));
    auto r = build(std::move(args));
    ASSERT_TRUE(r);
    ASSERT_NE(r->proxy_server_resolver(), nullptr);
    ASSERT_EQ(r->nameservers().size(), 1u);
    // The proxy name is part of the label, so a direct and a proxied client of the same server can
    // be told apart in logs and cache entries.
    EXPECT_EQ(r->nameservers()[0]->upstream_label(), main_label() + "#px");
    // Compares pointers: the client uses the very resolver that the outer one exposes, not an
    // equal copy.
    EXPECT_EQ(r->nameservers()[0]->proxy_host_resolver(), r->proxy_server_resolver());
    // Only the alternative server knows psn.test, so a success proves that the inner resolver
    // asked the proxy-server nameserver and not the main one.
    auto psn = run(r->proxy_server_resolver()->resolve("psn.test"));
    ASSERT_TRUE(psn.has_value()) << psn.error().to_string();
    EXPECT_EQ(*psn, ip("198.51.100.30"));
  }
  // Every entry bound, nothing else configured: one system client, with a warning.
  {
    // The warning is logged while the resolver is being built, so the capture starts first.
    test::LogCapture logs;
    BuildArgs args;
    args.nameservers = {entry(main_url(), "px")};
    args.proxies.emplace("px", std::make_shared<StubProxy>("px"));
    auto r = build(std::move(args));
    ASSERT_TRUE(r);
    ASSERT_NE(r->proxy_server_resolver(), nullptr);
    EXPECT_EQ(logs.with_message("proxy-server-nameserver and default-nameserver are not configured; resolving "
                                "#Proxy server hostnames via system DNS (1 client(s))")
                  .size(),
              1u);
  }
  // A policy client bound to a proxy gets the inner resolver too.
  {
    // The handle is kept so that the client can be inspected after the build. The policy holds the
    // same object, which is how the resolver set on it becomes visible here.
    auto bound = DnsClient::udp(alt_->addr())->with_named_proxy("px", std::make_shared<StubProxy>("px"));
    Resolver::Options options;
    options.policy = NameserverPolicy::build(std::vector<PolicyKeyClients>{{"+.pol.test", {bound}}}, nullptr);
    auto r = build({.nameservers = entries({main_url()}), .options = std::move(options)});
    ASSERT_TRUE(r);
    ASSERT_NE(r->proxy_server_resolver(), nullptr);
    EXPECT_EQ(bound->proxy_host_resolver(), r->proxy_server_resolver());
  }
}

// ---- Bootstrap -----------------------------------------------------------------------------------------

// unbound serving DNS over TLS on 127.0.0.1 with a certificate for
// "dot.test" issued by the test PKI, answering from local data only.
class UnboundDot {
 public:
  // Writes the certificate chain, the key and a configuration into a private directory, starts the
  // server on a free port and returns once that port accepts connections.
  explicit UnboundDot(std::vector<std::string> local_data) {
    const auto& pki = transport::testing::TestPki::get();
    // The test root is added once per process however many servers are created, because the
    // initialiser of a function-local static runs a single time.
    static const bool trusted = [] {
      auto r = transport::add_test_root(transport::testing::TestPki::get().root.der);
      EXPECT_TRUE(r.has_value());
      return true;
    }();
    (void)trusted;
    const auto leaf = transport::testing::make_cert({.common_name = "dot.test", .sans = {"DNS:dot.test"}},
                                                    &pki.intermediate);
    port_ = test::free_port();
    // Leaf first, then the intermediate that signed it. A client that trusts just the root needs
    // the intermediate from the server to complete the chain.
    const std::string chain = dir_.write("chain.pem", leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", leaf.key_pem);
    std::string conf = "server:\n";
    // The listening port and the TLS port are the same number, which makes the server speak TLS on
    // this interface instead of plain DNS.
    conf += "  interface: 127.0.0.1@" + std::to_string(port_) + "\n";
    conf += "  tls-port: " + std::to_string(port_) + "\n";
    conf += "  tls-service-key: \"" + key + "\"\n";
    conf += "  tls-service-pem: \"" + chain + "\"\n";
    conf += "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n";
    conf += "  directory: \"" + dir_.path().string() + "\"\n";
    conf += "  use-syslog: no\n  logfile: \"\"\n  pidfile: \"\"\n  do-ip6: no\n  num-threads: 1\n";
    conf += "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n";
    // A static zone answers names under test. without local data negatively instead of sending
    // them to outside servers.
    conf += "  local-zone: \"test.\" static\n";
    for (const auto& d : local_data) conf += "  local-data: \"" + d + "\"\n";
    conf += "remote-control:\n  control-enable: no\n";
    const std::string conf_path = dir_.write("unbound.conf", conf);
    // The -d flag keeps the server in the foreground, so the process started here is the one that
    // gets stopped again.
    process_ = std::make_unique<test::PeerProcess>(kUnboundPath,
                                                   std::vector<std::string>{"unbound", "-d", "-c", conf_path});
    // Without this wait the first TLS connection could arrive before the server listens.
    test::wait_for_tcp(*process_, port_, "unbound");
  }
  std::uint16_t port() const { return port_; }

  // Public and static so that a test can check for the program before it constructs the server.
  static constexpr const char* kUnboundPath = "/usr/sbin/unbound";

 private:
  // Declared before the process so that it is destroyed after it: the server has stopped by the
  // time its files are removed.
  transport::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::PeerProcess> process_;
};

TEST_F(ResolverPeers, EncryptedUpstreamNamedByHostIsFoundThroughBootstrap) {
  QUARN_REQUIRE_PROGRAM(UnboundDot::kUnboundPath);
  // Only this server knows secure.test, so the answer cannot have come from the bootstrap
  // nameserver.
  UnboundDot unbound({"secure.test. 300 IN A 192.0.2.99"});
  test::LogCapture logs;
  auto r = build({.nameservers = {entry("tls://dot.test:" + std::to_string(unbound.port()))},
                  .defaults = entries({main_url()})});
  ASSERT_TRUE(r);
  // The label stays the configured host name, even though the connection goes to the resolved
  // address.
  EXPECT_EQ(r->nameservers()[0]->upstream_label(), "dot.test");
  auto got = lookup(r, "secure.test");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ips({"192.0.2.99"}));
  EXPECT_EQ(cached_entry(r, "secure.test").value_or(DnsCacheSnapshotEntry{}).source,
            std::optional<std::string>("dot.test"));
  // A default nameserver is configured, so the warning about falling back to system DNS must not
  // appear.
  EXPECT_TRUE(logs.with_message("default-nameserver not configured; bootstrapping 'tls://dot.test:" +
                                std::to_string(unbound.port()) + "#dot.test' via system DNS (1 client(s))")
                  .empty());
}

// Each case has to fail while the resolver is being built, with an exact kind, message and debug
// text. The texts are compared in full, so a change of wording has to be made here too.
TEST_F(ResolverPeers, RefusedConfigurations) {
  const auto px = entry("udp://127.0.0.1:53", "px");
  struct Case {
    const char* what;
    BuildArgs args;
    BootstrapError::Kind kind;
    std::string text;
    std::string debug;
  };
  std::vector<Case> cases;
  cases.push_back({"default nameserver by host name",
                   {.nameservers = entries({"udp://192.0.2.1:53"}), .defaults = entries({"tls://dns.example"})},
                   BootstrapError::Kind::DefaultNameserverNotPlain,
                   "bootstrap nameserver entry 'tls://dns.example:853#dns.example' must use an IP literal; resolving "
                   "its hostname would create a bootstrap loop",
                   "DefaultNameserverNotPlain { entry: \"tls://dns.example:853#dns.example\" }"});
  // This entry and the next case use the same nameserver but fail for different reasons. A
  // proxy-server nameserver may not go through a proxy at all, whereas an ordinary one may, but
  // its proxy has to be in the map.
  cases.push_back({"proxy-server nameserver with a proxy",
                   {.nameservers = entries({"udp://192.0.2.1:53"}), .proxy_servers = {px}},
                   BootstrapError::Kind::UnknownProxy,
                   "nameserver 'udp://127.0.0.1:53' references proxy 'px (bootstrap nameservers may not use #PROXY)', "
                   "which is not defined",
                   "UnknownProxy { nameserver: \"udp://127.0.0.1:53\", proxy: \"px (bootstrap nameservers may not use "
                   "#PROXY)\" }"});
  cases.push_back({"nameserver naming an unknown proxy",
                   {.nameservers = {px}},
                   BootstrapError::Kind::UnknownProxy,
                   "nameserver 'udp://127.0.0.1:53' references proxy 'px', which is not defined",
                   "UnknownProxy { nameserver: \"udp://127.0.0.1:53\", proxy: \"px\" }"});
  // The main server has no record for nx.test, so the bootstrap query is answered but yields no
  // address.
  cases.push_back({"bootstrap name that does not resolve",
                   {.nameservers = entries({"tls://nx.test:853"}), .defaults = entries({main_url()})},
                   BootstrapError::Kind::CannotResolve,
                   "cannot resolve 'nx.test' via bootstrap nameserver: no addresses returned",
                   "CannotResolve { host: \"nx.test\", source: \"no addresses returned\" }"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The arguments are moved out of the case, which is why the loop runs over non-const elements.
    auto r = try_build(std::move(c.args));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(r.error().debug_string(), c.debug);
  }
  // Constructed directly because entry() has already parsed the text by the time a resolver is
  // built, so the cases above cannot produce this kind of error.
  const auto parse =
      BootstrapError::parse_error("udp://x:0", NameServerParseError(NameServerParseError::Kind::InvalidPort, "0"));
  EXPECT_EQ(parse.to_string(), "failed to parse nameserver 'udp://x:0': invalid port in nameserver: '0'");
  EXPECT_EQ(parse.debug_string(), "ParseError { input: \"udp://x:0\", source: InvalidPort(\"0\") }");
  EXPECT_EQ(parse.source_text(), std::optional<std::string>("invalid port in nameserver: '0'"));
}

// shared.test is the host of two nameservers with different protocols, yet it costs one A query,
// because host names are collected before they are resolved. Names from the fallback list go
// through the same step.
TEST(ResolverBootstrap, EachDistinctHostNameIsAskedOnce) {
  ScriptedUpstream boot({.table = {{"shared.test", ips({"127.0.0.1"})}, {"other.test", ips({"127.0.0.2"})}}});
  test::LogCapture logs;
  auto r = build({.nameservers = entries({"tls://shared.test:853", "https://shared.test/dns-query"}),
                  .fallback = entries({"tcp://other.test:53"}),
                  .defaults = entries({udp_url(boot.addr())})});
  ASSERT_TRUE(r);
  EXPECT_EQ(boot.asked("shared.test/A"), 1);
  EXPECT_EQ(boot.asked("other.test/A"), 1);
  ASSERT_TRUE(r->fallback().has_value());
  ASSERT_EQ(r->fallback()->size(), 1u);
  // A plain TCP upstream is labelled with its resolved address, unlike an encrypted one, which
  // keeps its host name.
  EXPECT_EQ((*r->fallback())[0]->upstream_label(), "127.0.0.2");
  const auto* dot = std::get_if<DotTransport>(&r->nameservers()[0]->transport());
  ASSERT_NE(dot, nullptr);
  // The resolved address is combined with the port of the entry and stored in the transport.
  EXPECT_EQ(dot->server, SocketAddr(ip("127.0.0.1"), 853));
  EXPECT_TRUE(logs.with_message("default-nameserver not configured; bootstrapping 'tls://shared.test:853#shared.test' "
                                "via system DNS (1 client(s))")
                  .empty());

  // IP literals only: no bootstrap query at all.
  const int before = boot.received();
  auto plain = build({.nameservers = entries({"udp://192.0.2.1:53"}), .defaults = entries({udp_url(boot.addr())})});
  ASSERT_TRUE(plain);
  EXPECT_EQ(boot.received(), before);
}

// ---- Hosts and fake IPs ----------------------------------------------------------------------------

TEST(ResolverHosts, HostsEntriesDecideWithoutAnyQuery) {
  // The upstream has a different address for dual.hosts, so a lookup that wrongly went on to DNS
  // would show in the result as well as in the query count.
  ScriptedUpstream upstream({.table = {{"dual.hosts", ips({"192.0.2.99"})}}});
  HostsTable hosts;
  // The IPv6 address is listed first on purpose: with IPv6 off the result has to be the second
  // one.
  hosts.insert("dual.hosts", ips({"2001:db8::1", "192.0.2.1"}));
  hosts.insert("v6.hosts", ips({"2001:db8::2"}));
  // This hosts entry points into the fake-IP prefix set up below, which makes it unfit as a dial
  // target.
  hosts.insert("fake.hosts", ips({"198.18.0.9"}));
  Resolver::Options options;
  options.hosts = std::move(hosts);
  auto r = build({.nameservers = entries({udp_url(upstream.addr())}), .options = std::move(options)});
  ASSERT_TRUE(r);
  r->set_ipv6(false);
  auto pool = std::make_shared<StubFakePool>();
  pool->mapped[ip("198.18.0.5")] = "mapped.test";
  // Plants a mapping for the pool's gateway, so the check further down shows that the address is
  // skipped even though the pool would have a name for it.
  pool->mapped[ip("198.18.0.1")] = "gateway.test";
  r->set_fakeip_pools(pool, nullptr);

  EXPECT_EQ(run(r->resolve_ip_real("dual.hosts")), std::optional<IpAddr>(ip("192.0.2.1")));
  EXPECT_EQ(run(r->resolve_ip_real("DUAL.hosts")), std::optional<IpAddr>(ip("192.0.2.1")));
  EXPECT_EQ(run(r->resolve_ip_real("v6.hosts")), std::nullopt);
  // An empty list and not nullopt: the hosts table knows the name, but its one address is filtered
  // out. DNS is not asked instead.
  EXPECT_EQ(run(r->resolve_ips("v6.hosts")), std::optional<Ips>(Ips{}));
  EXPECT_EQ(upstream.received(), 0) << "a hosts hit never falls through to DNS";

  Metadata md;
  md.host = "dual.hosts";
  md.destination_port = 443;
  // A usable hosts address becomes the destination and the host name is cleared, so the dialer
  // does not resolve the name again. The port is carried over.
  Metadata dial = r->dial_metadata_with_hosts(md);
  EXPECT_EQ(dial.destination_ip, std::optional<IpAddr>(ip("192.0.2.1")));
  EXPECT_TRUE(dial.host.empty());
  EXPECT_EQ(dial.destination_port, 443);
  // Three reasons to leave the metadata alone: the entry has no usable address family, its address
  // is a fake one, or there is no entry.
  for (const char* kept : {"v6.hosts", "fake.hosts", "nothing.hosts"}) {
    md.host = kept;
    dial = r->dial_metadata_with_hosts(md);
    EXPECT_EQ(dial.host.view(), kept);
    EXPECT_EQ(dial.destination_ip, std::nullopt);
  }
  md.host = "dual.hosts";
  // An address that has already been chosen for dialing wins over the hosts entry, which would
  // give 192.0.2.1.
  md.dial_ip = ip("192.0.2.50");
  dial = r->dial_metadata_with_hosts(md);
  EXPECT_EQ(dial.destination_ip, std::optional<IpAddr>(ip("192.0.2.50")));
  EXPECT_TRUE(dial.host.empty());
  EXPECT_EQ(dial.dial_ip, std::optional<IpAddr>(ip("192.0.2.50")));

  // Fake-IP ranges: the two reserved addresses are not fake; the rest of the
  // prefix is, mapped or not.
  EXPECT_FALSE(r->is_fake_ip_range(ip("198.18.0.1")));
  EXPECT_FALSE(r->is_fake_ip_range(ip("198.18.255.255")));
  EXPECT_TRUE(r->is_fake_ip_range(ip("198.18.0.0")));
  EXPECT_TRUE(r->is_fake_ip_range(ip("198.18.7.7")));
  EXPECT_FALSE(r->is_fake_ip_range(ip("192.0.2.1")));
  EXPECT_EQ(r->reverse_lookup(ip("198.18.0.5")).value_or("").view(), "mapped.test");
  EXPECT_EQ(r->reverse_lookup(ip("198.18.0.1")), std::nullopt) << "reserved addresses are not asked";
  // Inside the prefix but without a mapping, so it counts as fake and still has no name.
  EXPECT_EQ(r->reverse_lookup(ip("198.18.0.6")), std::nullopt);
  r->cache()->put_with_source("real.test", ips({"192.0.2.77"}), 60s, "up");
  // An address outside the fake prefix is traced back through the cached answers instead of the
  // pool.
  EXPECT_EQ(r->reverse_lookup(ip("192.0.2.77")).value_or("").view(), "real.test");
}

// The switch turns off just the configured table. The table of the system's hosts file is held
// separately and still answers.
TEST(ResolverHosts, SystemHostsAnswerEvenWithUseHostsOff) {
  HostsTable configured;
  configured.insert("conf.hosts", ips({"192.0.2.3"}));
  Resolver::Options options;
  options.hosts = std::move(configured);
  options.use_hosts = false;
  // The only upstream refuses, so an address can come from nothing but a hosts table.
  auto r = build({.nameservers = entries({"rcode://refused"}), .options = std::move(options)});
  ASSERT_TRUE(r);
  // The path does not exist. The parsed content is put in place by hand, which keeps the test
  // independent of the machine's own hosts file.
  auto system = std::make_shared<SystemHosts>("/nonexistent/hosts");
  HostsFile file;
  file.content = "192.0.2.4 sys.hosts\n";
  file.table = parse_hosts_content(file.content);
  system->set_state(std::move(file));
  r->system_hosts()->set(system);

  EXPECT_EQ(r->lookup_hosts_all("sys.hosts"), std::optional<Ips>(ips({"192.0.2.4"})));
  // The configured entry exists but is not consulted, and the refusing upstream then leaves
  // resolve_ip_real() without an address too.
  EXPECT_EQ(r->lookup_hosts_all("conf.hosts"), std::nullopt);
  EXPECT_EQ(run(r->resolve_ip_real("sys.hosts")), std::optional<IpAddr>(ip("192.0.2.4")));
  EXPECT_EQ(run(r->resolve_ip_real("conf.hosts")), std::nullopt);
}

// ---- TTLs ------------------------------------------------------------------------------------------------

TEST(ResolverTtl, AnswerTtlsAreClampedToTheTuningBounds) {
  // The bounds are 10 s and 3600 s, so a TTL of 2 is raised to 10 and one of 100000 is lowered to
  // 3600.
  test::TuningOverride tuning;
  tuning.set(&RuntimeTuning::dns_min_ttl, Duration(10s));
  tuning.set(&RuntimeTuning::dns_max_ttl, Duration(3600s));
  ScriptedUpstream short_ttl({.table = {{"short.test", ips({"192.0.2.1"})}}, .ttl = 2});
  ScriptedUpstream long_ttl({.table = {{"long.test", ips({"192.0.2.2"})}}, .ttl = 100000});
  // Not for the first resolver, which is built with default options; these are moved into the
  // second one near the end of the test.
  Resolver::Options options;
  options.enhanced_mode = 2;
  auto r = build({.nameservers = entries({udp_url(short_ttl.addr()), udp_url(long_ttl.addr())})});
  ASSERT_TRUE(r);
  r->apply_runtime_tuning();

  ASSERT_TRUE(lookup(r, "short.test").has_value());
  auto shorter = cached_entry(r, "short.test");
  ASSERT_TRUE(shorter.has_value());
  // A cached TTL counts down, so the checks allow one second of elapsed time below the bound.
  EXPECT_GT(shorter->ttl, 9s);
  EXPECT_LE(shorter->ttl, 10s);

  // The first server knows nothing of long.test: the second one answers.
  ASSERT_TRUE(lookup(r, "long.test").has_value());
  auto longer = cached_entry(r, "long.test");
  ASSERT_TRUE(longer.has_value());
  EXPECT_GT(longer->ttl, 3599s);
  EXPECT_LE(longer->ttl, 3600s);

  // Reports what is left of the cached TTL, and finds the entry although the name is spelled in
  // capitals. A name that is not cached gets 60.
  EXPECT_GE(r->response_ttl("SHORT.test", ip("192.0.2.1")), 9u);
  EXPECT_LE(r->response_ttl("SHORT.test", ip("192.0.2.1")), 10u);
  EXPECT_EQ(r->response_ttl("uncached.test", ip("192.0.2.1")), 60u);

  auto fake = build({.nameservers = entries({"rcode://refused"}), .options = std::move(options)});
  ASSERT_TRUE(fake);
  auto pool = std::make_shared<StubFakePool>();
  pool->mapped[ip("198.18.0.5")] = "mapped.test";
  fake->set_fakeip_pools(pool, nullptr);
  // An address that the pool has mapped takes the TTL meant for fake addresses instead of one from
  // the cache.
  EXPECT_EQ(fake->response_ttl("mapped.test", ip("198.18.0.5")), fake->fake_ip_ttl_secs());
  EXPECT_EQ(fake->response_ttl("other.test", ip("198.18.0.6")), 60u) << "an unmapped fake address is not fake";
}

// ---- In-flight sharing -------------------------------------------------------------------------------------

TEST(ResolverInflight, ConcurrentLookupsOfOneNameSendOneUpstreamQuery) {
  // The answer takes a while, so every lookup starts while the first one runs.
  ScriptedUpstream upstream({.table = {{"same.test", ips({"192.0.2.1"})}}, .delay = 200ms});
  NameServerEntry e = entry(udp_url(upstream.addr()));
  // With AAAA queries off, one lookup is one datagram, so the count of received queries equals the
  // number of lookups that went upstream.
  e.disable_ipv6 = true;
  auto r = build({.nameservers = {e}});
  ASSERT_TRUE(r);

  constexpr int kLookups = 64;
  // Four threads make the lookups overlap in real time, which also exercises the locking around
  // the shared in-flight entry.
  asio::thread_pool pool(4);
  std::vector<std::future<std::optional<Ips>>> results;
  for (int i = 0; i < kLookups; ++i) {
    results.push_back(asio::co_spawn(pool, r->lookup_actual_all("same.test"), asio::use_future));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), std::optional<Ips>(ips({"192.0.2.1"})));
  EXPECT_EQ(upstream.received(), 1) << "one upstream query for " << kLookups << " concurrent lookups";

  // Names differing in letter case are separate lookups.
  std::vector<std::future<std::optional<Ips>>> cased;
  // Two spellings, two lookups each. Those with the same spelling need just one query between
  // them, while the other spelling sends its own.
  for (const char* name : {"case.TEST", "case.test", "case.TEST", "case.test"}) {
    cased.push_back(asio::co_spawn(pool, r->lookup_actual_all(name), asio::use_future));
  }
  for (auto& f : cased) EXPECT_EQ(f.get(), std::nullopt) << "the upstream knows no case.test";
  // One query from the first part plus one for each spelling: 1 + 2 = 3.
  EXPECT_EQ(upstream.received(), 3);
  pool.join();
}

// Counts lines, not occurrences. A file that does not exist yet gives 0, so the function can be
// polled while the server is still starting to write.
int count_lines_with(const std::string& path, std::string_view needle) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Checks the sharing against a real server's own query log. Here the lookups interleave on a
// single thread instead of running on several.
TEST(ResolverInflight, DnsmasqLogsOneQueryForConcurrentLookups) {
  transport::testing::TempDir dir;
  const std::string log_path = (dir.path() / "queries.log").string();
  test::DnsmasqPeer peer({"--log-queries", "--log-facility=" + log_path, "--host-record=same.test,192.0.2.1"});
  NameServerEntry e = entry(udp_url(peer.addr()));
  e.disable_ipv6 = true;
  auto r = build({.nameservers = {e}});
  ASSERT_TRUE(r);

  asio::io_context io;
  std::vector<std::future<std::optional<Ips>>> results;
  for (int i = 0; i < 32; ++i) {
    results.push_back(asio::co_spawn(io, r->lookup_actual_all("same.test"), asio::use_future));
  }
  // Nothing runs before this call: the spawned coroutines wait in the queue until the loop starts.
  // It returns early once no work is left.
  io.run_for(5s);
  for (auto& f : results) {
    // Asks for readiness before get(), because nobody drives the loop any more and get() on an
    // unfinished future would block forever.
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get(), std::optional<Ips>(ips({"192.0.2.1"})));
  }
  // dnsmasq logs the queries in the order they came: once a later query of
  // another name is in the log, every query of the lookups above is too.
  EXPECT_EQ(run(r->lookup_actual_all("marker.test")), std::nullopt);
  EXPECT_TRUE(test_support::wait_until([&] { return count_lines_with(log_path, "query[A] marker.test") == 1; }));
  EXPECT_EQ(count_lines_with(log_path, "query[A] same.test"), 1);
}

// The first lookup leads and is cancelled by a timer after 100 ms while the upstream stays silent.
// The second waits on the same entry, has to be released by the cancellation and finds nothing in
// the cache, so it ends empty.
TEST(ResolverInflight, FollowersOfAnAbandonedLeaderReadTheCache) {
  ScriptedUpstream silent({.silent = true});
  auto r = build({.nameservers = entries({udp_url(silent.addr())})});
  ASSERT_TRUE(r);

  asio::io_context io;
  // Kept in a named variable because the coroutine uses the lambda's captures after it has been
  // suspended, so the closure has to outlive it.
  auto leader = [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto lookup_op = r->lookup_actual_all("slow.test");
    auto wait_op = timer.async_wait(asio::use_awaitable);
    // The || operator finishes with the first operation and cancels the other, so the end of the
    // timer is what abandons the lookup.
    auto raced = std::move(lookup_op) || std::move(wait_op);
    co_await std::move(raced);
  };
  auto leader_done = asio::co_spawn(io, leader(), asio::use_future);
  const auto start = Clock::now();
  // Spawned after the leader on the same single-threaded loop, so the leader's lookup is already
  // registered when this one starts.
  auto follower_done = asio::co_spawn(io, r->lookup_actual_all("slow.test"), asio::use_future);
  while (follower_done.wait_for(0s) != std::future_status::ready && Clock::now() - start < 10s) io.run_one_for(20ms);
  ASSERT_EQ(follower_done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(follower_done.get(), std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s) << "the follower waited for the upstream time-out";
  // Lets the remaining handlers of the cancelled lookup finish before the result is collected;
  // get() would rethrow an exception of the leader.
  io.run_for(50ms);
  leader_done.get();

  // The entry is gone: a new lookup leads (and is answered from nothing).
  EXPECT_EQ(r->cache()->get("slow.test"), std::nullopt) << "an abandoned lookup stores nothing";
}

// ---- Pool race -----------------------------------------------------------------------------------------------

std::chrono::milliseconds since(Clock::time_point start, Clock::time_point t) {
  // Cuts off fractions of a millisecond, which is one reason why the lower bounds in the tests
  // leave some slack.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start);
}

// The race's queries of race.test that `upstream` received: once it has
// answered a query of another name sent after the race, it has seen every
// datagram the race sent it (loopback keeps their order).
int race_queries_at(const ScriptedUpstream& upstream) {
  // The upstream's table has to contain marker.test, otherwise this query brings no addresses and
  // the check fails.
  EXPECT_TRUE(run(query_pool({v4_client(upstream.addr())}, "marker.test", 0ms)).has_value());
  return upstream.asked("race.test/A");
}

// The second client starts one head start after the first, and its answer,
// which comes well within the next head start, ends the race before the
// third would start. The head start is long enough for a loaded machine to
// answer a loopback query within it.
TEST(PoolRace, LaterClientsStartOneHeadStartApart) {
  constexpr auto kHeadStart = 500ms;
  ScriptedUpstream silent({.silent = true});
  ScriptedUpstream slow({.table = {{"race.test", ips({"192.0.2.2"})}}, .delay = 20ms});
  // Has an answer for the race as well, so it would show if it were started, and marker.test for
  // the check at the end.
  ScriptedUpstream third({.table = {{"race.test", ips({"192.0.2.3"})}, {"marker.test", ips({"192.0.2.4"})}}});
  const auto start = Clock::now();
  // The expected course: the silent client starts at 0 ms, the slow one at 500 ms, its answer
  // arrives at about 520 ms, and the third would not start before 1000 ms.
  auto got = run(query_pool({v4_client(silent.addr()), v4_client(slow.addr()), v4_client(third.addr())}, "race.test",
                            kHeadStart));
  const auto elapsed = since(start, Clock::now());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->addresses, ips({"192.0.2.2"}));
  EXPECT_EQ(got->source, "127.0.0.1:" + std::to_string(slow.addr().port()));
  ASSERT_EQ(slow.arrivals().size(), 1u);
  // The 5 ms of slack absorb timer granularity and rounding; the upper bound shows that the second
  // start did not wait for two head starts.
  EXPECT_GE(since(start, slow.arrivals()[0]), kHeadStart - 5ms);
  EXPECT_LT(since(start, slow.arrivals()[0]), 2 * kHeadStart);
  // One head start plus nearly all of the 20 ms for which the server holds back its answer.
  EXPECT_GE(elapsed, kHeadStart + 15ms);
  EXPECT_LT(elapsed, 2 * kHeadStart);
  EXPECT_EQ(race_queries_at(third), 0) << "the third client never started";
}

// Both an error and an answer without addresses count as failure, and either one starts the next
// client without waiting out the head start.
TEST(PoolRace, AFailedClientLetsTheNextStartAtOnce) {
  ScriptedUpstream next({.table = {{"race.test", ips({"192.0.2.2"})}}});
  ScriptedUpstream empty({});
  test::LogCapture logs;
  const auto start = Clock::now();
  // A head start that a waiting race would show at once, on any machine.
  constexpr auto kHeadStart = 5s;
  // If the race waited after its two failures it would need about 10 s; it has to end before even
  // one head start of 5 s is over.
  auto got = run(query_pool({DnsClient::rcode(Rcode::Refused), v4_client(empty.addr()), v4_client(next.addr())},
                            "race.test", kHeadStart));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->addresses, ips({"192.0.2.2"}));
  EXPECT_LT(since(start, Clock::now()), kHeadStart);
  EXPECT_EQ(logs.with_message("DNS race.test: 127.0.0.1:" + std::to_string(empty.addr().port()) +
                              " answered with no addresses")
                .size(),
            1u);
  // The refusal is expected to be logged at debug level, so the loop looks for a line with the
  // right text and that level together.
  bool failed_logged = false;
  const std::string refused_label = DnsClient::rcode(Rcode::Refused)->upstream_label();
  for (const auto& e : logs.with_message("DNS race.test: " + refused_label + " failed: " +
                                         ClientError::upstream_rcode(Rcode::Refused).to_string())) {
    failed_logged = failed_logged || e.level == log::Level::Debug;
  }
  EXPECT_TRUE(failed_logged);
}

TEST(PoolRace, ZeroHeadStartAsksEveryClientAtOnce) {
  // No server answers, so this time-out is what ends the race. It is also the limit within which
  // each server must have been asked.
  constexpr auto kTimeout = 1s;
  std::vector<std::unique_ptr<ScriptedUpstream>> servers;
  DnsClientList clients;
  for (int i = 0; i < 3; ++i) {
    // Held through pointers because the servers cannot be moved: their handlers refer to the
    // object's address.
    servers.push_back(std::make_unique<ScriptedUpstream>(ScriptedUpstream::Options{.silent = true}));
    clients.push_back(v4_client(servers.back()->addr(), Duration(kTimeout)));
  }
  const auto start = Clock::now();
  EXPECT_EQ(run(query_pool(clients, "race.test", 0ms)), std::nullopt);
  // Each was asked before any could have timed out.
  for (const auto& s : servers) {
    ASSERT_EQ(s->arrivals().size(), 1u);
    EXPECT_LT(since(start, s->arrivals()[0]), kTimeout);
  }
  // An empty pool gives no result at once instead of waiting for an answer that no client could
  // send.
  EXPECT_EQ(run(query_pool({}, "race.test", 50ms)), std::nullopt);

  // One client: asked directly; generic queries return the message as is.
  ScriptedUpstream one({.table = {{"one.test", ips({"192.0.2.9"})}}, .ttl = 5});
  auto single = run(query_pool({v4_client(one.addr())}, "one.test", 50ms));
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->addresses, ips({"192.0.2.9"}));
  // The refusing client is passed over here as well, but the result is the upstream's message
  // itself, with its TTL of 5 unchanged.
  auto message = run(query_pool_generic({DnsClient::rcode(Rcode::Refused), v4_client(one.addr())}, "one.test",
                                        RecordType::A, 50ms));
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->answers.size(), 1u);
  EXPECT_EQ(message->answers[0].ttl, 5u) << "generic answers are not clamped";
}

// A synthetic operation: after `delay`, a value labelled `label` or nothing.
PoolOperation<PoolLookupResult> op(std::chrono::milliseconds delay, const char* label,
                                   std::shared_ptr<std::atomic<int>> started = nullptr) {
  // Returns a callable and starts nothing by itself, so `started` counts the operations that were
  // really launched. The captures are copies, which keeps the counter alive as long as the
  // callable.
  return [=]() -> Task<std::optional<PoolLookupResult>> {
    if (started) ++*started;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // A null label plays the part of a pool that finishes without an answer.
    if (label == nullptr) co_return std::nullopt;
    co_return PoolLookupResult{ips({"192.0.2.1"}), label, 1s};
  };
}

// The secondary operation starts when the head start is over or when the primary ends with
// nothing, whichever is first. Its value is then held back as long as the primary may still
// deliver. In "slow primary still wins" the scaled times are 1200 ms for the primary and 300 + 100
// ms for the secondary, and the result is still "p" at about 1200 ms.
TEST(PoolChoice, ThePrimaryValueWinsWheneverItArrives) {
  struct Case {
    const char* what;
    std::chrono::milliseconds primary_delay;
    const char* primary;
    std::chrono::milliseconds secondary_delay;
    const char* secondary;
    std::chrono::milliseconds headstart;
    // Leaves the primary's value out: in the last row "s" is wanted although the primary would
    // have been ready long before it.
    bool fallback_only;
    const char* want;
    // Zero only in the first row, where the primary answers after 100 scaled milliseconds and the
    // head start is 500.
    int secondary_starts;
    // Bounds in the same unscaled milliseconds as the delays. "primary nothing late" needs at
    // least 95, since a secondary value that is ready early has to wait until the primary has
    // ended.
    std::chrono::milliseconds min_elapsed, max_elapsed;
  } cases[] = {
      {"fast primary", 10ms, "p", 10ms, "s", 50ms, false, "p", 0, 5ms, 45ms},
      {"slow primary still wins", 120ms, "p", 10ms, "s", 30ms, false, "p", 1, 110ms, 200ms},
      {"primary nothing at once", 5ms, nullptr, 10ms, "s", 500ms, false, "s", 1, 10ms, 200ms},
      {"primary nothing late", 100ms, nullptr, 10ms, "s", 20ms, false, "s", 1, 95ms, 200ms},
      {"zero head start", 60ms, nullptr, 10ms, "s", 0ms, false, "s", 1, 55ms, 150ms},
      {"both empty", 10ms, nullptr, 10ms, nullptr, 20ms, false, nullptr, 1, 15ms, 150ms},
      {"fallback only", 10ms, "p", 30ms, "s", 50ms, true, "s", 1, 25ms, 150ms},
  };
  // Every time of the table is stretched by `k`, so that the upper bounds
  // keep a margin of a few hundred milliseconds on a loaded machine.
  constexpr int k = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared between the test and the operation, so the count can still be read after the race has
    // finished with the callable.
    auto secondary_started = std::make_shared<std::atomic<int>>(0);
    const auto start = Clock::now();
    auto got = run(choose_with_fallback<PoolLookupResult>(op(c.primary_delay * k, c.primary),
                                                          op(c.secondary_delay * k, c.secondary, secondary_started),
                                                          c.headstart * k, c.fallback_only));
    const auto elapsed = since(start, Clock::now());
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->source, c.want);
    }
    EXPECT_EQ(secondary_started->load(), c.secondary_starts);
    EXPECT_GE(elapsed, c.min_elapsed * k);
    EXPECT_LT(elapsed, c.max_elapsed * k);
  }
}

// Covers the building blocks that the other tests reach only indirectly: a resolver made from
// ready clients, reading the tuning again, the address family filter, the system client and a
// single client built from one entry.
TEST(ResolverMisc, ClientListResolverAndTuning) {
  test::TuningOverride tuning;
  // Set before the resolver is created, because it takes its head start and fake-IP TTL from the
  // tuning at that point.
  tuning.set(&RuntimeTuning::dns_headstart, Duration(120ms));
  tuning.set(&RuntimeTuning::fake_ip_ttl, Duration(7s));
  const std::vector<SocketAddr> addrs = {SocketAddr(ip("192.0.2.1"), 53), SocketAddr(ip("192.0.2.2"), 5353)};
  DnsClientList clients = Resolver::build_clients(addrs);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[1]->upstream_label(), "192.0.2.2:5353");
  auto r = Resolver::from_clients(clients, DnsCache(64, false));
  EXPECT_EQ(r->nameservers().size(), 2u);
  EXPECT_EQ(r->headstart_ms(), 120u);
  EXPECT_EQ(r->fake_ip_ttl_secs(), 7u);
  tuning.set(&RuntimeTuning::dns_headstart, Duration(0ms));
  // The changed tuning is applied to the resolver that already exists. Zero has to be accepted as
  // a value of its own and not be mistaken for "not set".
  r->apply_runtime_tuning();
  EXPECT_EQ(r->headstart_ms(), 0u);

  // Filtering drops the IPv6 address and keeps the remaining ones in their order; with IPv6
  // allowed the list comes back unchanged.
  EXPECT_EQ(filter_ip_families(ips({"2001:db8::1", "192.0.2.1", "192.0.2.2"}), false), ips({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(filter_ip_families(ips({"2001:db8::1", "192.0.2.1"}), true), ips({"2001:db8::1", "192.0.2.1"}));

  const auto system = system_dns_clients(Duration(2s));
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0]->upstream_label(), "system");
  EXPECT_EQ(system[0]->timeout(), std::optional<Duration>(Duration(2s)));

  // The entry names a proxy but none is passed, so the build is refused instead of quietly
  // producing a client that connects directly.
  auto unbound = Resolver::build_single_resolver_from_entry_with_timeout(entry("udp://192.0.2.1:53", "px"), {},
                                                                         nullptr, std::nullopt);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().kind(), BootstrapError::Kind::UnknownProxy);
  // The reverse case: a proxy is passed but the entry names none, so the client is created without
  // a binding. The timeout still takes effect.
  auto dropped = Resolver::build_single_resolver_from_entry_with_timeout(
      entry("udp://192.0.2.1:53"), {}, std::make_shared<StubProxy>("px"), Duration(1s));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ((*dropped)->proxy_binding(), nullptr);
  EXPECT_EQ((*dropped)->timeout(), std::optional<Duration>(Duration(1s)));
}

}  // namespace
}  // namespace quarn::dns
