// Validation steps of the configuration build: runtime tuning, connection
// limits, find-process mode, health-check concurrency, credentials, named
// listeners, sniffer and geodata settings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/build_inbound.h"
#include "config/build_tuning.h"
#include "config/geodata.h"
#include "config/raw_config.h"

namespace quarn::config {
namespace {

RawConfig doc(std::string_view yaml) {
  auto r = parse_raw_yaml(yaml);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : RawConfig{};
}

struct ErrorCase {
  const char* yaml;
  const char* message;
};

class TuningRejects : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TuningRejects, WithExactMessage) {
  auto r = parse_runtime_tuning(doc(GetParam().yaml));
  ASSERT_FALSE(r) << GetParam().yaml;
  EXPECT_EQ(r.error().to_string(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, TuningRejects,
    ::testing::Values(
        ErrorCase{"dial-timeout-ms: 99", "dial-timeout-ms must be between 100 and 120000 ms"},
        ErrorCase{"dial-timeout-ms: 120001", "dial-timeout-ms must be between 100 and 120000 ms"},
        ErrorCase{"tcp: {half-close-timeout-ms: 999}", "tcp.half-close-timeout-ms must be between 1000 and 300000 ms"},
        ErrorCase{"tcp: {linux-direct-splice: Download}", "tcp.linux-direct-splice must be off, bidirectional, or download"},
        ErrorCase{"tcp: {linux-direct-splice-poll-budget-kib: 0}",
                  "tcp.linux-direct-splice-poll-budget-kib requires an active splice mode"},
        ErrorCase{"tcp: {linux-direct-splice: download, linux-direct-splice-poll-budget-kib: 16385}",
                  "tcp.linux-direct-splice-poll-budget-kib must be between 1 and 16384"},
        ErrorCase{"healthcheck: {startup-probe-url: 'ftp://x'}",
                  "healthcheck.startup-probe-url must use http:// or https://"},
        ErrorCase{"healthcheck: {probe-timeout-ms: 99}", "healthcheck.probe-timeout-ms must be between 100 and 120000 ms"},
        ErrorCase{"healthcheck: {result-freshness-ms: 300001}",
                  "healthcheck.result-freshness-ms must be between 0 and 300000 ms"},
        ErrorCase{"healthcheck: {resolve-concurrency: 0}", "healthcheck.resolve-concurrency must be between 1 and 64"},
        ErrorCase{"dns: {query-timeout-ms: 60001}", "dns.query-timeout-ms must be between 100 and 60000 ms"},
        ErrorCase{"dns: {bootstrap-timeout-ms: 1}", "dns.bootstrap-timeout-ms must be between 100 and 60000 ms"},
        ErrorCase{"dns: {cache-size: 15}", "dns.cache-size must be between 16 and 65536"},
        ErrorCase{"dns: {proxy-cache-size: 4097}", "dns.proxy-cache-size must be between 16 and 4096"},
        ErrorCase{"dns: {min-ttl: 4000}", "dns.min-ttl must not exceed dns.max-ttl"},
        ErrorCase{"dns: {max-ttl: 86401}", "dns.max-ttl must not exceed 86400 seconds"},
        ErrorCase{"dns: {reverse-ttl: 86401}", "dns.reverse-ttl must not exceed 86400 seconds"},
        ErrorCase{"dns: {system-dns-refresh-interval: 0}",
                  "dns.system-dns-refresh-interval must be between 1 and 86400 seconds"},
        ErrorCase{"dns: {system-hosts-refresh-interval: 3601}",
                  "dns.system-hosts-refresh-interval must be between 1 and 3600 seconds"},
        ErrorCase{"dns: {fake-ip-ttl: 0}", "dns.fake-ip-ttl must be between 1 and 3600 seconds"},
        ErrorCase{"dns: {headstart-ms: 5}\nresources: {dns-headstart-ms: 5}",
                  "dns.headstart-ms and resources.dns-headstart-ms cannot both be set"},
        ErrorCase{"resources: {dns-headstart-ms: 1001}", "resources.dns-headstart-ms must be between 0 and 1000 ms"},
        ErrorCase{"diagnostics: {android-log-buffer-limit: 99}",
                  "diagnostics.android-log-buffer-limit must be between 100 and 100000"},
        ErrorCase{"downloads: {subscription-poll-interval-ms: 86400001}",
                  "downloads.subscription-poll-interval-ms must be between 1000 and 86400000 ms"},
        ErrorCase{"downloads: {max-redirects: 11}", "downloads.max-redirects must not exceed 10"},
        ErrorCase{"downloads: {max-body-bytes: 1048575}", "downloads.max-body-bytes must be between 1048576 and 268435456"},
        ErrorCase{"resources: {profile: Balanced}",
                  "resources.profile must be low-memory, balanced, or throughput; got 'Balanced'"},
        ErrorCase{"resources: {profile: low-memory, quic-connection-receive-window: 3000000}",
                  "resources.quic-connection-receive-window must be at least the stream window and at most 167772160"},
        ErrorCase{"resources: {quic-connection-receive-window: 3000000}",
                  "resources.quic-connection-receive-window must be at least the stream window and at most 167772160"},
        ErrorCase{"resources: {quic-stream-receive-window: 65535, quic-connection-receive-window: 1}",
                  "resources.quic-stream-receive-window must be between 65536 and 67108864"},
        ErrorCase{"resources: {lwip-tcp-rcv-wnd-mss: 1}", "resources.lwip-tcp-rcv-wnd-mss must be between 2 and 2872 MSS"},
        ErrorCase{"resources: {lwip-tcp-snd-buf-mss: 513}", "resources.lwip-tcp-snd-buf-mss must be between 4 and 512 MSS"},
        ErrorCase{"resources: {udp-reply-packet-max-bytes: 1199}",
                  "resources.udp-reply-packet-max-bytes must be between 1200 and 65535"},
        ErrorCase{"memory-valve: {}", "memory-valve was removed because in-process engine recycle increases iOS footprint"},
        ErrorCase{"protocols: {hysteria2-keep-alive-interval-ms: 30000}",
                  "protocols.hysteria2-max-idle-timeout-ms must exceed the keepalive interval"},
        ErrorCase{"protocols: {hysteria2-max-concurrent-streams: 0}",
                  "protocols.hysteria2-max-concurrent-streams must be between 1 and 4096"},
        ErrorCase{"protocols: {wireguard-dns-timeout-ms: 60001}",
                  "protocols.wireguard-dns-timeout-ms must be between 100 and 60000 ms"}));

TEST(RuntimeTuningBuild, EmptyDocumentGivesTheDefaultRecord) {
  auto r = parse_runtime_tuning(RawConfig{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RuntimeTuning{});
  EXPECT_FALSE(r->dial_timeout);
  EXPECT_EQ(r->hysteria2_throughput_threshold, 3500000000ULL);
}

TEST(RuntimeTuningBuild, AcceptedValues) {
  auto r = parse_runtime_tuning(doc(
      "dial-timeout-ms: 0\n"
      "tcp: {linux-direct-splice: download, linux-direct-splice-poll-budget-kib: 0}\n"
      "dns: {reverse-ttl: 0}\n"
      "resources: {profile: low-memory}\n"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->dial_timeout);
  EXPECT_EQ(r->linux_direct_splice, LinuxDirectSplice::Download);
  EXPECT_EQ(r->splice_poll_budget_bytes, 0u);
  EXPECT_EQ(r->dns_reverse_ttl, std::chrono::seconds(0));
  EXPECT_EQ(r->resource_profile, ResourceProfile::LowMemory);
  EXPECT_EQ(r->udp_flow_queue_capacity, 64u);
  EXPECT_EQ(r->quic_stream_receive_window, 4194304u);
  EXPECT_EQ(r->lwip_tcp_snd_buf_mss, 16u);

  auto splice = parse_runtime_tuning(doc("tcp: {linux-direct-splice: bidirectional}"));
  ASSERT_TRUE(splice);
  EXPECT_EQ(splice->splice_poll_budget_bytes, 1024u * 1024u);
  auto head = parse_runtime_tuning(doc("resources: {dns-headstart-ms: 0}"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->dns_headstart, Duration(0));
}

TEST(FindProcessModeBuild, TrimsAndLowercases) {
  EXPECT_EQ(*parse_find_process_mode(std::nullopt), FindProcessMode::Strict);
  EXPECT_EQ(*parse_find_process_mode(std::string("  ")), FindProcessMode::Strict);
  EXPECT_EQ(*parse_find_process_mode(std::string(" Always ")), FindProcessMode::Always);
  EXPECT_EQ(*parse_find_process_mode(std::string("off")), FindProcessMode::Off);
  auto bad = parse_find_process_mode(std::string(" Never "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "find-process-mode must be one of strict, always, or off; got 'never'");
}

TEST(ConnLimitBuild, Rules) {
  struct Case {
    const char* yaml;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"connlimit: {tcp: 8}", nullptr},
      {"connlimit: {tcp: 7}", "connlimit.tcp must be 0 or at least 8"},
      {"connlimit: {udp: 1}", "connlimit.udp must be 0 or at least 8"},
      {"connlimit: {udp: 2305843009213693952}", "connlimit.udp must not exceed 2305843009213693951"},
      {"connlimit: {idle: 0}", "connlimit.idle must be greater than 0"},
      {"connlimit: {idle: 4611686018}", nullptr},
      {"connlimit: {idle: 4611686019}", "connlimit.idle must not exceed 4611686018 seconds"},
      {"connlimit: {idle: 10000000000000000}", "connlimit.idle must not exceed 4611686018 seconds"},
  };
  for (const Case& c : cases) {
    auto r = parse_connlimit(doc(c.yaml).connlimit);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.yaml;
    } else {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
  auto absent = parse_connlimit(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, (ConnLimits{0, 0, std::chrono::seconds(180)}));
}

TEST(HealthcheckConcurrencyBuild, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"healthcheck: {max-concurrent-proxies-per-group: 4}", "healthcheck.max-concurrent-groups is required"},
      {"healthcheck: {max-concurrent-groups: 4}", "healthcheck.max-concurrent-proxies-per-group is required"},
      {"healthcheck: {max-concurrent-groups: 65, max-concurrent-proxies-per-group: 4}",
       "healthcheck.max-concurrent-groups must be between 1 and 64"},
      {"healthcheck: {max-concurrent-groups: 1, max-concurrent-proxies-per-group: 257}",
       "healthcheck.max-concurrent-proxies-per-group must be between 1 and 256"},
  };
  for (const auto& [yaml, message] : cases) {
    auto r = parse_healthcheck_concurrency(doc(yaml).healthcheck);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().to_string(), message);
  }
  auto pair = parse_healthcheck_concurrency(doc("healthcheck: {max-concurrent-groups: 2, max-concurrent-proxies-per-group: 3}").healthcheck);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ(**pair, (HealthcheckConcurrency{2, 3}));
  auto none = parse_healthcheck_concurrency(doc("healthcheck: {probe-timeout-ms: 200}").healthcheck);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AuthBuild, Entries) {
  using V = std::vector<std::string>;
  auto ok = parse_auth_config(V{"u:p:q", "a:", "u:last"}, V{"10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->credentials->verify("u", "last"));
  EXPECT_FALSE(ok->credentials->verify("u", "p:q"));
  EXPECT_TRUE(ok->credentials->verify("a", ""));
  ASSERT_EQ(ok->skip_auth_prefixes.size(), 4u);
  EXPECT_EQ(ok->skip_auth_prefixes[0].to_string(), "127.0.0.1/32");
  EXPECT_EQ(ok->skip_auth_prefixes[1].to_string(), "::1/128");

  const std::pair<V, const char*> bad_users[] = {
      {V{"nocolon"},
       "authentication: malformed entry at index 0 — expected 'user:pass' format (Class A divergence from "
       "upstream: NOT silently ignored)"},
      {V{"u:p", "userhunter2"},
       "authentication: malformed entry at index 1 — expected 'user:pass' format (Class A divergence from "
       "upstream: NOT silently ignored)"},
      {V{":hunter2"}, "authentication: malformed entry at index 0 — username must not be empty"},
      {V{"a:b", "c:d", ":"}, "authentication: malformed entry at index 2 — username must not be empty"},
  };
  for (const auto& [entries, message] : bad_users) {
    auto r = parse_auth_config(entries, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    // The entry's text can hold the password; it never reaches the error.
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  }
  for (const char* prefix : {"10.0.0.1", " 10.0.0.0/8", "10.0.0.0/33"}) {
    auto r = parse_auth_config(std::nullopt, V{prefix});
    ASSERT_FALSE(r) << prefix;
    EXPECT_TRUE(r.error().starts_with(std::string("skip-auth-prefixes: invalid CIDR \"") + prefix + "\": "))
        << r.error();
  }
  auto none = parse_auth_config(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->credentials->empty());
}

TEST(ListenerBuild, OrderDefaultsAndConflicts) {
  auto raw = doc(
      "mixed-port: 7890\nsocks-port: 7891\nport: 7892\ntproxy-port: 7893\nmax-connections: 5\n"
      "listeners:\n"
      "  - {name: extra, type: SOCKS5, port: 7894}\n"
      "  - {name: tp, type: tproxy, port: 7895, max-connections: 9}\n");
  auto r = build_named_listeners(raw, "0.0.0.0");
  ASSERT_TRUE(r) << r.error().to_string();
  const std::vector<NamedListener> want = {
      {"mixed", "0.0.0.0", 5, 7890, false, ListenerKind::Mixed},
      {"socks", "0.0.0.0", 5, 7891, false, ListenerKind::Socks5},
      {"http", "0.0.0.0", 5, 7892, false, ListenerKind::Http},
      {"tproxy", "127.0.0.1", 5, 7893, true, ListenerKind::TProxy},
      {"extra", "0.0.0.0", 5, 7894, true, ListenerKind::Socks5},
      {"tp", "127.0.0.1", 9, 7895, true, ListenerKind::TProxy},
  };
  EXPECT_EQ(r->listeners, want);

  const std::pair<const char*, const char*> bad[] = {
      {"mixed-port: 7890\nlisteners: [{name: x, type: http, port: 7890}]",
       "port 7890 already used by listener 'mixed' (duplicate port, Class A per ADR-0002)"},
      {"mixed-port: 7890\nlisteners: [{name: mixed, type: http, port: 1}]",
       "listener name 'mixed' already defined (duplicate name, Class A per ADR-0002)"},
      {"listeners: [{name: x, type: socks, port: 1}]",
       "unknown listener type 'socks'; expected mixed, http, socks5, or tproxy"},
  };
  for (const auto& [yaml, message] : bad) {
    auto e = build_named_listeners(doc(yaml), "127.0.0.1");
    ASSERT_FALSE(e) << yaml;
    EXPECT_EQ(e.error().to_string(), message);
  }
  auto sni_off = build_named_listeners(doc("tproxy-port: 1\ntproxy-sni: false"), "127.0.0.1");
  ASSERT_TRUE(sni_off);
  EXPECT_FALSE(sni_off->listeners[0].enable_sni);
}

TEST(SnifferBuild, Rules) {
  auto none = parse_sniffer_config(RawConfig{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->enable);
  EXPECT_EQ(none->http_ports, (std::vector<std::uint16_t>{80, 8080, 8880}));

  auto legacy = parse_sniffer_config(doc("tproxy-sni: true"));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->enable);
  EXPECT_EQ(legacy->tls_ports, (std::vector<std::uint16_t>{443}));
  EXPECT_TRUE(legacy->http_ports.empty());
  EXPECT_TRUE(legacy->quic_ports.empty());

  auto section_wins = parse_sniffer_config(doc("tproxy-sni: true\nsniffer: {enable: false}"));
  ASSERT_TRUE(section_wins);
  EXPECT_FALSE(section_wins->enable);
  EXPECT_TRUE(section_wins->tls_ports.empty());
  EXPECT_TRUE(section_wins->http_ports.empty());

  auto lower = parse_sniffer_config(doc("sniffer: {enable: true, sniff: {tls: {ports: [443]}, dns: {ports: [53]}}}"));
  ASSERT_TRUE(lower) << lower.error().to_string();
  EXPECT_EQ(lower->tls_ports, (std::vector<std::uint16_t>{443}));

  const std::pair<const char*, const char*> bad[] = {
      {"sniffer: {enable: true}", "sniffer.enable is true but sniffer.sniff map is absent or empty"},
      {"sniffer: {enable: true, sniff: {}}",
       "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
       "(TLS/HTTP/QUIC)"},
      {"sniffer: {enable: true, sniff: {TLS: {ports: []}}}",
       "sniffer.sniff is present and enable: true, but no ports are configured for any supported protocol "
       "(TLS/HTTP/QUIC)"},
      {"sniffer: {timeout: 0}", "sniffer.timeout must be between 1 and 60000 ms, got 0"},
      {"sniffer: {timeout: 60001}", "sniffer.timeout must be between 1 and 60000 ms, got 60001"},
      {"sniffer: {max-pending-quic-flows: 1025}", "sniffer.max-pending-quic-flows must be between 1 and 1024"},
      {"sniffer: {max-pending-quic-packets: 0}", "sniffer.max-pending-quic-packets must be between 1 and 64"},
  };
  for (const auto& [yaml, message] : bad) {
    auto e = parse_sniffer_config(doc(yaml));
    ASSERT_FALSE(e) << yaml;
    EXPECT_EQ(e.error().to_string(), message);
  }
  EXPECT_TRUE(parse_sniffer_config(doc("sniffer: {timeout: 60000, sniff: {TLS: {ports: []}}}")));
}

TEST(GeodataSettings, ParseAndPredicates) {
  auto defaults = parse_geodata(std::nullopt);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->auto_update_interval_hours, 24u);
  EXPECT_TRUE(defaults->mmdb_url.ends_with("/quarn/dl/mmdb/country.mmdb"));
  auto zero = parse_geodata(doc("geodata: {auto-update-interval: 0}").geodata);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "geodata.auto-update-interval must be at least 1 hour (got 0)");
  auto asn = parse_geodata(doc("geodata: {url: {asn: 'http://x/a.mmdb'}, auto-update-interval: 1}").geodata);
  ASSERT_TRUE(asn);
  EXPECT_EQ(asn->asn_url, "http://x/a.mmdb");
  EXPECT_EQ(asn->mmdb_url, defaults->mmdb_url);
  EXPECT_EQ(asn->auto_update_interval_hours, 1u);

  EXPECT_TRUE(line_is_geoip_rule(" geoip , CN , DIRECT"));
  EXPECT_TRUE(line_is_geoip_rule("SRC-GEOIP,CN,DIRECT"));
  EXPECT_FALSE(line_is_geoip_rule("# GEOIP,CN,DIRECT"));
  EXPECT_FALSE(line_is_geoip_rule("AND,((GEOIP,CN),(NETWORK,TCP)),DIRECT"));
  EXPECT_TRUE(line_is_asn_rule("src-ip-asn,13335,DIRECT"));
  EXPECT_TRUE(line_is_geosite_rule("GEOSITE,google@ads,REJECT"));
  EXPECT_FALSE(line_is_geosite_rule("GEOSITE-X,a,b"));
  EXPECT_TRUE(dns_policy_uses_geosite(doc("dns: {nameserver-policy: {' Geosite:CN ': '1.1.1.1'}}")));
  EXPECT_FALSE(dns_policy_uses_geosite(doc("dns: {nameserver-policy: {'example.com': '1.1.1.1'}}")));
}

TEST(GeodataPaths, DefaultsAndTemporaryFile) {
  EXPECT_EQ(geodata_temp_path("/d/geosite.dat"), std::filesystem::path("/d/geosite.tmp"));
  EXPECT_EQ(geodata_temp_path("/d/Country.mmdb"), std::filesystem::path("/d/Country.tmp"));
  EXPECT_EQ(geodata_temp_path("/d/noext"), std::filesystem::path("/d/noext.tmp"));
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(default_config_dir_without_home_override(), std::filesystem::path("/cfg/quarn"));
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(default_config_dir_without_home_override(), std::filesystem::path("./quarn"));
  if (home) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(resource_cache_dir_for_config_path("/etc/q/config.yaml"), std::filesystem::path("/etc/q"));
  EXPECT_EQ(resource_cache_dir_for_config_path("config.yaml"), default_config_dir_without_home_override());
}

TEST(GeodataPaths, RedactsUrls) {
  EXPECT_EQ(redact_url_for_log("https://user:pw@h.example/p?token=abc#f"), "https://***@h.example/p?***#f");
  EXPECT_EQ(redact_url_for_log("http://h/p"), "http://h/p");
}

TEST(GeodataValidation, Kinds) {
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(validate_geodata(GeodataKind::Mmdb, empty));
  std::string mmdb = std::string(100, '\0') + "\xAB\xCD\xEFMaxMind.com" + "meta";
  EXPECT_FALSE(validate_geodata(GeodataKind::Mmdb, {reinterpret_cast<const std::uint8_t*>(mmdb.data()), mmdb.size()}));
  std::string html = "<html>not found</html>";
  EXPECT_TRUE(validate_geodata(GeodataKind::Mmdb, {reinterpret_cast<const std::uint8_t*>(html.data()), html.size()}));
  EXPECT_TRUE(validate_geodata(GeodataKind::Geosite, {reinterpret_cast<const std::uint8_t*>(html.data()), html.size()}));
  std::string dat = "\x0a\x05hello";
  EXPECT_FALSE(validate_geodata(GeodataKind::Geosite, {reinterpret_cast<const std::uint8_t*>(dat.data()), dat.size()}));
}

}  // namespace
}  // namespace quarn::config
