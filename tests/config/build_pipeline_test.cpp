// The configuration build from YAML documents written by the tests: the
// load path (byte-order mark, UTF-8), the build order's visible results, the
// proxy and group table, rebuilds that keep selections, and geodata
// downloads from a local HTTP server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/build_config.h"
#include "config/build_dns.h"
#include "config/build_ech.h"
#include "config/build_services.h"
#include "config/build_tuning.h"
#include "common/base64.h"
#include "dns/system.h"
#include "proxy/groups.h"
#include "tests/app/log_capture.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_task.h"
#include "tests/support/files.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

// One event loop for the whole binary: a build leaves detached tasks behind
// (the system hosts refresh, fake-IP store writers) whose blocking jobs may
// still complete after a test ends, as they would in the running engine.
boost::asio::io_context& shared_loop() {
  // Allocated once and never deleted, so tasks still pending when the process exits are not
  // destroyed along with the other statics.
  static auto* io = new boost::asio::io_context;
  return *io;
}

// Runs the task on the shared loop until its future is ready or the limit has passed. An exception
// thrown by the task comes out of get() in the calling test.
template <class T>
T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  using namespace std::chrono_literals;
  auto& io = shared_loop();
  // A loop that ran out of work in an earlier call is stopped, and without the restart run_one_for
  // would return at once and the task would never start.
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    // One handler at a time, waiting 20 ms at most, so that the deadline is checked even when
    // nothing happens. Running until the loop is out of work would also wait for tasks that
    // earlier builds left behind.
    io.run_one_for(20ms);
  }
  // Throws instead of calling get(), which would block for good: nothing runs the loop any more at
  // this point.
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("test task timed out");
  return fut.get();
}

// Gives each test a directory of its own and a set of build services whose hosts file lies in it,
// so the result does not depend on the machine's hosts file. Tests adjust `services_` before they
// call load.
class BuildPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // the tests of one process apart.
    dir_ = fs::temp_directory_path() / ("quarn-build-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run may already be there; its
    // old selector cache would change the outcome of a build.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hosts_ = (dir_ / "hosts").string();
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a build reads it.
    std::ofstream(hosts_) << "127.0.0.1 localhost\n";
    services_ = default_build_services();
    services_.system_hosts_path = hosts_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given, which the byte-order mark, invalid UTF-8 and
  // line-ending cases rely on.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The name is the same each time: a second load in one test replaces the document but finds the
  // files that the first build left beside it, such as selector-cache.json.
  BuildResult<Config> load(const std::string& yaml) {
    const std::string path = write("config.yaml", yaml);
    return run(load_config(path, services_));
  }

  fs::path dir_;
  std::string hosts_;
  BuildServices services_;
};

TEST_F(BuildPipeline, EmptyFileWithByteOrderMarkBuildsTheDefaults) {
  auto cfg = load("\xEF\xBB\xBF");
  ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();
  EXPECT_EQ(cfg->mode, TunnelMode::Rule);
  EXPECT_EQ(cfg->proxies.size(), 4u);
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "GLOBAL"}) EXPECT_TRUE(cfg->proxies.contains(name));
  // GLOBAL offers DIRECT and REJECT but lists neither REJECT-DROP nor itself.
  EXPECT_EQ(cfg->proxies["GLOBAL"]->members(), (std::optional<std::vector<std::string>>{{"DIRECT", "REJECT"}}));
  EXPECT_TRUE(cfg->rules.empty());
  EXPECT_TRUE(cfg->unified_delay);
  EXPECT_FALSE(cfg->allow_lan);
  EXPECT_FALSE(cfg->dns_listen);
  ASSERT_TRUE(cfg->resolver);
  ASSERT_TRUE(cfg->auth);
  EXPECT_TRUE(cfg->auth->credentials->empty());
  ASSERT_TRUE(cfg->selector_store);
  // The store's path is derived from the directory of the config file, not from the working
  // directory.
  EXPECT_EQ(cfg->selector_store->path(), dir_ / "selector-cache.json");
}

TEST_F(BuildPipeline, InvalidUtf8IsReportedAfterTheMark) {
  auto cfg = load("\xEF\xBB\xBFmode: r\xFFule\n");
  ASSERT_FALSE(cfg);
  // The offset is counted after the mark: "mode: r" takes bytes 0 to 6, so the bad byte is at 7.
  // Counted from the start of the file it would be 10.
  EXPECT_TRUE(cfg.error().to_string().find("is not valid UTF-8 at byte 7:") != std::string::npos)
      << cfg.error().to_string();
  EXPECT_TRUE(cfg.error().to_string().ends_with("Re-save the file with UTF-8 encoding."));
}

TEST_F(BuildPipeline, UnreadableFileNamesThePath) {
  auto r = run(load_config((dir_ / "absent.yaml").string(), services_));
  ASSERT_FALSE(r);
  // Compared as a prefix, since what follows the colon is the reason for the read error.
  EXPECT_TRUE(r.error().to_string().starts_with("failed to read config file " + (dir_ / "absent.yaml").string() + ": "));
}

TEST_F(BuildPipeline, StepErrorsNameTheirKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"- a\n- b\n", nullptr},
      {"mode: rules\n", "mode must be one of rule, global, or direct"},
      {"mode: 'rule '\n", "mode must be one of rule, global, or direct"},
      {"mode: ''\n", "mode must be one of rule, global, or direct"},
      {"dns: {cache-size: 1}\n", "dns.cache-size must be between 16 and 65536"},
      {"find-process-mode: maybe\n", "find-process-mode must be one of strict, always, or off; got 'maybe'"},
      {"connlimit: {tcp: 3}\n", "connlimit.tcp must be 0 or at least 8"},
      {"geodata: {auto-update-interval: 0}\n", "geodata.auto-update-interval must be at least 1 hour (got 0)"},
      {"mixed-port: 7890\nlisteners: [{name: a, type: http, port: 7890}]\n",
       "port 7890 already used by listener 'mixed' (duplicate port, Class A per ADR-0002)"},
      {"sniffer: {enable: true}\n", "sniffer.enable is true but sniffer.sniff map is absent or empty"},
      {"authentication: ['nocolon']\n",
       "authentication: malformed entry at index 0 — expected 'user:pass' format (Class A divergence from "
       "upstream: NOT silently ignored)"},
      {"dns: {enable: true, cache-algorithm: LRU}\n", "dns.cache-algorithm 'LRU' is unsupported"},
      {"dns: {enable: true, nameserver: ['1.1.1.1#missing']}\n",
       "nameserver 'udp://1.1.1.1:53' references proxy 'missing', which is not defined"},
      {"hosts: {'a.test': '10.0.0.1 '}\n", "dns.hosts: invalid IP '10.0.0.1 ' for host 'a.test'"},
      {"dns: {enable: true, nameserver: ['https://dns.example/dns-query'],"
       " nameserver-policy: {'corp.example': 'https://dns.example/dns-query'}}\n",
       "nameserver-policy entry 'corp.example' has no valid nameservers after skipping unsupported entries (Class A "
       "per ADR-0002 — DNS leakage risk for internal/corporate domains)"},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], nameserver-policy: {'a.example': ['10.0.0.1', "
       "'10.0.0.2#nope']}}\n",
       "nameserver-policy entry 'a.example' references undefined proxy 'nope' in nameserver '10.0.0.2#nope'"},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], enhanced-mode: fake-ip, fake-ip-range: '198.18.0.0/30'}\n",
       "cannot build fake-ip-range pool: "},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], enhanced-mode: fake-ip, fake-ip-range: 'fd00::/64'}\n",
       "dns.fake-ip-range must be an IPv4 CIDR"},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], enhanced-mode: fake-ip, fake-ip-range: 'x'}\n",
       "dns.fake-ip-range 'x' is not a valid CIDR: "},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], proxy-server-nameserver: ['bad://x']}\n",
       "failed to parse nameserver 'bad://x': "},
  };
  for (const auto& [yaml, message] : cases) {
    auto cfg = load(yaml);
    // Ends the test at a document that was accepted, because the lines below read an error that
    // would not be there.
    ASSERT_FALSE(cfg) << yaml;
    if (message != nullptr) {
      EXPECT_TRUE(cfg.error().to_string().starts_with(message)) << yaml << " gave " << cfg.error().to_string();
    }
  }
}

TEST_F(BuildPipeline, SimpleSettings) {
  // Several values here are odd but must not fail the build: the mode is in capitals, the
  // controller address is a host name and the pipe name is only blanks.
  auto cfg = load(
      "mode: GLOBAL\nallow-lan: true\nbind-address: '*'\nmixed-port: 7890\n"
      "external-controller: 'localhost:9090'\nexternal-controller-pipe: '  '\nsecret: s\n"
      "dns: {enable: true, listen: '127.0.0.1:1053', nameserver: ['127.0.0.1']}\n");
  ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();
  EXPECT_EQ(cfg->mode, TunnelMode::Global);
  // localhost:9090 is not an IP address with a port, so the controller stays unset.
  EXPECT_FALSE(cfg->external_controller);
  EXPECT_FALSE(cfg->external_controller_pipe);
  EXPECT_EQ(cfg->secret, std::optional<std::string>("s"));
  // mixed-port alone yields one listener, and the bind address '*' is kept as text rather than
  // turned into an address.
  ASSERT_EQ(cfg->listeners.listeners.size(), 1u);
  EXPECT_EQ(cfg->listeners.listeners[0].listen, "*");
  EXPECT_EQ(cfg->dns_listen, SocketAddr::parse("127.0.0.1:1053"));
  EXPECT_EQ(cfg->raw.mixed_port, std::optional<std::uint16_t>(7890));
}

TEST_F(BuildPipeline, DnsSectionVariants) {
  // The policy for the rule set holds a text that is no nameserver URL, yet the build succeeds.
  // The same section is used to look at the fake-IP pool and at the domain policy.
  auto fake = load(
      "ipv6: true\n"
      "dns: {enable: true, ipv6: true, nameserver: ['127.0.0.1'], enhanced-mode: fake-ip, store-fake-ip: true,\n"
      "      nameserver-policy: {'rule-set:ads': 'not a url', '+.corp.example': '10.0.0.1'}}\n");
  ASSERT_TRUE(fake) << fake.error().to_string_alternate();
  ASSERT_TRUE(fake->resolver->fakeip_v4());
  // The document gives no fake-ip-range, so this is the default pool. Turning ipv6 on at both
  // levels does not add an IPv6 pool.
  EXPECT_EQ(fake->resolver->fakeip_v4()->prefix().to_string(), "198.18.0.1/16");
  EXPECT_FALSE(fake->resolver->fakeip_v6());
  EXPECT_TRUE(fake->resolver->fake_ip_filter());
  EXPECT_TRUE(fake->resolver->ipv6());
  ASSERT_TRUE(fake->resolver->policy());
  // The '+.' prefix covers the domain itself as well as the names below it.
  EXPECT_NE(fake->resolver->policy()->lookup("corp.example"), nullptr);
  EXPECT_NE(fake->resolver->policy()->lookup("a.corp.example"), nullptr);

  // The enhanced mode is compared case-sensitively, so FAKE-IP creates no pool, and ':53' has no
  // IP address, so no listen address is set. Neither is an error.
  auto upper = load("dns: {enable: true, nameserver: ['127.0.0.1'], enhanced-mode: FAKE-IP, listen: ':53'}\n");
  ASSERT_TRUE(upper) << upper.error().to_string_alternate();
  EXPECT_FALSE(upper->resolver->fakeip_v4());
  EXPECT_FALSE(upper->dns_listen);
  EXPECT_FALSE(upper->resolver->ipv6());

  auto disabled = load("dns: {listen: '0.0.0.0:53'}\nhosts: {'*.test': '10.0.0.1'}\n");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->dns_listen);
  // The hosts table works without the DNS section being enabled, and here '*.test' also answers
  // for the bare name test.
  EXPECT_EQ(disabled->resolver->lookup_hosts_all("test"), (std::optional<std::vector<IpAddr>>{{*IpAddr::parse("10.0.0.1")}}));
}

// Values the build cannot use and falls back from are named in a warning
// with the dotted key and what is done instead; the build itself succeeds.
TEST_F(BuildPipeline, SilentFallbacksAreWarned) {
  struct Case {
    const char* yaml;
    const char* warning;  // nullptr: no warning of the build's targets
  };
  // The cases with a dns.listen but no enabled DNS section expect the same text whether enable is
  // false or absent. The last two expect silence: one is valid throughout, and in the other the
  // empty controller address counts as not set.
  const Case cases[] = {
      {"dns: {enable: true, nameserver: ['127.0.0.1'], listen: 'localhost:1053'}\n",
       "dns.listen \"localhost:1053\" is not an IP address and port (such as 127.0.0.1:1053 or [::1]:1053); the DNS "
       "server is not started"},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], listen: ':1053'}\n",
       "dns.listen \":1053\" is not an IP address and port (such as 127.0.0.1:1053 or [::1]:1053); the DNS server is "
       "not started"},
      {"dns: {listen: '127.0.0.1:1053'}\n",
       "dns.listen is set but dns.enable is not true; the DNS server is not started and names are resolved by the "
       "system resolver"},
      {"dns: {enable: false, listen: '127.0.0.1:1053'}\n",
       "dns.listen is set but dns.enable is not true; the DNS server is not started and names are resolved by the "
       "system resolver"},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], enhanced-mode: FAKE-IP}\n",
       "dns.enhanced-mode \"FAKE-IP\" is not fake-ip or redir-host; using normal mode"},
      {"external-controller: 'localhost:9090'\n",
       "external-controller \"localhost:9090\" is not an IP address and port (such as 127.0.0.1:9090); the "
       "controller is not started"},
      {"dns: {enable: true, nameserver: ['127.0.0.1'], listen: '127.0.0.1:1053', enhanced-mode: redir-host}\n"
       "external-controller: '[::1]:9090'\n",
       nullptr},
      {"dns: {enable: false}\nexternal-controller: ''\n", nullptr},
  };
  for (const Case& c : cases) {
    // Created before the build and anew for each case, so it sees this build's events and none of
    // an earlier case.
    testing_support::CaptureSink logs;
    auto cfg = load(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().to_string_alternate();
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
      // Warnings from other targets are ignored; they may depend on the machine and are not what
      // the table describes.
      if (e.level == log::Level::Warn && (e.target == kDnsParserTarget || e.target == kConfigTarget))
        warnings.push_back(e.message);
    }
    if (c.warning == nullptr) {
      // front() is safe to name here because gtest evaluates the streamed text only when the
      // expectation fails, that is, when there is a warning.
      EXPECT_TRUE(warnings.empty()) << c.yaml << " warned " << warnings.front();
    } else {
      // Comparing the whole list also catches a warning given twice or a second one beside it.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.yaml;
    }
  }
}

// Every time the document can give, written as 10^16 of its unit, is refused
// by the build with a message that starts with the dotted key and names the
// bound; nothing reaches a duration conversion that overflows.
TEST_F(BuildPipeline, EveryTimeKeyIsBounded) {
  struct Case {
    std::string yaml;  // "{}" stands for the value
    const char* key;
    const char* message;  // nullptr: the key's own range message, checked for a number
  };
  // Fits a 64-bit integer, so the YAML number itself is readable, but not a 64-bit count of
  // nanoseconds: as milliseconds it would be 10^22 ns, and the largest such count is about 9.2 *
  // 10^18.
  const std::string kHuge = "10000000000000000";
  // Three kinds of answer occur: a fixed upper bound, a range message of the key's own, and for
  // dns.min-ttl a comparison with dns.max-ttl. 4611686018 seconds is about 4.6 * 10^18 ns, which a
  // signed 64-bit count still holds. For the direct proxy the key column carries the proxy's error
  // prefix as well, since the refusal comes from parsing that entry.
  const Case cases[] = {
      {"dial-timeout-ms: {}", "dial-timeout-ms", nullptr},
      {"tcp: {half-close-timeout-ms: {}}", "tcp.half-close-timeout-ms", nullptr},
      {"healthcheck: {probe-timeout-ms: {}}", "healthcheck.probe-timeout-ms", nullptr},
      {"healthcheck: {result-freshness-ms: {}}", "healthcheck.result-freshness-ms", nullptr},
      {"dns: {query-timeout-ms: {}}", "dns.query-timeout-ms", nullptr},
      {"dns: {bootstrap-timeout-ms: {}}", "dns.bootstrap-timeout-ms", nullptr},
      {"dns: {headstart-ms: {}}", "dns.headstart-ms", nullptr},
      {"dns: {min-ttl: {}}", "dns.min-ttl", "dns.min-ttl must not exceed dns.max-ttl"},
      {"dns: {max-ttl: {}}", "dns.max-ttl", nullptr},
      {"dns: {reverse-ttl: {}}", "dns.reverse-ttl", nullptr},
      {"dns: {system-dns-refresh-interval: {}}", "dns.system-dns-refresh-interval", nullptr},
      {"dns: {system-hosts-refresh-interval: {}}", "dns.system-hosts-refresh-interval", nullptr},
      {"dns: {fake-ip-ttl: {}}", "dns.fake-ip-ttl", nullptr},
      {"downloads: {subscription-timeout-ms: {}}", "downloads.subscription-timeout-ms", nullptr},
      {"downloads: {provider-timeout-ms: {}}", "downloads.provider-timeout-ms", nullptr},
      {"downloads: {geodata-timeout-ms: {}}", "downloads.geodata-timeout-ms", nullptr},
      {"downloads: {read-timeout-ms: {}}", "downloads.read-timeout-ms", nullptr},
      {"downloads: {subscription-poll-interval-ms: {}}", "downloads.subscription-poll-interval-ms", nullptr},
      {"resources: {dns-headstart-ms: {}}", "resources.dns-headstart-ms", nullptr},
      {"resources: {dns-task-timeout-ms: {}}", "resources.dns-task-timeout-ms", nullptr},
      {"resources: {udp-flow-queue-idle-ms: {}}", "resources.udp-flow-queue-idle-ms", nullptr},
      {"protocols: {hysteria2-connect-timeout-ms: {}}", "protocols.hysteria2-connect-timeout-ms", nullptr},
      {"protocols: {hysteria2-keep-alive-interval-ms: {}}", "protocols.hysteria2-keep-alive-interval-ms", nullptr},
      {"protocols: {hysteria2-max-idle-timeout-ms: {}}", "protocols.hysteria2-max-idle-timeout-ms", nullptr},
      {"protocols: {wireguard-connect-timeout-ms: {}}", "protocols.wireguard-connect-timeout-ms", nullptr},
      {"protocols: {wireguard-dns-timeout-ms: {}}", "protocols.wireguard-dns-timeout-ms", nullptr},
      {"sniffer: {enable: true, sniff: {HTTP: {ports: [80]}}, timeout: {}}", "sniffer.timeout", nullptr},
      {"proxies: [{name: d, type: direct, connect-timeout-ms: {}}]", "proxy 'd' failed to parse: direct[d]: connect-timeout-ms",
       nullptr},
      {"connlimit: {idle: {}}", "connlimit.idle", "connlimit.idle must not exceed 4611686018 seconds"},
      {"tun: {icmp-timeout: {}}", "tun.icmp-timeout", "tun.icmp-timeout must not exceed 4611686018 seconds"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {name: u, type: url-test, proxies: [DIRECT], "
       "interval: {}}]",
       "proxy-groups[1].interval", "proxy-groups[1].interval must not exceed 4611686018 seconds"},
      {"proxy-providers: {p: {type: file, path: p.yaml, interval: {}}}", "proxy-providers.p.interval",
       "proxy-providers.p.interval must not exceed 4611686018 seconds"},
      {"proxy-providers: {p: {type: file, path: p.yaml, health-check: {interval: {}}}}",
       "proxy-providers.p.health-check.interval",
       "proxy-providers.p.health-check.interval must not exceed 4611686018 seconds"},
      {"proxy-providers: {p: {type: file, path: p.yaml, health-check: {timeout: {}}}}",
       "proxy-providers.p.health-check.timeout",
       "proxy-providers.p.health-check.timeout must not exceed 4611686018427 ms"},
      {"rule-providers: {r: {type: file, behavior: domain, path: r.yaml, interval: {}}}", "rule-providers.r.interval",
       "rule-providers.r.interval must not exceed 4611686018 seconds"},
      {"subscriptions: [{name: s, url: 'http://127.0.0.1:9/s', interval: {}}]", "subscriptions[0].interval",
       "subscriptions[0].interval must not exceed 4611686018 seconds"},
  };
  for (const Case& c : cases) {
    std::string yaml = c.yaml;
    // Replaces the first empty pair of braces. The other braces in these documents have content,
    // so the placeholder is the one found; a new case must not put an empty mapping before it.
    yaml.replace(yaml.find("{}"), 2, kHuge);
    auto cfg = load(yaml + "\n");
    ASSERT_FALSE(cfg) << yaml;
    const std::string message = cfg.error().to_string();
    EXPECT_TRUE(message.starts_with(c.key)) << yaml << " gave " << message;
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message) << yaml;
    } else {
      // The search starts after the key, so a digit inside it, as in hysteria2, is not taken for
      // the bound.
      EXPECT_NE(message.find_first_of("0123456789", std::string_view(c.key).size()), std::string::npos)
          << yaml << " names no bound: " << message;
    }
  }
  // geodata.auto-update-interval counts hours (32 bits): its largest value overflows a duration as well.
  auto hours = load("geodata: {auto-update-interval: 4294967295}\n");
  ASSERT_FALSE(hours);
  // 1281023 hours are 4611682800 seconds; one hour more would be 4611686400 and pass the limit of
  // 4611686018 seconds that the other keys use.
  EXPECT_EQ(hours.error().to_string(), "geodata.auto-update-interval must not exceed 1281023 hours");
  // The bounds themselves are accepted.
  auto edge = load(
      "connlimit: {idle: 4611686018}\ngeodata: {auto-update-interval: 1281023}\n"
      "subscriptions: [{name: s, url: 'http://127.0.0.1:9/s', interval: 4611686018}]\n");
  EXPECT_TRUE(edge) << edge.error().to_string();
}

TEST_F(BuildPipeline, FromTextEqualsFromFile) {
  const std::string yaml = "mixed-port: 7890\nrules: ['MATCH,DIRECT']\n";
  auto a = load(yaml);
  // Given the path that load just wrote, so anything derived from the file's location is the same
  // in both builds and only the source of the text differs.
  auto b = run(load_config_from_str_at_path(yaml, (dir_ / "config.yaml").string(), services_));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->raw, b->raw);
  EXPECT_EQ(a->rules.size(), 1u);
  EXPECT_EQ(b->rules.size(), 1u);
  EXPECT_EQ(a->proxies.size(), b->proxies.size());
}

// Group b deliberately has the name of proxy b, and pick refers to that name. The selection test
// uses the same document and chooses b in it.
constexpr const char* kProxies =
    "proxies:\n"
    "  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
    "  - {name: b, type: http, server: 127.0.0.1, port: 3128}\n"
    "proxy-groups:\n"
    "  - {name: pick, type: select, proxies: [a, b]}\n"
    "  - {name: b, type: select, proxies: [a]}\n"
    "rules: ['MATCH,pick']\n";

TEST_F(BuildPipeline, ProxyAndGroupTable) {
  auto cfg = load(kProxies);
  ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();
  // Four built-in entries plus a, b and pick; the name b is counted once although the document
  // defines it twice.
  EXPECT_EQ(cfg->proxies.size(), 4u + 3u);
  // The group named like a proxy replaces it, and GLOBAL lists it once.
  EXPECT_EQ(cfg->proxies["b"]->adapter_type(), AdapterType::Selector);
  EXPECT_EQ(cfg->proxies["GLOBAL"]->members(),
            (std::optional<std::vector<std::string>>{{"DIRECT", "REJECT", "a", "b", "pick"}}));
}

TEST_F(BuildPipeline, RebuildErrors) {
  // The fourth case refers to itself directly, the fifth through a group: a dials through g, and g
  // contains a. In the last one the unknown name is in y, but the error is reported for x, which
  // depends on y.
  const std::pair<const char*, const char*> cases[] = {
      {"proxies: [{type: socks5, server: 127.0.0.1, port: 1}]", "proxy entry is missing a string name"},
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1}, {name: a, type: socks5, server: 127.0.0.1, "
       "port: 2}]",
       "duplicate proxy name 'a'"},
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: 5}]",
       "proxy 'a': dialer-proxy must be a string"},
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: a}]",
       "proxy 'a': dialer-proxy points to itself (cycle)"},
      {"proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: g}]\n"
       "proxy-groups: [{name: g, type: select, proxies: [a]}]",
       "proxy 'a': dialer-proxy 'g' is missing or part of a cycle"},
      {"proxy-groups: [{name: x, type: select, proxies: [y]}, {name: y, type: select, proxies: [nope]}]",
       "proxy group 'x' failed to resolve: "},
  };
  for (const auto& [yaml, message] : cases) {
    auto cfg = load(yaml);
    ASSERT_FALSE(cfg) << yaml;
    EXPECT_TRUE(cfg.error().to_string().starts_with(message)) << yaml << " gave " << cfg.error().to_string();
  }
  // References may point forwards: a dials through b and b through c, each defined later. The
  // empty dialer-proxy of c ends the chain, as it counts as none.
  auto chained = load(
      "proxies:\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: b}\n"
      "  - {name: b, type: socks5, server: 127.0.0.1, port: 2, dialer-proxy: c}\n"
      "  - {name: c, type: socks5, server: 127.0.0.1, port: 3, dialer-proxy: ''}\n");
  ASSERT_TRUE(chained) << chained.error().to_string();
  EXPECT_EQ(chained->proxies.size(), 7u);
}

TEST_F(BuildPipeline, SelectionsSurviveRebuildsAfterEdits) {
  auto cfg = load(kProxies);
  ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();
  // Choosing a member is specific to selector groups, hence the cast. The pointer is borrowed from
  // cfg, which lives until the end of the test.
  auto* pick = dynamic_cast<SelectorGroup*>(cfg->proxies["pick"].get());
  ASSERT_NE(pick, nullptr);
  ASSERT_TRUE(pick->select("b"));

  // The rebuild gets the raw document, which knows nothing of the choice, and the first build's
  // selector store, which carries it over to the new group.
  auto rebuilt = rebuild_from_raw_at_path_with_tuning(cfg->raw, (dir_ / "config.yaml").string(), cfg->resolver,
                                                      cfg->tuning, cfg->selector_store, {}, services_);
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  EXPECT_EQ(rebuilt->proxies["pick"]->current(), std::optional<std::string>("b"));
  EXPECT_EQ(rebuilt->rules.size(), 1u);
  // A fresh start reads the same choice from the store file.
  auto again = load(kProxies);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->proxies["pick"]->current(), std::optional<std::string>("b"));
}

TEST(EchNameservers, ResolvConfTokens) {
  EXPECT_EQ(dns::parse_nameserver_token("10.0.0.1"), SocketAddr::parse("10.0.0.1:53"));
  // A numeric zone is taken as the interface index itself; a name, as with lo below, is looked up.
  auto scoped = dns::parse_nameserver_token("fe80::1%4");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->scope_id(), 4u);
  EXPECT_EQ(scoped->port(), 53);
  auto lo = dns::parse_nameserver_token("fe80::1%lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->scope_id(), ::if_nametoindex("lo"));
  // An unknown interface name does not refuse the token: the address is kept with scope 0. The
  // strict rules tested further down treat this differently.
  EXPECT_EQ(dns::parse_nameserver_token("fe80::1%nosuchif0")->scope_id(), 0u);
  // A token is a bare address and the port 53 is added to it, so text that brings its own port or
  // brackets is refused.
  EXPECT_FALSE(dns::parse_nameserver_token("10.0.0.1:53"));
  EXPECT_FALSE(dns::parse_nameserver_token("[::1]"));
  // Two servers remain: the note after the first address is cut off, the second is accepted
  // without a space after the keyword, and the line whose address does not parse is dropped.
  const auto list = dns::parse_resolv_conf_nameservers(
      "# comment\n; other\nnameserver 10.0.0.1 # note\nnameserver10.0.0.2\nsearch example\nnameserver bad\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], *SocketAddr::parse("10.0.0.1:53"));
  EXPECT_EQ(list[1], *SocketAddr::parse("10.0.0.2:53"));
}

// The TUN host's reading: a zone that names no interface skips the line, and
// an address already taken is not taken twice.
TEST(EchNameservers, StrictRulesSkipUnknownZonesAndRepeats) {
  const std::string text =
      "nameserver 10.0.0.1\r\nnameserver fe80::1%nosuchif0\nnameserver fe80::2%0\nnameserver fe80::3%lo\n"
      "nameserver 10.0.0.1\nnameserver fe80::1\n";
  const auto lenient = dns::parse_resolv_conf_nameservers(text);
  // The lenient reading keeps all six lines, the repeated address and the unknown zone included;
  // the carriage return on the first line is not part of its address.
  EXPECT_EQ(lenient.size(), 6u);
  const auto strict = dns::parse_resolv_conf_nameservers(text, {true, true});
  // Dropped are the unknown zone, the zone 0, which is no interface's index, and the second
  // 10.0.0.1. The last line stays: the earlier fe80::1 was skipped for its zone and so does not
  // make this one a repeat.
  ASSERT_EQ(strict.size(), 3u);
  EXPECT_EQ(strict[0], *SocketAddr::parse("10.0.0.1:53"));
  EXPECT_EQ(strict[1].scope_id(), ::if_nametoindex("lo"));
  EXPECT_EQ(strict[2], *SocketAddr::parse("[fe80::1]:53"));
}

TEST(EchPreresolution, SkipsEntriesThatNeedNoLookup) {
  // Each entry lacks a different condition for a lookup: a has the string 'true' where a boolean
  // is needed, b already has a config, and c is switched off.
  auto raw = parse_raw_yaml(
      "proxies:\n"
      "  - {name: a, server: x.test, ech-opts: {enable: 'true'}}\n"
      "  - {name: b, server: x.test, ech-opts: {enable: true, config: 'QUJD'}}\n"
      "  - {name: c, ech-opts: {enable: false}}\n");
  ASSERT_TRUE(raw);
  // A copy, because the run edits the entries in place; comparing it afterwards shows that nothing
  // was written.
  auto before = raw->proxies;
  // Nothing to look up: the run ends without waiting for anything.
  EXPECT_TRUE(test_support::run_without_waiting(preresolve_ech_with_timeout(std::chrono::milliseconds(200),
                                                                           *raw->proxies)));
  EXPECT_EQ(raw->proxies, before);
}

TEST(EchPreresolution, WholeRunIsBounded) {
  // A loopback socket that never answers: the run ends at its overall bound.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; the getsockname below finds out which port the queries have to
  // go to. Queries are accepted by the socket but never read, so a lookup can end only by its time
  // limit.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sin), &len);
  EchLookupTargets targets;
  // The file does not exist, so no nameserver of the machine is used and the silent socket is the
  // only plain DNS server. Names under .invalid are reserved and never resolve.
  targets.resolv_conf = "/nonexistent/resolv.conf";
  targets.public_resolvers = {SocketAddr(*IpAddr::parse("127.0.0.1"), ntohs(sin.sin_port))};
  targets.doh_host = "doh.invalid";
  // Ten entries, so that per-lookup limits added up one after another could exceed the bound for
  // the run.
  std::vector<ProxyEntry> entries(10);
  for (auto& e : entries) {
    e["name"] = yaml::Node::string("n");
    e["server"] = yaml::Node::string("unresolvable.invalid");
    auto opts = yaml::Node::mapping();
    opts.set("enable", yaml::Node::boolean(true));
    e["ech-opts"] = opts;
  }
  const auto started = std::chrono::steady_clock::now();
  run(preresolve_ech_with_targets(std::chrono::milliseconds(100), entries, targets));
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(silent);
  // The lower limit shows that the run lasted until its overall bound instead of failing early,
  // with 50 ms of tolerance for timing. The second above it allows for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(100 * kEchOverallTimeoutFactor - 50));
  EXPECT_LT(took, std::chrono::milliseconds(100 * kEchOverallTimeoutFactor + 1000));
  for (const auto& e : entries) EXPECT_FALSE(e.at("ech-opts").find("config"));
}

// The build looks the ECH configuration up in the HTTPS record of the
// proxy's server name (dnsmasq on loopback) and writes it into the entry.
TEST_F(BuildPipeline, EchConfigurationFromTheHttpsRecordIsWrittenIntoTheEntry) {
  // An ECHConfigList of one made-up config; the build only carries it.
  const std::vector<std::uint8_t> list = {0x00, 0x08, 0xfe, 0x0d, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  // HTTPS RDATA: priority 1, target ".", SvcParam ech (5) holding the list.
  std::string rdata = "0001:00:0005:000a";
  // Appends each byte as a colon and two hex digits. The 000a that the string starts from is the
  // length of what follows, ten bytes, and has to change if `list` gets longer or shorter.
  for (std::uint8_t b : list) rdata += fmt::format(":{:02x}", b);
  dns::test::DnsmasqPeer dnsmasq({"--dns-rr=ech.test,65," + rdata,
                                  "--dns-rr=other.test,65,0001:00:0001:0003:02:68:32"});
  EchLookupTargets targets;
  targets.resolv_conf = (dir_ / "no-resolv.conf").string();
  targets.public_resolvers = {dnsmasq.addr()};
  // Replaces the lookup that the build would make by one that asks only the local peer. `targets`
  // is captured by copy because services_ belongs to the fixture and outlives this local.
  services_.preresolve_ech = [targets](std::vector<ProxyEntry>& entries, Duration timeout) {
    return preresolve_ech_with_targets(timeout, entries, targets);
  };
  testing_support::CaptureSink logs;
  // Entry t names the host to query explicitly, as its server is an address; u is looked up by its
  // server name; v brings its own config and needs no lookup.
  auto cfg = load(
      "proxies:\n"
      "  - {name: t, type: socks5, server: 127.0.0.1, port: 1080,\n"
      "     ech-opts: {enable: true, query-server-name: ech.test}}\n"
      "  - {name: u, type: socks5, server: other.test, port: 1080, ech-opts: {enable: true}}\n"
      "  - {name: v, type: socks5, server: 127.0.0.1, port: 1080,\n"
      "     ech-opts: {enable: true, config: QUJD}}\n");
  ASSERT_TRUE(cfg) << cfg.error().to_string_alternate();
  ASSERT_TRUE(cfg->raw.proxies);
  const auto& entries = *cfg->raw.proxies;
  ASSERT_EQ(entries.size(), 3u);
  // The result is read from the raw document kept in the config, which shows that the lookup
  // changes the entries before the proxies are built from them.
  const yaml::Node* written = entries[0].at("ech-opts").find("config");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->text(), base64_encode(std::span<const std::uint8_t>(list)));
  // A record without an ECH parameter leaves the entry as it was; a given config is kept.
  EXPECT_EQ(entries[1].at("ech-opts").find("config"), nullptr);
  EXPECT_EQ(entries[2].at("ech-opts").find("config")->text(), "QUJD");
  EXPECT_TRUE(cfg->proxies.contains("t"));
  // Exactly one event is expected, for t: u got a record with nothing to fetch from it, and v kept
  // what it had. The logged length is that of the decoded list, ten, not of its base64 text.
  std::size_t fetched = 0;
  for (const auto& e : logs.events()) {
    if (e.target == kEchTarget && e.message == "ech-opts: fetched ECH config from DNS HTTPS record") {
      ++fetched;
      EXPECT_EQ(e.field("proxy"), "t");
      EXPECT_EQ(e.field("len"), std::to_string(list.size()));
    }
  }
  EXPECT_EQ(fetched, 1u);
}

// ---- Geodata downloads against a local HTTP server --------------------------------

class GeodataDownload : public BuildPipeline {
 protected:
  void SetUp() override {
    // Comes first: it creates dir_ and fills in services_, and both are used or changed below.
    BuildPipeline::SetUp();
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    www_ = dir_ / "www";
    fs::create_directories(www_);
    port_ = test_support::free_port();
    server_ = std::make_unique<test_support::PeerProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--directory", www_.string()});
    // The server needs a moment to start listening; a download begun earlier would be refused and
    // fail for the wrong reason.
    test_support::wait_for_tcp(*server_, port_, "http.server");
    // Installed for builds started through load; the tests that call the download function
    // directly pass the same fetcher by hand.
    services_.fetch_geodata = make_http_geodata_fetcher();
  }
  std::string url(const std::string& name) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

  fs::path www_;
  std::uint16_t port_ = 0;
  // Destroyed with the fixture, after TearDown has already removed the directory that it serves.
  std::unique_ptr<test_support::PeerProcess> server_;
};

TEST_F(GeodataDownload, ReplacesMissingFileWithValidatedContent) {
  // The length counts the two escaped bytes and the four letters.
  const std::string dat = std::string("\x0a\x04test", 6);
  std::ofstream(www_ / "geosite.dat", std::ios::binary) << dat;
  // The directory sub does not exist yet, so the download has to create it.
  const fs::path dest = dir_ / "sub" / "geosite.dat";
  RuntimeTuning t;
  auto r = run(download_and_replace_with_tuning(url("geosite.dat"), dest, t, {}, services_.fetch_geodata));
  ASSERT_TRUE(r) << r.error().to_string_alternate();
  std::ifstream in(dest, std::ios::binary);
  std::string got = quarn::test_support::slurp_stream(in);
  EXPECT_EQ(got, dat);
  // The temporary file next to the destination must be gone once the new content is in place.
  EXPECT_FALSE(fs::exists(dir_ / "sub" / "geosite.tmp"));
}

TEST_F(GeodataDownload, RejectedContentLeavesTheOldFile) {
  // The server delivers this page as a normal, successful response, so only the check of the
  // content can refuse it.
  std::ofstream(www_ / "Country.mmdb", std::ios::binary) << "<html>not a database</html>";
  const fs::path dest = dir_ / "Country.mmdb";
  std::ofstream(dest, std::ios::binary) << "old";
  RuntimeTuning t;
  auto bad = run(download_and_replace_with_tuning(url("Country.mmdb"), dest, t, {}, services_.fetch_geodata));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().find("not a MaxMind database") != std::string::npos) << bad.error().to_string();
  auto missing = run(download_and_replace_with_tuning(url("nope.mmdb"), dest, t, {}, services_.fetch_geodata));
  ASSERT_FALSE(missing);
  // The outer error tells what the download as a whole came to; the HTTP status that caused it is
  // the second link of the chain.
  EXPECT_EQ(missing.error().to_string(), "geodata direct download failed; no fallback node available");
  ASSERT_EQ(missing.error().chain().size(), 2u);
  EXPECT_TRUE(missing.error().chain()[1].starts_with("HTTP 404")) << missing.error().chain()[1];
  std::ifstream in(dest, std::ios::binary);
  std::string got = quarn::test_support::slurp_stream(in);
  // Checked after both failures, so neither the refused content nor the missing file has touched
  // the old database.
  EXPECT_EQ(got, "old");
}

TEST_F(GeodataDownload, SizeCapIsEnforced) {
  // One byte more than 2 MiB, against the cap of 1 MiB set below, so the body passes the cap well
  // before its end.
  std::ofstream(www_ / "big.dat", std::ios::binary) << std::string("\x0a") + std::string(2 << 20, 'x');
  RuntimeTuning t;
  t.download_max_body_bytes = 1 << 20;
  auto r = run(download_and_replace_with_tuning(url("big.dat"), dir_ / "big.dat", t, {}, services_.fetch_geodata));
  ASSERT_FALSE(r);
  // Nothing may appear under the final name, not even the part received before the cap was
  // reached.
  EXPECT_FALSE(fs::exists(dir_ / "big.dat"));
}

TEST_F(GeodataDownload, BuildDownloadsAMissingGeositeFile) {
  const std::string dat = std::string("\x0a\x04test", 6);
  std::ofstream(www_ / "geosite.dat", std::ios::binary) << dat;
  const fs::path dest = dir_ / "geo" / "geosite.dat";
  // The GEOSITE rule is what makes the build need the file; the geodata section says where it
  // belongs and where to fetch it, and the build uses the fetcher that SetUp put into services_.
  auto cfg = load("rules: ['GEOSITE,google,DIRECT', 'MATCH,DIRECT']\n"
                  "geodata: {geosite-path: '" + dest.string() + "', url: {geosite: '" + url("geosite.dat") + "'}}\n");
  // The test file holds no category; the download itself is what counts.
  EXPECT_TRUE(fs::exists(dest));
  (void)cfg;
}

}  // namespace
}  // namespace quarn::config
