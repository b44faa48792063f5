// The proxy entry parser, the shared readers and the group builder.

#include <gtest/gtest.h>

#include "config/proxy_parser.h"
#include "tests/config/proxy_entry_text.h"
#include "proxy/groups.h"
#include "tests/support/log_capture.h"

namespace quarn::config {
namespace {

using testing::parse_text;

struct ErrorCase {
  const char* yaml;
  const char* error;
};

class ProxyEntryErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProxyEntryErrors, FailWithTheExactText) {
  auto r = parse_text(GetParam().yaml);
  ASSERT_FALSE(r.has_value()) << GetParam().yaml;
  EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyEntryErrors,
    ::testing::Values(
        ErrorCase{"{}", "missing proxy name"}, ErrorCase{"{name: 123, type: http}", "missing proxy name"},
        ErrorCase{"{name: a}", "missing proxy type"}, ErrorCase{"{name: a, type: HTTP}", "unsupported proxy type: HTTP"},
        ErrorCase{"{name: a, type: socks}", "unsupported proxy type: socks"},
        ErrorCase{"{name: a, type: http, server: s, port: '443'}", "http: missing port"},
        ErrorCase{"{name: a, type: http, server: s, port: -1}", "http: missing port"},
        ErrorCase{"{name: a, type: http, server: s, port: 443.0}", "http: missing port"},
        ErrorCase{"{name: a, type: http, server: s, port: 70000}", "http: port 70000 exceeds 65535"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 0, password: p}", "trojan[a]: port must be non-zero"},
        ErrorCase{"{name: a, type: direct, connect-timeout-ms: 99}",
                  "direct[a]: connect-timeout-ms must be between 100 and 120000"},
        ErrorCase{"{name: a, type: direct, connect-timeout-ms: 120001}",
                  "direct[a]: connect-timeout-ms must be between 100 and 120000"},
        ErrorCase{"{name: a, type: direct, connect-timeout-ms: '5000'}",
                  "direct[a]: connect-timeout-ms must be a positive integer"},
        ErrorCase{"{name: a, type: direct, dns: 'dns.example:53'}",
                  "direct[a]: dns entry 'dns.example:53' is not a valid IP or host:port"},
        ErrorCase{"{name: a, type: direct, dns: []}", "direct[a]: dns list is empty"},
        ErrorCase{"{name: a, type: direct, dns: null}", "direct[a]: dns must be a string or list of strings"},
        ErrorCase{"{name: a, type: http, server: s, port: 1, fingerprint: "
                  "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'}",
                  "http: 'fingerprint' requires tls: true"},
        ErrorCase{"{name: a, type: http, server: s, port: 1, username: u}",
                  "http: both 'username' and 'password' must be set, or neither"},
        ErrorCase{"{name: a, type: socks5, server: s, port: 1, password: p}",
                  "socks5: both 'username' and 'password' must be set, or neither"},
        ErrorCase{"{name: a, type: http, server: s, port: 1, tls: 'yes'}", "http: 'tls' must be a boolean"},
        ErrorCase{"{name: a, type: http, server: s, port: 1, sni: '  '}", "http: 'sni' must not be empty"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, ss-opts: null}",
                  "trojan[a]: ss-opts is unsupported"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, network: h2, h2-opts: {host: []}}",
                  "trojan[a]: h2-opts.host must not be empty"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, network: xhttp}",
                  "trojan[a]: unsupported network 'xhttp'"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, reality-opts: null}",
                  "trojan[a]: reality-opts.public-key is required"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, client-fingerprint: netscape}",
                  "trojan[a]: invalid config: unsupported client-fingerprint 'netscape'"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, client-fingerprint: firefox, "
                  "reality-opts: {public-key: 'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg', engine: native}}",
                  "trojan[a]: invalid config: Reality TLS: unsupported client-fingerprint 'firefox'; the native Reality "
                  "ClientHello currently supports only 'chrome'"},
        ErrorCase{"{name: a, type: trojan, server: s, port: 1, password: p, "
                  "reality-opts: {public-key: 'SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg'}}",
                  "trojan[a]: invalid config: BoringSSL REALITY requires client-fingerprint (use chrome for comparison)"}));

// The transport options' errors, in the texts the entry reports.
INSTANTIATE_TEST_SUITE_P(
    TransportOptions, ProxyEntryErrors,
    ::testing::Values(
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: ws, ws-opts: {headers: {1: x}}}",
                  "vless: WebSocket header names must be strings"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: ws, ws-opts: {headers: {X-A: 1}}}",
                  "vless: WebSocket header 'X-A' value must be a string"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {headers: {5: [a]}}}",
                  "vless: HTTP header names must be strings"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {headers: {X-A: a}}}",
                  "vless: HTTP header 'X-A' must be a string sequence"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {headers: {X-A: [1]}}}",
                  "vless: HTTP header 'X-A' values must be strings"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {method: get}}",
                  "vless: invalid config: http transport method is invalid"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {path: []}}",
                  "vless: invalid config: http transport paths must be non-empty absolute paths"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {path: [a]}}",
                  "vless: invalid config: http transport paths must be non-empty absolute paths"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {headers: {'X A': [v]}}}",
                  "vless: invalid config: http transport header name \"X A\" is invalid"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "network: http, http-opts: {headers: {Host: []}}}",
                  "vless: invalid config: http transport header \"Host\" has invalid values"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: []}",
                  "vless: xhttp-opts must be a mapping"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {1: x}}",
                  "vless: xhttp-opts keys must be strings"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {path: /x, timeout: 5}}",
                  "vless: xhttp-opts.timeout is not supported by the HTTP/2 client"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {host: 5}}",
                  "vless: xhttp-opts.host must be a string"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {host: ''}}",
                  "vless: xhttp-opts.host must not be empty"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {path: 5}}",
                  "vless: xhttp-opts.path must be a string"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {mode: [auto]}}",
                  "vless: xhttp-opts.mode must be a string"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {mode: Auto}}",
                  "vless: invalid config: xhttp: unsupported mode `Auto`"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {no-grpc-header: 'yes'}}",
                  "vless: xhttp-opts.no-grpc-header must be a boolean"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {headers: [a]}}",
                  "vless: xhttp-opts.headers must be a mapping"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {x-padding-bytes: 4294967296}}",
                  "vless: xhttp-opts.x-padding-bytes exceeds u32"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {sc-max-each-post-bytes: -1}}",
                  "vless: xhttp-opts.sc-max-each-post-bytes must be an integer or range string"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {sc-min-posts-interval-ms: '9-5'}}",
                  "vless: xhttp-opts.sc-min-posts-interval-ms: invalid config: xhttp: range minimum 9 exceeds maximum 5"},
        ErrorCase{"{name: a, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
                  "tls: true, network: xhttp, xhttp-opts: {x-padding-bytes: '1-2-3'}}",
                  "vless: xhttp-opts.x-padding-bytes: invalid config: xhttp: invalid range `1-2-3`"}));

// A WebSocket max-early-data above 2,048 bytes is cut to 2,048 with one
// warning naming the proxy and both values; up to 2,048 it is taken as
// given, and anything but a non-negative integer gives none.
TEST(Readers, WsEarlyDataIsCappedWithAWarning) {
  struct Case {
    const char* opts;
    std::size_t effective;
    bool warned;
  };
  const Case cases[] = {
      {"{max-early-data: 4096}", 2048, true},
      {"{max-early-data: 99999999999999999999}", 2048, true},
      {"{max-early-data: 2048}", 2048, false},
      {"{max-early-data: 0}", 0, false},
      {"{max-early-data: -1}", 0, false},
      {"{max-early-data: '2048'}", 0, false},
      {"{max-early-data: 4096, v2ray-http-upgrade: true}", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    test_support::LogCapture logs;
    auto doc = yaml::load(c.opts);
    ASSERT_TRUE(doc.has_value());
    ProxyEntry entry{{"ws-opts", *doc}};
    auto r = read_ws_settings("vless[a]", "s.test", entry);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->max_early_data, c.effective);
    const auto warnings = logs.with_message("WebSocket max-early-data is capped to the 2048-byte limit");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].level, log::Level::Warn);
      EXPECT_EQ(warnings[0].target, "quarn_config::proxy_parser");
      EXPECT_EQ(warnings[0].fields.at("proxy"), "vless[a]");
      EXPECT_EQ(warnings[0].fields.at("effective"), "2048");
    }
  }
}

TEST(ProxyEntry, BuildsTheBasicTypes) {
  auto d = parse_text("{name: my-direct, type: direct, connect-timeout-ms: 100, dns: ['192.0.2.53', '[::1]:5353']}");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ((*d)->name(), "DIRECT");
  auto h = parse_text("{name: h, type: http, server: 127.0.0.1, port: 8080, username: 1234, password: p}");
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ((*h)->adapter_type(), AdapterType::Http);
  auto s = parse_text("{name: s, type: socks5, server: '::1', port: 1080, tls: 'yes', udp: true}");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ((*s)->addr(), "[::1]:1080");
  EXPECT_TRUE((*s)->support_udp());
  auto t = parse_text("{name: t, type: trojan, server: example.com, port: 443, password: p, network: 5, sni: ''}");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ((*t)->name(), "t");
  // An empty or non-text fingerprint asks for no fingerprint; a browser
  // name asks for the fingerprint backend.
  for (const char* fp : {"client-fingerprint: ''", "fingerprint: ''", "client-fingerprint: 5, fingerprint: chrome",
                         "client-fingerprint: chrome", "fingerprint: firefox", "client-fingerprint: chrome, fingerprint: ''",
                         "client-fingerprint: random"}) {
    auto plain = parse_text(std::string("{name: t, type: trojan, server: example.com, port: 443, password: p, ") + fp +
                            "}");
    EXPECT_TRUE(plain.has_value()) << fp << ": " << plain.error();
  }
  auto tagged = parse_text("{name: !x tagged, type: !x socks5, server: 127.0.0.1, port: 65535}");
  ASSERT_TRUE(tagged.has_value()) << tagged.error();
  EXPECT_EQ((*tagged)->name(), "tagged");
  EXPECT_TRUE((*tagged)->alive_for_url("http://x/") == (*tagged)->alive());
}

TEST(ProxyEntry, VlessMuxAliases) {
  auto doc = yaml::load(
      "- {type: vless, smux: b}\n- {type: VLESS, mux: a, smux: b}\n- {type: vless, smux: b, mux: a, z: 1}\n- text\n");
  ASSERT_TRUE(doc.has_value());
  normalize_vless_mux_aliases(*doc);
  const auto& items = doc->items();
  EXPECT_EQ(items[0].find("mux")->text(), "b");
  EXPECT_EQ(items[0].find("smux"), nullptr);
  EXPECT_EQ(items[1].find("mux")->text(), "b");
  EXPECT_EQ(items[1].entries()[1].key.text(), "mux");
  EXPECT_EQ(items[2].find("mux")->text(), "a");
  EXPECT_EQ(items[2].find("smux"), nullptr);
  EXPECT_EQ(items[3].text(), "text");
}

TEST(Readers, CertificateFingerprint) {
  const std::string hex(64, 'A');
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string("aa");
  for (const std::string& text : {hex, pairs, "SHA256 Fingerprint=" + pairs}) {
    const auto n = yaml::Node::string(text);
    auto pin = parse_certificate_fingerprint("http", &n);
    ASSERT_TRUE(pin.has_value()) << text;
    ASSERT_TRUE(pin->has_value());
    EXPECT_EQ((**pin)[0], 0xAA);
  }
  const auto blank = yaml::Node::string("   ");
  EXPECT_FALSE(parse_certificate_fingerprint("http", &blank)->has_value());
  const auto chrome = yaml::Node::string("Chrome");
  EXPECT_EQ(parse_certificate_fingerprint("http", &chrome).error(),
            "http: fingerprint is a SHA-256 certificate pin; use client-fingerprint for a browser ClientHello");
  const auto bad = yaml::Node::string("firefox120");
  EXPECT_EQ(parse_certificate_fingerprint("http", &bad).error(), "http: fingerprint must be a SHA-256 hex digest");
}

TEST(Readers, RealitySpiderAndVersion) {
  auto node = yaml::load("{spider-x: '/a/b?p=100-200&q=1&c=4', client-version: 255.0.255}");
  ASSERT_TRUE(node.has_value());
  auto s = parse_reality_spider("vless", *node);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->path, "/a/b?q=1");
  EXPECT_EQ(s->ranges[0], 100u);
  EXPECT_EQ(s->ranges[1], 200u);
  EXPECT_EQ(s->ranges[2], 4u);
  EXPECT_EQ(s->ranges[3], 4u);
  EXPECT_EQ(*parse_reality_client_version("vless", *node), 255u + 65536u * 255u);
  for (const char* bad : {"{spider-x: '/x?t=9-3'}", "{spider-x: '/x?p=1-2-3'}", "{spider-x: '/x?p='}", "{spider-x: x}"}) {
    auto n = yaml::load(bad);
    EXPECT_FALSE(parse_reality_spider("vless", *n).has_value()) << bad;
  }
  for (const char* bad : {"{client-version: '1.2'}", "{client-version: '1..3'}", "{client-version: '256.0.0'}"}) {
    auto n = yaml::load(bad);
    EXPECT_FALSE(parse_reality_client_version("vless", *n).has_value()) << bad;
  }
}

// Spider ranges that would keep a decoy busy for long are capped, with a
// warning each; ranges within the bounds stay as given.
TEST(Readers, RealitySpiderRangesAreCapped) {
  struct Case {
    const char* spider;
    std::array<transport::SpiderRange, 5> ranges;
    std::size_t warnings;
  };
  using R = transport::SpiderRange;
  const Case cases[] = {
      {"/?p=100000&c=8&t=64&i=60000&r=10000", {R{100000, 100000}, R{8, 8}, R{64, 64}, R{60000, 60000}, R{10000, 10000}},
       0},
      {"/?c=2-100&t=1000&i=5-70000&r=99999", {R{0, 0}, R{2, 8}, R{64, 64}, R{5, 60000}, R{10000, 10000}}, 4},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs;
    auto doc = yaml::load(std::string("{public-key: SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg, spider-x: '") +
                          c.spider + "'}");
    ASSERT_TRUE(doc.has_value());
    ProxyEntry entry{{"reality-opts", *doc}};
    auto r = parse_reality_opts("vless", entry);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->spider_ranges, c.ranges) << c.spider;
    EXPECT_EQ(logs.starting_with("vless: REALITY spider range").size(), c.warnings) << c.spider;
  }
}

// A client-fingerprint that is not a string (an unquoted 360 is a YAML
// number) still asks for no fingerprint, and is warned once with its dotted
// key and its value; a string is not warned.
TEST(Readers, NonTextClientFingerprintIsWarned) {
  const std::string tail = "no client fingerprint is used (quote it to name one)";
  {
    test_support::LogCapture logs;
    auto doc = yaml::load("{name: t, client-fingerprint: 360}");
    ASSERT_TRUE(doc.has_value());
    ProxyEntry entry;
    for (const auto& [k, v] : doc->entries()) entry.emplace(k.text(), v);
    auto cfg = read_tls_keys(entry, "example.com",
                             {.label = "trojan[t]", .tls_key = false, .fingerprint = TlsKeyRules::Fingerprint::Browser});
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    ASSERT_TRUE(cfg->has_value());
    EXPECT_FALSE((*cfg)->fingerprint.has_value());
    EXPECT_EQ(logs.starting_with("proxies.").size(), 1u);
    EXPECT_EQ(logs.with_message("proxies.t.client-fingerprint is integer `360`, not a string; " + tail).size(), 1u);
  }
  struct Case {
    std::string entry;
    std::string warning;  // empty: none
  };
  const std::string vless = "{name: v, type: vless, server: s.example, port: 443, uuid: "
                            "b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, ";
  const std::string naive = "{name: n, type: naive, server: s.example, port: 443, username: u, password: p, ";
  const std::string trojan = "{name: t, type: trojan, server: s.example, port: 443, password: p, ";
  const Case cases[] = {
      {trojan + "client-fingerprint: 360}", "proxies.t.client-fingerprint is integer `360`, not a string; " + tail},
      {trojan + "fingerprint: true}", "proxies.t.fingerprint is boolean `true`, not a string; " + tail},
      {vless + "client-fingerprint: 360}", "proxies.v.client-fingerprint is integer `360`, not a string; " + tail},
      {naive + "client-fingerprint: 1.5}", "proxies.n.client-fingerprint is floating point `1.5`, not a string; " + tail},
      {trojan + "client-fingerprint: '360'}", ""},
      {vless + "client-fingerprint: chrome}", ""},
  };
  for (const Case& c : cases) {
    test_support::LogCapture logs;
    auto built = parse_text(c.entry);
    EXPECT_TRUE(built.has_value()) << c.entry << ": " << built.error();
    const auto warned = logs.starting_with("proxies.");
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty()) << c.entry << " warned " << warned.front().message;
    } else {
      ASSERT_EQ(warned.size(), 1u) << c.entry;
      EXPECT_EQ(warned.front().message, c.warning);
      EXPECT_EQ(warned.front().level, log::Level::Warn);
    }
  }
  // Without a fingerprint, REALITY is refused as when the key is missing.
  auto reality = parse_text(vless + "client-fingerprint: 360, reality-opts: {public-key: "
                                    "SdPYsfxrK0GJcjg42ZHwTR66ufZkYlIMjyDz6WnJ6Tg}}");
  ASSERT_FALSE(reality.has_value());
  EXPECT_EQ(reality.error(), "vless: REALITY is based on uTLS, please set a client-fingerprint");
}

TEST(Readers, XhttpRanges) {
  EXPECT_EQ(*parse_xhttp_range_text("500"), (XhttpRange{500, 500}));
  EXPECT_EQ(*parse_xhttp_range_text(" 5 - 9 "), (XhttpRange{5, 9}));
  EXPECT_EQ(parse_xhttp_range_text("9-5").error(), "xhttp: range minimum 9 exceeds maximum 5");
  for (const char* bad : {"1-2-3", "-5", "5-", "a", "4294967296"}) {
    EXPECT_FALSE(parse_xhttp_range_text(bad).has_value()) << bad;
  }
}

TEST(GroupBuilder, ErrorsInStepOrder) {
  ProxyMap map{{"DIRECT", *parse_text("{name: DIRECT, type: direct}")}};
  auto make = [](std::string type, std::vector<std::string> proxies) {
    RawProxyGroup g;
    g.name = "g";
    g.type = std::move(type);
    g.proxies = std::move(proxies);
    return g;
  };
  EXPECT_EQ(parse_proxy_group_inner(make("select", {"nope"}), map, {}, nullptr).error(),
            "group 'g' references unknown proxy 'nope'");
  EXPECT_EQ(parse_proxy_group_inner(make("select", {}), map, {}, nullptr).error(),
            "group 'g' has no valid proxies or providers");
  EXPECT_EQ(parse_proxy_group_inner(make("Select", {"DIRECT"}), map, {}, nullptr).error(),
            "unsupported group type: Select");
  auto lb = make("load-balance", {"DIRECT"});
  lb.strategy = "Round-Robin";
  EXPECT_TRUE(parse_proxy_group_inner(lb, map, {}, nullptr).error().starts_with("load-balance: unknown strategy '"));
  EXPECT_TRUE(parse_proxy_group_inner(make("relay", {"DIRECT"}), map, {}, nullptr)
                  .error()
                  .starts_with("relay group 'g': requires at least 2 proxies, got 1;"));
  auto ut = parse_proxy_group_inner(make("url-test", {"DIRECT"}), map, {}, nullptr);
  ASSERT_TRUE(ut.has_value());
  EXPECT_EQ((*ut)->as_any<UrlTestGroup>()->tolerance(), 150);
  auto twice = make("select", {"DIRECT"});
  twice.include_all_proxies = true;
  EXPECT_EQ((*parse_proxy_group_inner(twice, map, {}, nullptr))->members()->size(), 2u);
  ProviderMap providers{{"prov", std::make_shared<ProviderProxies>()}};
  auto only_provider = make("select", {});
  only_provider.use = std::vector<std::string>{"prov", "missing"};
  EXPECT_TRUE(parse_proxy_group_inner(only_provider, map, providers, nullptr).has_value());
  auto relay_providers = make("relay", {});
  relay_providers.use = std::vector<std::string>{"prov"};
  EXPECT_TRUE(parse_proxy_group_inner(relay_providers, map, providers, nullptr)
                  .error()
                  .starts_with("relay group 'g': proxies list is empty;"));
}

}  // namespace
}  // namespace quarn::config
