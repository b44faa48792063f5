// The readers of the dns, tun, sniffer and tuning sections on the two YAML
// paths: values read, one table of error texts per reader, port lists,
// `gso`, the value rules and the bound on port-range expansion.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/raw_config.h"

namespace quarn::config {
namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kSame = "";

// "path: message", without the position.
std::string framed(const DocError& e) { return e.path.empty() ? e.message : e.path + ": " + e.message; }

std::string tree_error(std::string_view text) {
  auto r = parse_raw_yaml(text);
  return r ? std::string(kOk) : framed(r.error());
}

std::string text_error(std::string_view text) {
  auto r = RawConfig::deserialize_text(text);
  return r ? std::string(kOk) : framed(r.error());
}

// The full text-path error, position included.
std::string text_error_full(std::string_view text) {
  auto r = RawConfig::deserialize_text(text);
  return r ? std::string(kOk) : r.error().to_string();
}

RawConfig tree_ok(std::string_view text) {
  auto r = parse_raw_yaml(text);
  EXPECT_TRUE(r) << text << " -> " << r.error().to_string();
  return r ? std::move(*r) : RawConfig();
}

RawConfig text_ok(std::string_view text) {
  auto r = RawConfig::deserialize_text(text);
  EXPECT_TRUE(r) << text << " -> " << r.error().to_string();
  return r ? std::move(*r) : RawConfig();
}

struct ErrorCase {
  std::string_view yaml;
  std::string_view tree;  // value-tree reader: "path: message"
  std::string_view text;  // text reader: "path: message"; empty: the same as `tree`
};

void check_table(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.yaml));
    EXPECT_EQ(tree_error(c.yaml), c.tree);
    EXPECT_EQ(text_error(c.yaml), c.text == kSame ? c.tree : c.text);
  }
}

constexpr std::string_view kNsp = "data did not match any variant of untagged enum RawNspValue";
constexpr std::string_view kHosts = "data did not match any variant of untagged enum HostsValue";
constexpr std::string_view kGso = "tun.gso: data did not match any variant of untagged enum RawTunGso";

// ---------------------------------------------------------------------------
// Values

TEST(Schema2Read, DnsValues) {
  const char* doc =
      "dns:\n"
      "  enable: TRUE\n"
      "  listen: '53'\n"
      "  nameserver: [1.1.1.1, 'tls://dns.example:853']\n"
      "  nameserver-policy:\n"
      "    a.example: 8.8.8.8\n"
      "    b.example: [8.8.8.8]\n"
      "    c.example: []\n"
      "    d.example: '1234'\n"
      "  fallback-filter: {geoip: false, ipcidr: []}\n"
      "  query-timeout-ms: 0x10\n"
      "  cache-size: 0\n"
      "  Enable: false\n"
      "  fake_ip_range: x\n"
      "  hosts: {a: b}\n";
  for (const RawConfig& cfg : {tree_ok(doc), text_ok(doc)}) {
    ASSERT_TRUE(cfg.dns);
    const RawDns& d = *cfg.dns;
    EXPECT_EQ(d.enable, true);
    EXPECT_EQ(d.listen, "53");
    EXPECT_EQ(d.nameserver, (std::vector<std::string>{"1.1.1.1", "tls://dns.example:853"}));
    EXPECT_EQ(d.query_timeout_ms, 16u);
    EXPECT_EQ(d.cache_size, 0u);
    EXPECT_FALSE(d.fake_ip_range);
    ASSERT_TRUE(d.fallback_filter);
    EXPECT_EQ(d.fallback_filter->geoip, false);
    EXPECT_EQ(d.fallback_filter->ipcidr, std::vector<std::string>{});
    EXPECT_FALSE(d.fallback_filter->domain);
    ASSERT_TRUE(d.nameserver_policy);
    const auto& p = *d.nameserver_policy;
    EXPECT_EQ(p.at("a.example").value, TextOrList(std::string("8.8.8.8")));
    EXPECT_EQ(p.at("b.example").value, TextOrList(std::vector<std::string>{"8.8.8.8"}));
    EXPECT_EQ(p.at("c.example").value, TextOrList(std::vector<std::string>{}));
    EXPECT_EQ(p.at("d.example").value, TextOrList(std::string("1234")));
    EXPECT_EQ(as_urls(p.at("a.example")), std::vector<std::string_view>{"8.8.8.8"});
    EXPECT_TRUE(as_urls(p.at("c.example")).empty());
  }
  // The text reader takes any scalar's text; the value-tree reader needs strings.
  EXPECT_EQ(text_ok("dns: {listen: 53, nameserver: [~, 5]}").dns->nameserver, (std::vector<std::string>{"~", "5"}));
  EXPECT_EQ(text_ok("dns: {listen: 53}").dns->listen, "53");
  // An empty mapping is a present section with nothing set.
  EXPECT_EQ(tree_ok("dns: {}").dns, RawDns{});
  for (const char* absent : {"dns:", "dns: ~", "dns: null", "dns: NULL"}) {
    EXPECT_FALSE(tree_ok(absent).dns) << absent;
    EXPECT_FALSE(text_ok(absent).dns) << absent;
  }
}

TEST(Schema2Read, AsUrlsDoesNotSplit) {
  RawNspValue v{std::string("1.1.1.1, 8.8.8.8")};
  EXPECT_EQ(as_urls(v), std::vector<std::string_view>{"1.1.1.1, 8.8.8.8"});
  RawNspValue l{std::vector<std::string>{"a", "b"}};
  auto urls = as_urls(l);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].data(), std::get<1>(l.value)[0].data());  // views into the value
  HostsValue h{std::vector<std::string>{"10.0.0.1", "fd00::1"}};
  EXPECT_EQ(addresses(h), (std::vector<std::string_view>{"10.0.0.1", "fd00::1"}));
}

TEST(Schema2Read, HostsValues) {
  const char* doc = "hosts:\n  a: 1.1.1.1\n  b: [1.1.1.1]\n  c: []\n  d: '1234'\n";
  for (const RawConfig& cfg : {tree_ok(doc), text_ok(doc)}) {
    ASSERT_TRUE(cfg.hosts);
    EXPECT_EQ(cfg.hosts->at("a"), HostsValue{std::string("1.1.1.1")});
    EXPECT_EQ(cfg.hosts->at("b"), HostsValue{std::vector<std::string>{"1.1.1.1"}});
    EXPECT_EQ(cfg.hosts->at("c"), HostsValue{std::vector<std::string>{}});
    EXPECT_EQ(cfg.hosts->at("d"), HostsValue{std::string("1234")});
  }
  // A repeated name in the text reader keeps the later value.
  EXPECT_EQ(text_ok("dns: {nameserver-policy: {a: x, a: [y]}}").dns->nameserver_policy->at("a"),
            RawNspValue{std::vector<std::string>{"y"}});
}

TEST(Schema2Read, TunValues) {
  const char* doc =
      "tun:\n"
      "  enable: true\n"
      "  strict: 1\n"
      "  mtu: 0\n"
      "  windows-wintun-ring-mib: 64\n"
      "  windows-wintun-ingress: udp-inline\n"
      "  lwip-ingress-lock-chunk: 256\n"
      "  destination-override: {1.2.3.4: '::1', '::1': 1.2.3.4, 1.2.3.4: 5.6.7.8}\n"
      "  dns-hijack: []\n";
  // The value-tree load refuses the repeated address first.
  EXPECT_FALSE(parse_raw_yaml(doc));
  RawConfig cfg = text_ok(doc);
  ASSERT_TRUE(cfg.tun);
  const RawTun& t = *cfg.tun;
  EXPECT_EQ(t.enable, true);
  EXPECT_EQ(t.mtu, 0u);
  EXPECT_EQ(t.windows_wintun_ring_mib, 64u);
  EXPECT_EQ(t.windows_wintun_ingress, "udp-inline");
  EXPECT_EQ(t.lwip_ingress_lock_chunk, 256u);
  EXPECT_EQ(t.dns_hijack, std::vector<std::string>{});
  ASSERT_TRUE(t.destination_override);
  EXPECT_EQ(t.destination_override->size(), 2u);
  EXPECT_EQ(t.destination_override->at(*IpAddr::parse("1.2.3.4")), *IpAddr::parse("5.6.7.8"));  // later wins
  EXPECT_EQ(t.destination_override->at(*IpAddr::parse("::1")), *IpAddr::parse("1.2.3.4"));

  EXPECT_EQ(text_ok("tun: {device: 100}").tun->device, "100");
  EXPECT_EQ(tree_ok("tun: {}").tun, RawTun{});
  for (const char* absent : {"tun:", "tun: ~", "tun: null"}) {
    EXPECT_FALSE(tree_ok(absent).tun) << absent;
    EXPECT_FALSE(text_ok(absent).tun) << absent;
  }
  for (const char* ok : {"tun: {windows-wintun-ring-mib: 1}", "tun: {windows-wintun-ring-mib: 2}",
                         "tun: {windows-wintun-ring-mib: ~}", "tun: {windows-wintun-ingress: queued}",
                         "tun: {lwip-ingress-lock-chunk: 1}", "tun: {lwip-ingress-lock-chunk: null}"}) {
    EXPECT_EQ(tree_error(ok), kOk) << ok;
    EXPECT_EQ(text_error(ok), kOk) << ok;
  }
}

TEST(Schema2Read, GsoForms) {
  auto gso = [](std::string_view body) {
    std::string doc = "tun: {gso: " + std::string(body) + "}";
    RawConfig a = tree_ok(doc);
    RawConfig b = text_ok(doc);
    EXPECT_EQ(a.tun, b.tun) << doc;
    return a.tun ? a.tun->gso : std::nullopt;
  };
  using Split = RawTunGso::Split;
  EXPECT_EQ(gso("true"), RawTunGso{true});
  EXPECT_EQ(gso("False"), RawTunGso{false});
  EXPECT_EQ(gso("~"), std::nullopt);
  EXPECT_EQ(gso("{}"), (RawTunGso{Split{}}));
  EXPECT_EQ(gso("{tx: true}"), (RawTunGso{Split{std::nullopt, true}}));
  EXPECT_EQ(gso("{rx: true, mode: fast}"), (RawTunGso{Split{true, std::nullopt}}));
  EXPECT_EQ(gso("{0: false, 1: true}"), (RawTunGso{Split{false, true}}));
  EXPECT_EQ(gso("{2: true, '0': true, rx: ~}"), (RawTunGso{Split{}}));
  EXPECT_NE(RawTunGso{true}, (RawTunGso{Split{true, true}}));
}

TEST(Schema2Read, SnifferValues) {
  const char* doc =
      "sniffer:\n"
      "  enable: true\n"
      "  enabled: false\n"
      "  sniff:\n"
      "    tls: {ports: [443, 8080-8082], override-destination: true, extra: 1}\n"
      "    HTTP:\n"
      "  force-domain: [+.example.com]\n";
  for (const RawConfig& cfg : {tree_ok(doc), text_ok(doc)}) {
    ASSERT_TRUE(cfg.sniffer);
    const RawSniffer& s = *cfg.sniffer;
    EXPECT_EQ(s.enable, true);
    ASSERT_TRUE(s.sniff);
    EXPECT_EQ(s.sniff->size(), 2u);
    EXPECT_EQ(s.sniff->at("tls").ports, (std::vector<std::uint16_t>{443, 8080, 8081, 8082}));
    EXPECT_EQ(s.sniff->at("tls").override_destination, true);
    EXPECT_EQ(s.sniff->at("HTTP"), RawSniffProtocol{});
    EXPECT_EQ(s.force_domain, std::vector<std::string>{"+.example.com"});
  }
  // An entry given as an explicit null reads as an entry with nothing set on
  // both paths, so the document loads whichever way it came in.
  EXPECT_EQ(text_ok("sniffer: {sniff: {TLS: ~}}").sniffer->sniff->at("TLS"), RawSniffProtocol{});
  EXPECT_EQ(tree_ok("sniffer: {sniff: {TLS: null}}").sniffer->sniff->at("TLS"), RawSniffProtocol{});
  // A repeated protocol name in the text reader keeps the later entry.
  EXPECT_EQ(text_ok("sniffer: {sniff: {TLS: {ports: [1]}, TLS: {ports: [2]}}}").sniffer->sniff->at("TLS").ports,
            std::vector<std::uint16_t>{2});
  EXPECT_EQ(text_ok("sniffer: {force-domain: [1, true]}").sniffer->force_domain,
            (std::vector<std::string>{"1", "true"}));
}

TEST(Schema2Read, TuningValues) {
  const char* doc =
      "connlimit: {tcp: 0}\n"
      "downloads: {max-redirects: 255}\n"
      "protocols: {hysteria2-max-idle-timeout-ms: 4294967296}\n"
      "resources: {profile: no-such-profile}\n"
      "healthcheck: {startup-probe-url: not a url}\n";
  for (const RawConfig& cfg : {tree_ok(doc), text_ok(doc)}) {
    EXPECT_EQ(cfg.connlimit->tcp, 0u);
    EXPECT_EQ(cfg.downloads->max_redirects, 255u);
    EXPECT_EQ(cfg.protocols->hysteria2_max_idle_timeout_ms, 4294967296u);
    EXPECT_EQ(cfg.resources->profile, "no-such-profile");
    EXPECT_EQ(cfg.healthcheck->startup_probe_url, "not a url");
  }
  EXPECT_EQ(text_ok("resources: {profile: 123}").resources->profile, "123");
  EXPECT_EQ(text_ok("healthcheck: {startup-probe-url: 5}").healthcheck->startup_probe_url, "5");
  EXPECT_EQ(text_ok("tcp: {linux-direct-splice: true}").tcp->linux_direct_splice, "true");
  EXPECT_EQ(tree_ok("connlimit: {}").connlimit, RawConnLimit{});
  EXPECT_EQ(tree_ok("resources: {dns-burst-capacity: ~}").resources, RawResourceTuning{});
  for (const char* absent : {"connlimit:", "connlimit: ~", "connlimit: null"}) {
    EXPECT_FALSE(tree_ok(absent).connlimit) << absent;
    EXPECT_FALSE(text_ok(absent).connlimit) << absent;
  }
}

// ---------------------------------------------------------------------------
// Error tables: value-tree reader and text reader ("path: message").

TEST(Schema2Errors, Dns) {
  check_table({
      {"dns: [1]", "dns: invalid type: sequence, expected struct RawDns", kSame},
      {"dns: on", "dns: invalid type: string \"on\", expected struct RawDns", kSame},
      {"dns: 5", "dns: invalid type: integer `5`, expected struct RawDns", kSame},
      {"dns: {enable: yes}", "dns.enable: invalid type: string \"yes\", expected a boolean", kSame},
      {"dns: {enable: 'true'}", "dns.enable: invalid type: string \"true\", expected a boolean", kSame},
      {"dns: {enable: 1}", "dns.enable: invalid type: integer `1`, expected a boolean", kSame},
      {"dns: {listen: 53}", "dns.listen: invalid type: integer `53`, expected a string", kOk},
      {"dns: {listen: [a]}", "dns.listen: invalid type: sequence, expected a string", kSame},
      {"dns: {listen: {a: b}}", "dns.listen: invalid type: map, expected a string", kSame},
      {"dns: {nameserver: 1.1.1.1}", "dns.nameserver: invalid type: string \"1.1.1.1\", expected a sequence", kSame},
      {"dns: {nameserver: {a: b}}", "dns.nameserver: invalid type: map, expected a sequence", kSame},
      {"dns: {nameserver: [1.1.1.1, 53]}", "dns.nameserver[1]: invalid type: integer `53`, expected a string", kOk},
      {"dns: {nameserver: [~]}", "dns.nameserver[0]: invalid type: unit value, expected a string", kOk},
      {"dns: {nameserver: [[a]]}", "dns.nameserver[0]: invalid type: sequence, expected a string", kSame},
      {"dns: {cache-size: -1}", "dns.cache-size: invalid value: integer `-1`, expected usize", kSame},
      {"dns: {proxy-cache-size: x}", "dns.proxy-cache-size: invalid type: string \"x\", expected usize", kSame},
      {"dns: {query-timeout-ms: '500'}", "dns.query-timeout-ms: invalid type: string \"500\", expected u64", kSame},
      {"dns: {query-timeout-ms: 1.5}", "dns.query-timeout-ms: invalid type: floating point `1.5`, expected u64", kSame},
      {"dns: {min-ttl: -3}", "dns.min-ttl: invalid value: integer `-3`, expected u64", kSame},
      {"dns: {fake-ip-ttl: true}", "dns.fake-ip-ttl: invalid type: boolean `true`, expected u64", kSame},
      {"dns: {max-ttl: 18446744073709551616}",
       "dns.max-ttl: invalid value: integer `18446744073709551616`, expected u64", kSame},
      {"dns: {fallback-filter: [a]}", "dns.fallback-filter: invalid type: sequence, expected struct RawFallbackFilter",
       kSame},
      {"dns: {fallback-filter: x}",
       "dns.fallback-filter: invalid type: string \"x\", expected struct RawFallbackFilter", kSame},
      {"dns: {fallback-filter: {geoip: 1}}", "dns.fallback-filter.geoip: invalid type: integer `1`, expected a boolean",
       kSame},
      {"dns: {fallback-filter: {ipcidr: 1.0.0.0/8}}",
       "dns.fallback-filter.ipcidr: invalid type: string \"1.0.0.0/8\", expected a sequence", kSame},
      {"dns: {fallback-filter: {geoip-code: 5}}",
       "dns.fallback-filter.geoip-code: invalid type: integer `5`, expected a string", kOk},
      {"dns: {nameserver-policy: [a]}", "dns.nameserver-policy: invalid type: sequence, expected a map", kSame},
      {"dns: {nameserver-policy: on}", "dns.nameserver-policy: invalid type: string \"on\", expected a map", kSame},
      {"dns: {nameserver-policy: {a: 1234}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {a: 1.1}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {a: true}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {a: ~}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {a: {b: c}}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {a: [x, 1]}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {a: !t x}}", "dns.nameserver-policy.a: " + std::string(kNsp), kSame},
      {"dns: {nameserver-policy: {1: a}}", "dns.nameserver-policy: invalid type: integer `1`, expected a string", kOk},
      {"dns: {1: a}", "dns: invalid type: integer `1`, expected field identifier", kOk},
      {"dns: {[a]: b}", "dns: invalid type: sequence, expected field identifier", kSame},
      {"dns: {Enable: 1, fake_ip_range: 2, hosts: {a: [b]}}", kOk, kSame},
      // The value-tree load applies merge keys; the text reader skips `<<` as an unknown key.
      {"dns: {<<: {enable: 5}}", "dns.enable: invalid type: integer `5`, expected a boolean", kOk},
      {"dns:\n  enable:\n  enable: true", "duplicate key \"enable\"", "dns: duplicate field `enable`"},
      // Passwords in nameserver URLs are masked.
      {"dns: {nameserver: 'https://user:hunter2@doh.example/q'}",
       "dns.nameserver: invalid type: string \"https://user:***@doh.example/q\", expected a sequence", kSame},
  });
}

TEST(Schema2Errors, Hosts) {
  check_table({
      {"hosts: [a]", "hosts: invalid type: sequence, expected a map", kSame},
      {"hosts: {a: true}", "hosts.a: " + std::string(kHosts), kSame},
      {"hosts: {a: 5}", "hosts.a: " + std::string(kHosts), kSame},
      {"hosts: {a: null}", "hosts.a: " + std::string(kHosts), kSame},
      {"hosts: {a: {b: c}}", "hosts.a: " + std::string(kHosts), kSame},
      {"hosts: {a: [1.1.1.1, 2]}", "hosts.a: " + std::string(kHosts), kSame},
      {"hosts: {a: []}", kOk, kSame},
      {"hosts: {5: a}", "hosts: invalid type: integer `5`, expected a string", kOk},
  });
}

TEST(Schema2Errors, Tun) {
  constexpr std::string_view kRing = "tun: tun.windows-wintun-ring-mib must be a power of two from 1 through 64 MiB";
  constexpr std::string_view kIngress = "tun: tun.windows-wintun-ingress must be queued or udp-inline";
  constexpr std::string_view kChunk = "tun: tun.lwip-ingress-lock-chunk must be between 1 and 256";
  check_table({
      {"tun: [1]", "tun: invalid type: sequence, expected struct RawTun", kSame},
      {"tun: 5", "tun: invalid type: integer `5`, expected struct RawTun", kSame},
      {"tun: {enable: true, strict: {a: [1]}}", kOk, kSame},
      {"tun: {mtu: 70000}", "tun.mtu: invalid value: integer `70000`, expected u16", kSame},
      {"tun: {mtu: -1}", "tun.mtu: invalid value: integer `-1`, expected u16", kSame},
      {"tun: {mtu: '1500'}", "tun.mtu: invalid type: string \"1500\", expected u16", kSame},
      {"tun: {ingress-queue-bytes: -1}", "tun.ingress-queue-bytes: invalid value: integer `-1`, expected usize", kSame},
      {"tun: {icmp-timeout: 1.0}", "tun.icmp-timeout: invalid type: floating point `1.0`, expected u64", kSame},
      {"tun: {device: 100}", "tun.device: invalid type: integer `100`, expected a string", kOk},
      {"tun: {stack: [a]}", "tun.stack: invalid type: sequence, expected a string", kSame},
      {"tun: {auto-route: on}", "tun.auto-route: invalid type: string \"on\", expected a boolean", kSame},
      {"tun: {windows-wintun-ring-mib: 0}", kRing, kSame},
      {"tun: {windows-wintun-ring-mib: 3}", kRing, kSame},
      {"tun: {windows-wintun-ring-mib: 48}", kRing, kSame},
      {"tun: {windows-wintun-ring-mib: 128}", kRing, kSame},
      {"tun: {windows-wintun-ring-mib: -1}", "tun.windows-wintun-ring-mib: invalid value: integer `-1`, expected u32",
       kSame},
      {"tun: {windows-wintun-ring-mib: 4294967296}",
       "tun.windows-wintun-ring-mib: invalid value: integer `4294967296`, expected u32", kSame},
      {"tun: {windows-wintun-ingress: Queued}", kIngress, kSame},
      {"tun: {windows-wintun-ingress: udp_inline}", kIngress, kSame},
      {"tun: {windows-wintun-ingress: ''}", kIngress, kSame},
      {"tun: {windows-wintun-ingress: ' queued'}", kIngress, kSame},
      {"tun: {windows-wintun-ingress: 5}", "tun.windows-wintun-ingress: invalid type: integer `5`, expected a string",
       kIngress},
      {"tun: {lwip-ingress-lock-chunk: 0}", kChunk, kSame},
      {"tun: {lwip-ingress-lock-chunk: 257}", kChunk, kSame},
      {"tun: {lwip-ingress-lock-chunk: -1}", "tun.lwip-ingress-lock-chunk: invalid value: integer `-1`, expected usize",
       kSame},
      // A broken rule stops reading: later keys are not looked at.
      {"tun: {windows-wintun-ring-mib: 3, mtu: x}", kRing, kSame},
      {"tun: {gso: 'true'}", kGso, kSame},
      {"tun: {gso: [true, false]}", kGso, kSame},
      {"tun: {gso: 1}", kGso, kSame},
      {"tun: {gso: {rx: on}}", kGso, kSame},
      {"tun: {gso: {rx: 1}}", kGso, kSame},
      {"tun: {gso: {true: true}}", kGso, kSame},
      {"tun: {gso: {-1: true}}", kGso, kSame},
      {"tun: {gso: {1.5: true}}", kGso, kSame},
      {"tun: {gso: {~: true}}", kGso, kSame},
      {"tun: {gso: {[a]: true}}", kGso, kSame},
      {"tun: {gso: !g true}", kGso, kSame},
      {"tun: {gso: {rx: true, rx: false}}", "duplicate key \"rx\"", kGso},
      {"tun: {dns-hijack: any:53}", "tun.dns-hijack: invalid type: string \"any:53\", expected a sequence", kSame},
      {"tun: {route-address: [1]}", "tun.route-address[0]: invalid type: integer `1`, expected a string", kOk},
      {"tun: {destination-override: [a]}", "tun.destination-override: invalid type: sequence, expected a map", kSame},
      {"tun: {destination-override: {1.2.3.4/32: 5.6.7.8}}", "tun.destination-override: invalid IP address syntax",
       kSame},
      {"tun: {destination-override: {1.2.3.4: '5.6.7.8:53'}}",
       "tun.destination-override.1.2.3.4: invalid IP address syntax", kSame},
      {"tun: {destination-override: {'[::1]': '::1'}}", "tun.destination-override: invalid IP address syntax", kSame},
      {"tun: {destination-override: {1.2.3.4: 5}}",
       "tun.destination-override.1.2.3.4: invalid type: integer `5`, expected IP address",
       "tun.destination-override.1.2.3.4: invalid IP address syntax"},
      {"tun: {destination-override: {5: 1.2.3.4}}",
       "tun.destination-override: invalid type: integer `5`, expected IP address",
       "tun.destination-override: invalid IP address syntax"},
      {"tun: {destination-override: {1.2.3.4: [a]}}",
       "tun.destination-override.1.2.3.4: invalid type: sequence, expected IP address", kSame},
      {"tun: {1: x}", "tun: invalid type: integer `1`, expected field identifier", kOk},
      {"tun: {{a: b}: x}", "tun: invalid type: map, expected field identifier", kSame},
      {"tun:\n  mtu:\n  mtu: 1500", "duplicate key \"mtu\"", "tun: duplicate field `mtu`"},
  });
}

TEST(Schema2Errors, Sniffer) {
  check_table({
      {"sniffer: 5", "sniffer: invalid type: integer `5`, expected struct RawSniffer", kSame},
      {"sniffer: [a]", "sniffer: invalid type: sequence, expected struct RawSniffer", kSame},
      {"sniffer: {enable: yes}", "sniffer.enable: invalid type: string \"yes\", expected a boolean", kSame},
      {"sniffer: {timeout: '5'}", "sniffer.timeout: invalid type: string \"5\", expected u64", kSame},
      {"sniffer: {max-pending-quic-flows: -1}",
       "sniffer.max-pending-quic-flows: invalid value: integer `-1`, expected u64", kSame},
      {"sniffer: {sniff: [a]}", "sniffer.sniff: invalid type: sequence, expected a map", kSame},
      {"sniffer: {sniff: {TLS: 5}}", "sniffer.sniff.TLS: invalid type: integer `5`, expected struct RawSniffProtocol",
       kSame},
      {"sniffer: {sniff: {TLS: [443]}}", "sniffer.sniff.TLS: invalid type: sequence, expected struct RawSniffProtocol",
       kSame},
      {"sniffer: {sniff: {TLS: ~}}", kOk, kSame},
      {"sniffer: {sniff: {1: {}}}", "sniffer.sniff: invalid type: integer `1`, expected a string", kOk},
      {"sniffer: {sniff: {TLS: {1: x}}}", "sniffer.sniff.TLS: invalid type: integer `1`, expected field identifier",
       kOk},
      {"sniffer: {sniff: {TLS: {override-destination: 1}}}",
       "sniffer.sniff.TLS.override-destination: invalid type: integer `1`, expected a boolean", kSame},
      {"sniffer: {force-domain: x}", "sniffer.force-domain: invalid type: string \"x\", expected a sequence", kSame},
      {"sniffer: {skip-domain: [1]}", "sniffer.skip-domain[0]: invalid type: integer `1`, expected a string", kOk},
      {"sniffer: {true: 1}", "sniffer: invalid type: boolean `true`, expected field identifier", kOk},
      {"sniffer: {enabled: 1, sniff: {TLS: {port: x}}}", kOk, kSame},
      {"sniffer:\n  enable: true\n  enable: false", "duplicate key \"enable\"", "sniffer: duplicate field `enable`"},
      {"sniffer: {sniff: {TLS: {ports: [1], ports: [2]}}}", "duplicate key \"ports\"",
       "sniffer.sniff.TLS: duplicate field `ports`"},
  });
}

TEST(Schema2Errors, Tuning) {
  constexpr std::string_view kResourceKeys =
      "`profile`, `dns-burst-capacity`, `dns-headstart-ms`, `lwip-pbuf-pool-size`, `egress-batch-size`, "
      "`dns-task-timeout-ms`, `udp-flow-queue-capacity`, `udp-reply-queue-capacity`, "
      "`udp-reply-packet-max-bytes`, `udp-flow-queue-idle-ms`, `udp-reply-buffer-pool-capacity`, "
      "`icmp-session-capacity`, `icmp-request-capacity`, `quic-stream-receive-window`, "
      "`quic-connection-receive-window`, `quic-datagram-buffer-size`, `quic-socket-buffer-size`, "
      "`lwip-tcp-rcv-wnd-mss`, `lwip-tcp-snd-buf-mss`";
  constexpr std::string_view kProtocolKeys =
      "`hysteria2-connect-timeout-ms`, `hysteria2-keep-alive-interval-ms`, `hysteria2-max-idle-timeout-ms`, "
      "`hysteria2-max-concurrent-streams`, `wireguard-connect-timeout-ms`, `wireguard-dns-timeout-ms`";
  const std::string upper =
      "resources: unknown field `EGRESS-BATCH-SIZE`, expected one of " + std::string(kResourceKeys);
  const std::string under =
      "resources: unknown field `egress_batch_size`, expected one of " + std::string(kResourceKeys);
  const std::string proto = "protocols: unknown field `x`, expected one of " + std::string(kProtocolKeys);
  check_table({
      {"connlimit: 5", "connlimit: invalid type: integer `5`, expected struct RawConnLimit", kSame},
      {"connlimit: [1]", "connlimit: invalid type: sequence, expected struct RawConnLimit", kSame},
      {"connlimit: {tcp: 10, max: 1}", "connlimit: unknown field `max`, expected one of `tcp`, `udp`, `idle`", kSame},
      {"connlimit: {tcp: -1}", "connlimit.tcp: invalid value: integer `-1`, expected usize", kSame},
      {"connlimit: {idle: x}", "connlimit.idle: invalid type: string \"x\", expected u64", kSame},
      {"healthcheck: 1", "healthcheck: invalid type: integer `1`, expected struct RawHealthCheckConcurrency", kSame},
      {"healthcheck: {max-concurrent-groups: '4'}",
       "healthcheck.max-concurrent-groups: invalid type: string \"4\", expected usize", kSame},
      {"healthcheck: {startup-warmup: yes}",
       "healthcheck.startup-warmup: invalid type: string \"yes\", expected a boolean", kSame},
      {"healthcheck: {startup-probe-url: 5}",
       "healthcheck.startup-probe-url: invalid type: integer `5`, expected a string", kOk},
      {"healthcheck: {probe-timeout-ms: 'https://u:pw@probe.example/x'}",
       "healthcheck.probe-timeout-ms: invalid type: string \"https://u:***@probe.example/x\", expected u64", kSame},
      {"tcp: x", "tcp: invalid type: string \"x\", expected struct RawTcpTuning", kSame},
      {"tcp: {half-close-timeout-ms: -1}", "tcp.half-close-timeout-ms: invalid value: integer `-1`, expected u64",
       kSame},
      {"tcp: {direct-nodelay: 0}", "tcp.direct-nodelay: invalid type: integer `0`, expected a boolean", kSame},
      {"tcp: {linux-direct-splice: false}", "tcp.linux-direct-splice: invalid type: boolean `false`, expected a string",
       kOk},
      {"tcp: {nodelay: true}",
       "tcp: unknown field `nodelay`, expected one of `half-close-timeout-ms`, `direct-nodelay`, "
       "`linux-direct-splice`, `linux-direct-splice-poll-budget-kib`",
       kSame},
      {"diagnostics: {request-history-limit: 1.5}",
       "diagnostics.request-history-limit: invalid type: floating point `1.5`, expected usize", kSame},
      {"diagnostics: {5: 1}", "diagnostics: invalid type: integer `5`, expected field identifier",
       "diagnostics: unknown field `5`, expected one of `request-history-limit`, `latency-history-limit`, "
       "`android-log-buffer-limit`"},
      {"downloads: {max-redirects: 300}", "downloads.max-redirects: invalid value: integer `300`, expected u8", kSame},
      {"downloads: {max-redirects: 255}", kOk, kSame},
      {"downloads: {max-body-bytes: -5}", "downloads.max-body-bytes: invalid value: integer `-5`, expected usize",
       kSame},
      {"resources: [1]", "resources: invalid type: sequence, expected struct RawResourceTuning", kSame},
      {"resources: {dns-burst-capacity: -1}",
       "resources.dns-burst-capacity: invalid value: integer `-1`, expected usize", kSame},
      {"resources: {dns-burst-capacity: 1.5}",
       "resources.dns-burst-capacity: invalid type: floating point `1.5`, expected usize", kSame},
      {"resources: {dns-burst-capacity: '64'}",
       "resources.dns-burst-capacity: invalid type: string \"64\", expected usize", kSame},
      {"resources: {quic-stream-receive-window: 4294967296}",
       "resources.quic-stream-receive-window: invalid value: integer `4294967296`, expected u32", kSame},
      {"resources: {profile: 123}", "resources.profile: invalid type: integer `123`, expected a string", kOk},
      {"resources: {EGRESS-BATCH-SIZE: 1}", upper, kSame},
      {"resources: {egress_batch_size: 1}", under, kSame},
      {"resources:\n  profile: a\n  profile: b", "duplicate key \"profile\"", "resources: duplicate field `profile`"},
      {"protocols: 1", "protocols: invalid type: integer `1`, expected struct RawProtocolTuning", kSame},
      {"protocols: {x: 1}", proto, kSame},
      {"protocols: {hysteria2-max-concurrent-streams: 4294967296}",
       "protocols.hysteria2-max-concurrent-streams: invalid value: integer `4294967296`, expected u32", kSame},
      {"protocols: {hysteria2-max-idle-timeout-ms: 4294967296}", kOk, kSame},
  });
}

// The text reader puts the position of the value behind the message; a
// failure of the section itself (a repeated key, a broken value rule)
// names the section.
TEST(Schema2Errors, TextPositions) {
  EXPECT_EQ(text_error_full("tun:\n  mtu: 70000\n"),
            "tun.mtu: invalid value: integer `70000`, expected u16 at line 2 column 8");
  EXPECT_EQ(text_error_full("tun:\n  mtu: 1\n  mtu: 2\n"), "tun: duplicate field `mtu` at line 3 column 3");
  EXPECT_EQ(text_error_full("tun:\n  windows-wintun-ring-mib: 3\n"),
            "tun: tun.windows-wintun-ring-mib must be a power of two from 1 through 64 MiB at line 2 column 3");
  EXPECT_EQ(text_error_full("connlimit:\n  tcp: 10\n  max: 1\n"),
            "connlimit: unknown field `max`, expected one of `tcp`, `udp`, `idle` at line 3 column 3");
  EXPECT_EQ(text_error_full("sniffer:\n  sniff:\n    TLS:\n      ports: [80, 90-80]\n"),
            "sniffer.sniff.TLS.ports[1]: invalid port range: 90-80 at line 4 column 19");
  EXPECT_EQ(text_error_full("dns:\n  nameserver-policy:\n    a: 1234\n"),
            "dns.nameserver-policy.a: " + std::string(kNsp) + " at line 3 column 8");
}

// ---------------------------------------------------------------------------
// Port lists

struct PortCase {
  std::string_view ports;  // the YAML value of `ports`
  std::vector<std::uint16_t> expected;
  std::string error;  // empty: `expected` is read
};

std::string ports_doc(std::string_view ports) {
  return "sniffer:\n  sniff:\n    TLS:\n      ports: " + std::string(ports) + "\n";
}

TEST(Schema2Read, PortLists) {
  constexpr std::string_view kExpected =
      "invalid type: {}, expected a list of ports or port ranges (e.g. [80, \"8080-8880\"])";
  std::vector<std::uint16_t> range_8080;
  for (int p = 8080; p <= 8880; ++p) range_8080.push_back(static_cast<std::uint16_t>(p));
  std::vector<std::uint16_t> range_80;
  for (int p = 80; p <= 90; ++p) range_80.push_back(static_cast<std::uint16_t>(p));
  auto with_found = [&](std::string_view found) {
    std::string s(kExpected);
    s.replace(s.find("{}"), 2, found);
    return s;
  };
  const std::vector<PortCase> cases = {
      {"[443, 8443]", {443, 8443}, ""},
      {"[8080-8880]", range_8080, ""},
      {"[443-443]", {443}, ""},
      {"['80 - 90']", range_80, ""},
      {"[\"\\u00a080\\u3000-\\t90 \"]", range_80, ""},
      {"[90-80]", {}, "invalid port range: 90-80"},
      {"[80-]", {}, "invalid port range end: "},
      {"['-80']", {}, "invalid port range start: "},
      {"[1-2-3]", {}, "invalid port range end: 2-3"},
      {"['a-1']", {}, "invalid port range start: a"},
      {"['80 - x ']", {}, "invalid port range end:  x "},
      {"['80,443']", {}, "invalid port: 80,443"},
      {"[' 8 0 ']", {}, "invalid port:  8 0 "},
      {"['+80']", {80}, ""},
      {"['+']", {}, "invalid port: +"},
      {"['']", {}, "invalid port: "},
      {"['0080']", {80}, ""},
      {"[0]", {0}, ""},
      {"[65535]", {65535}, ""},
      {"[65536]", {}, "invalid port: 65536"},
      {"['65536']", {}, "invalid port: 65536"},
      {"[-1]", {}, "invalid port: -1"},
      {"[80.0]", {}, "invalid port: 80.0"},
      {"[0x50]", {80}, ""},
      {"[true]", {}, "expected port number or range string, got: Bool(true)"},
      {"[~]", {}, "expected port number or range string, got: Null"},
      {"[[80]]", {}, "expected port number or range string, got: Sequence"},
      {"[{a: 1}]", {}, "expected port number or range string, got: Mapping"},
      {"[!p 80]", {}, "expected port number or range string, got: Tagged(!p)"},
      {"80", {}, with_found("integer `80`")},
      {"'80'", {}, with_found("string \"80\"")},
      {"{a: 1}", {}, with_found("map")},
      {"[]", {}, ""},
      {"[80, 80]", {80, 80}, ""},
      {"[81, 80-81, 79]", {81, 80, 81, 79}, ""},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(std::string(c.ports));
    std::string doc = ports_doc(c.ports);
    for (auto r : {parse_raw_yaml(doc), RawConfig::deserialize_text(doc)}) {
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->sniffer->sniff->at("TLS").ports, c.expected);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
      }
    }
  }
  // Absent lists.
  for (std::string_view absent : {"~", "null", "!!null ''", ""}) {
    auto r = RawConfig::deserialize_text(ports_doc(absent));
    ASSERT_TRUE(r) << absent;
    EXPECT_FALSE(r->sniffer->sniff->at("TLS").ports) << absent;
  }
}

TEST(Schema2Read, PortExpansionIsBounded) {
  // Four full ranges fit the section's budget exactly.
  const std::string four =
      "sniffer:\n  sniff:\n    A: {ports: [0-65535, 0-65535]}\n    B: {ports: [0-65535, 0-65535]}\n";
  auto ok = parse_raw_yaml(four);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->sniffer->sniff->at("A").ports->size(), 131072u);
  // One port more fails, in whichever entry it falls.
  const std::string more = four + "    C: {ports: [80]}\n";
  for (auto r : {parse_raw_yaml(more), RawConfig::deserialize_text(more)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "too many ports: the port lists of a sniffer section hold at most 262144 ports");
    EXPECT_EQ(r.error().path, "sniffer.sniff.C.ports[0]");
  }
  // A document of many short ranges cannot blow up either.
  std::string many = "sniffer:\n  sniff:\n    A:\n      ports:\n";
  for (int i = 0; i < 64; ++i) many += "        - 0-65535\n";
  EXPECT_FALSE(parse_raw_yaml(many));
}

}  // namespace
}  // namespace quarn::config
