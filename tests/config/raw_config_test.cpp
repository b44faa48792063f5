// The record readers of the configuration document: values read, and one
// table of error texts per reader, on both reading paths.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/raw_config.h"

namespace quarn::config {
namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kSame = "";

// The message of the value-tree path (loader errors included).
std::string tree_message(std::string_view text) {
  auto r = parse_raw_yaml(text);
  return r ? std::string(kOk) : r.error().message;
}

// The message of the text path.
std::string text_message(std::string_view text) {
  auto r = RawConfig::deserialize_text(text);
  return r ? std::string(kOk) : r.error().message;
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
  std::string_view tree;  // message on the value-tree path
  std::string_view text;  // message on the text path; empty: the same
};

void check_table(const char* reader, std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(reader) + ": " + std::string(c.yaml));
    EXPECT_EQ(tree_message(c.yaml), c.tree);
    EXPECT_EQ(text_message(c.yaml), c.text == kSame ? c.tree : c.text);
  }
}

const std::string_view kDupMode = "duplicate key \"mode\"";

TEST(RawConfigErrors, TopLevel) {
  check_table("RawConfig", {
      {"port: 65535", kOk, kSame},
      {"port: 65536", "invalid value: integer `65536`, expected u16", kSame},
      {"port: -1", "invalid value: integer `-1`, expected u16", kSame},
      {"port: '8080'", "invalid type: string \"8080\", expected u16", kSame},
      {"port: 'null'", "invalid type: string \"null\", expected u16", kSame},
      {"port: 1.5", "invalid type: floating point `1.5`, expected u16", kSame},
      {"port: true", "invalid type: boolean `true`, expected u16", kSame},
      {"port: [1]", "invalid type: sequence, expected u16", kSame},
      {"port: {a: 1}", "invalid type: map, expected u16", kSame},
      {"port: !p 1", "invalid type: enum, expected u16", kSame},
      {"socks-port: 99999999999999999999", "invalid value: integer `99999999999999999999`, expected u16", kSame},
      {"routing-mark: 4294967296", "invalid value: integer `4294967296`, expected u32", kSame},
      {"dial-timeout-ms: 18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64", kSame},
      {"max-connections: -1", "invalid value: integer `-1`, expected usize", kSame},
      {"tproxy-sni: yes", "invalid type: string \"yes\", expected a boolean", kSame},
      {"allow-lan: 1", "invalid type: integer `1`, expected a boolean", kSame},
      {"mode: 1", "invalid type: integer `1`, expected a string", kOk},
      {"mode: true", "invalid type: boolean `true`, expected a string", kOk},
      {"mode: [rule]", "invalid type: sequence, expected a string", kSame},
      {"1: x", "invalid type: integer `1`, expected field identifier", kOk},
      {"true: x", "invalid type: boolean `true`, expected field identifier", kOk},
      {"~: x", "invalid type: unit value, expected field identifier", kOk},
      {"[a]: x", "invalid type: sequence, expected field identifier", kSame},
      {"mode: a\nmode: b", kDupMode, "duplicate field `mode`"},
      {"mode:\nmode: b", kDupMode, "duplicate field `mode`"},
      {"- a", "invalid type: sequence, expected struct RawConfig", kSame},
      {"hello", "invalid type: string \"hello\", expected struct RawConfig", kSame},
      {"5", "invalid type: integer `5`, expected struct RawConfig", kSame},
      {"~", kOk, "invalid type: unit value, expected struct RawConfig"},
      {"null", kOk, "invalid type: unit value, expected struct RawConfig"},
      {"!cfg {mode: rule}", kOk, "invalid type: enum, expected struct RawConfig"},
      {"rules: x", "invalid type: string \"x\", expected a sequence", kSame},
      {"rules: [1]", "invalid type: integer `1`, expected a string", kOk},
      {"rules: [~]", "invalid type: unit value, expected a string", kOk},
      {"rules: [[a]]", "invalid type: sequence, expected a string", kSame},
      {"sub-rules: [a]", "invalid type: sequence, expected a map", kSame},
      {"sub-rules: {a: b}", "invalid type: string \"b\", expected a sequence", kSame},
      {"sub-rules: {a: ~}", kOk, "invalid type: unit value, expected a sequence"},
      {"sub-rules: {1: [a]}", "invalid type: integer `1`, expected a string", kOk},
      {"proxies: x", "invalid type: string \"x\", expected a sequence", kSame},
      {"proxies: [x]", "invalid type: string \"x\", expected a map", kSame},
      {"proxies: [[]]", "invalid type: sequence, expected a map", kSame},
      {"proxies: [~]", kOk, "invalid type: unit value, expected a map"},
      {"proxies: [{1: a}]", "invalid type: integer `1`, expected a string", kOk},
      {"proxy-providers: [a]", "invalid type: sequence, expected a map", kSame},
      {"proxy-groups: {a: b}", "invalid type: map, expected a sequence", kSame},
      {"hosts: [a]", "invalid type: sequence, expected a map", kSame},
      {"tun: [1]", "invalid type: sequence, expected struct RawTun", kSame},
      {"dns: on", "invalid type: string \"on\", expected struct RawDns", kSame},
      {"geodata: 5", "invalid type: integer `5`, expected struct RawGeoDataConfig", kSame},
      {"a: [unclosed", "while parsing a flow sequence: did not find expected ',' or ']'", kSame},
      {"a: 1\n---\nb: 2", "the text holds more than one YAML document", kSame},
  });
}

TEST(RawConfigErrors, PasswordsAreMasked) {
  check_table("masking", {
      {"secret: 12345", "invalid type: integer `***`, expected a string", kOk},
      {"secret: [a]", "invalid type: sequence, expected a string", kSame},
      {"authentication: 'alice:wonderland'", "invalid type: string \"alice:***\", expected a sequence", kSame},
      {"authentication: nocolon", "invalid type: string \"***\", expected a sequence", kSame},
      {"authentication: [[alice:wonderland]]", "invalid type: sequence, expected a string", kSame},
      {"subscriptions: [{name: s, url: u, interval: 'https://u:pw@sub.example/x'}]",
       "invalid type: string \"https://u:***@sub.example/x\", expected u64", kSame},
  });
  // Not printed anywhere in the full error text either.
  auto r = parse_raw_yaml("authentication: 'alice:wonderland'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "authentication: invalid type: string \"alice:***\", expected a sequence");
}

TEST(RawConfigErrors, ProxyGroup) {
  constexpr std::string_view kG = "proxy-groups:\n- ";
  auto g = [&](std::string_view entry) { return std::string(kG) + std::string(entry) + "\n"; };
  const std::string only_type = g("{type: select}");
  const std::string only_name = g("{name: a}");
  const std::string neither = g("{proxies: [a]}");
  const std::string capital = g("{Name: a, type: select}");
  const std::string url_twice = g("{name: a, type: select, url: x, url: x}");
  const std::string direct = g("{name: a, type: select, proxies: DIRECT}");
  const std::string tol_big = g("{name: a, type: select, tolerance: 65536}");
  const std::string tol_neg = g("{name: a, type: select, tolerance: -1}");
  const std::string interval_neg = g("{name: a, type: select, interval: -1}");
  const std::string lazy_text = g("{name: a, type: select, lazy: 'true'}");
  const std::string name_int = g("{name: 5, type: select}");
  const std::string use_map = g("{name: a, type: select, use: {x: 1}}");
  check_table("RawProxyGroup", {
      {g("{name: a, type: select, tolerance: 65535, interval: 0}"), kOk, kSame},
      {only_type, "missing field `name`", kSame},
      {only_name, "missing field `type`", kSame},
      {neither, "missing field `name`", kSame},
      {capital, "missing field `name`", kSame},
      {"proxy-groups:\n-\n", "missing field `name`", kSame},
      {"proxy-groups: [~]", "missing field `name`", "invalid type: unit value, expected struct RawProxyGroup"},
      {"proxy-groups: [[]]", "invalid type: sequence, expected struct RawProxyGroup", kSame},
      {"proxy-groups: [x]", "invalid type: string \"x\", expected struct RawProxyGroup", kSame},
      {url_twice, "duplicate key \"url\"", "duplicate field `url`"},
      {direct, "invalid type: string \"DIRECT\", expected a sequence", kSame},
      {tol_big, "invalid value: integer `65536`, expected u16", kSame},
      {tol_neg, "invalid value: integer `-1`, expected u16", kSame},
      {interval_neg, "invalid value: integer `-1`, expected u64", kSame},
      {lazy_text, "invalid type: string \"true\", expected a boolean", kSame},
      {name_int, "invalid type: integer `5`, expected a string", kOk},
      {use_map, "invalid type: map, expected a sequence", kSame},
  });
}

TEST(RawConfigErrors, StringOrSequence) {
  auto g = [](std::string_view v) {
    return "proxy-groups:\n- {name: a, type: select, exclude-type: " + std::string(v) + "}\n";
  };
  const std::string s_true = g("true"), s_int = g("5"), s_float = g("1.5"), s_map = g("{a: 1}"),
                    s_tag = g("!t x"), s_mixed = g("[http, 5]"), s_nested = g("[[a]]");
  check_table("deserialize_string_or_seq", {
      {s_true, "invalid type: boolean `true`, expected a string or list of strings", kSame},
      {s_int, "invalid type: integer `5`, expected a string or list of strings", kSame},
      {s_float, "invalid type: floating point `1.5`, expected a string or list of strings", kSame},
      {s_map, "invalid type: map, expected a string or list of strings", kSame},
      {s_tag, "invalid type: enum, expected a string or list of strings", kSame},
      {s_mixed, "invalid type: integer `5`, expected a string", kOk},
      {s_nested, "invalid type: sequence, expected a string", kSame},
  });
  auto forms = [&](std::string_view v) { return tree_ok(g(v)).proxy_groups->at(0).exclude_type; };
  using List = std::vector<std::string>;
  EXPECT_EQ(forms("http"), List{"http"});
  EXPECT_EQ(forms("'5'"), List{"5"});
  EXPECT_EQ(forms("''"), List{""});
  EXPECT_EQ(forms("'a,b'"), List{"a,b"});
  EXPECT_EQ(forms("a|b"), List{"a|b"});
  EXPECT_EQ(forms("[]"), List{});
  EXPECT_EQ(forms("[b, a, b]"), (List{"b", "a", "b"}));
  EXPECT_EQ(forms("~"), std::nullopt);
  EXPECT_EQ(forms("null"), std::nullopt);
  EXPECT_EQ(text_ok(g("[http, 5]")).proxy_groups->at(0).exclude_type, (List{"http", "5"}));
}

TEST(RawConfigErrors, HealthCheck) {
  auto p = [](std::string_view hc) { return "proxy-providers:\n  p:\n    type: http\n    health-check: " + std::string(hc) + "\n"; };
  const std::string interval_text = p("{interval: x}"), enable_int = p("{enable: 1}"), as_list = p("[1]"),
                    timeout_neg = p("{timeout: -1}"), url_list = p("{url: [a]}"), dup = p("{lazy: true, lazy: false}");
  check_table("RawHealthCheck", {
      {interval_text, "invalid type: string \"x\", expected u64", kSame},
      {enable_int, "invalid type: integer `1`, expected a boolean", kSame},
      {as_list, "invalid type: sequence, expected struct RawHealthCheck", kSame},
      {timeout_neg, "invalid value: integer `-1`, expected u64", kSame},
      {url_list, "invalid type: sequence, expected a string", kSame},
      {dup, "duplicate key \"lazy\"", "duplicate field `lazy`"},
  });
  EXPECT_EQ(tree_ok(p("~")).proxy_providers->at("p").health_check, std::nullopt);
  EXPECT_EQ(tree_ok(p("")).proxy_providers->at("p").health_check, std::nullopt);
  EXPECT_EQ(tree_ok(p("{}")).proxy_providers->at("p").health_check, RawHealthCheck{});
  RawHealthCheck hc = *tree_ok(p("{enable: false, url: u, interval: 1, timeout: 2, lazy: true, extra: [x]}"))
                           .proxy_providers->at("p")
                           .health_check;
  EXPECT_EQ(hc.enable, false);
  EXPECT_EQ(hc.url, "u");
  EXPECT_EQ(hc.interval, 1u);
  EXPECT_EQ(hc.timeout, 2u);
  EXPECT_EQ(hc.lazy, true);
}

TEST(RawConfigErrors, ProxyProvider) {
  auto p = [](std::string_view body) { return "proxy-providers:\n  p: " + std::string(body) + "\n"; };
  const std::string empty = p(""), as_list = p("[a]"), no_type = p("{url: u, path: x, interval: 5}"),
                    header_list = p("{type: http, header: [a]}"), header_int = p("{type: http, header: {X-N: 5}}"),
                    excl_int = p("{type: http, exclude-type: 5}"), tilde = p("~"),
                    type_twice = p("{type: http, type: file}");
  check_table("RawProxyProvider", {
      {empty, "missing field `type`", kSame},
      {tilde, "missing field `type`", "invalid type: unit value, expected struct RawProxyProvider"},
      {as_list, "invalid type: sequence, expected struct RawProxyProvider", kSame},
      {no_type, "missing field `type`", kSame},
      {header_list, "invalid type: sequence, expected a map", kSame},
      {header_int, "invalid type: integer `5`, expected a string", kOk},
      {excl_int, "invalid type: integer `5`, expected a string or list of strings", kSame},
      {type_twice, "duplicate key \"type\"", "duplicate field `type`"},
      {"proxy-providers:\n  123: {type: http}\n", "invalid type: integer `123`, expected a string", kOk},
      {"proxy-providers:\n  a: {type: http}\n  a: {type: file}\n", "duplicate key \"a\"", kOk},
  });
  // The text path keeps the later of two providers with one name.
  EXPECT_EQ(text_ok("proxy-providers:\n  a: {type: http}\n  a: {type: file}\n").proxy_providers->at("a").type, "file");
  EXPECT_EQ(text_ok(header_int).proxy_providers->at("p").header->at("X-N"), "5");
  // Keys outside the table are skipped with their values.
  RawProxyProvider pp = tree_ok(p("{type: HTTP, override: {udp: true}, Url: x}")).proxy_providers->at("p");
  EXPECT_EQ(pp.type, "HTTP");
  EXPECT_EQ(pp.url, std::nullopt);
}

TEST(RawConfigErrors, RuleProviderAndSubscription) {
  auto r = [](std::string_view body) { return "rule-providers:\n  r: " + std::string(body) + "\n"; };
  auto s = [](std::string_view body) { return "subscriptions:\n- " + std::string(body) + "\n"; };
  const std::string only_type = r("{type: http}"), only_behavior = r("{behavior: domain}"), empty = r(""),
                    as_list = r("[a]"), payload_str = r("{type: inline, behavior: domain, payload: x}"),
                    interval_neg = r("{type: http, behavior: domain, interval: -1}"),
                    neither = r("{url: u}");
  check_table("RawRuleProvider", {
      {only_type, "missing field `behavior`", kSame},
      {only_behavior, "missing field `type`", kSame},
      {neither, "missing field `type`", kSame},
      {empty, "missing field `type`", kSame},
      {as_list, "invalid type: sequence, expected struct RawRuleProvider", kSame},
      {payload_str, "invalid type: string \"x\", expected a sequence", kSame},
      {interval_neg, "invalid value: integer `-1`, expected u64", kSame},
  });
  const std::string no_url = s("{name: a}"), none = s("{interval: 5}"), lu_float = s("{name: a, url: u, last-updated: 1.5}"),
                    lu_text = s("{name: a, url: u, last-updated: '5'}"),
                    lu_big = s("{name: a, url: u, last-updated: 9223372036854775808}"),
                    lu_bool = s("{name: a, url: u, last-updated: true}");
  check_table("RawSubscription", {
      {no_url, "missing field `url`", kSame},
      {none, "missing field `name`", kSame},
      {lu_float, "invalid type: floating point `1.5`, expected i64", kSame},
      {lu_text, "invalid type: string \"5\", expected i64", kSame},
      {lu_bool, "invalid type: boolean `true`, expected i64", kSame},
      {lu_big, "invalid value: integer `9223372036854775808`, expected i64", kSame},
      {"subscriptions: [x]", "invalid type: string \"x\", expected struct RawSubscription", kSame},
  });
  RawConfig c = tree_ok(s("{name: a, url: u, last-updated: -5, proxy: x, health-check: {}}") +
                        r("{type: HTTP, behavior: DOMAIN, interval: 0, payload: []}"));
  EXPECT_EQ(c.subscriptions->at(0).last_updated, -5);
  EXPECT_EQ(c.rule_providers->at("r").behavior, "DOMAIN");
  EXPECT_EQ(c.rule_providers->at("r").interval, 0u);
  EXPECT_EQ(c.rule_providers->at("r").payload, std::vector<std::string>{});
}

TEST(RawConfigErrors, Listener) {
  auto l = [](std::string_view body) { return "listeners:\n- " + std::string(body) + "\n"; };
  const std::string no_port = l("{name: a, type: mixed}"), only_port = l("{port: 1}"),
                    only_name_port = l("{name: a, port: 1}"), big = l("{name: a, type: http, port: 65536}"),
                    neg = l("{name: a, type: http, port: -1}"), text_port = l("{name: a, type: http, port: '1'}"),
                    sni_text = l("{name: a, type: tproxy, port: 1, tproxy-sni: 'true'}"),
                    maxc_neg = l("{name: a, type: http, port: 1, max-connections: -1}"),
                    port_null = l("{name: a, type: http, port: ~}");
  check_table("RawListener", {
      {no_port, "missing field `port`", kSame},
      {only_port, "missing field `name`", kSame},
      {only_name_port, "missing field `type`", kSame},
      {big, "invalid value: integer `65536`, expected u16", kSame},
      {neg, "invalid value: integer `-1`, expected u16", kSame},
      {text_port, "invalid type: string \"1\", expected u16", kSame},
      {sni_text, "invalid type: string \"true\", expected a boolean", kSame},
      {maxc_neg, "invalid value: integer `-1`, expected usize", kSame},
      {port_null, "invalid type: unit value, expected u16", kSame},
      {"listeners:\n-\n", "missing field `name`", kSame},
      {"listeners: [x]", "invalid type: string \"x\", expected struct RawListener", kSame},
      {"listeners: [[]]", "invalid type: sequence, expected struct RawListener", kSame},
  });
  RawListener rl = tree_ok(l("{name: a, type: SOCKS5, port: 65535, listen: '*', users: [x], udp: true}")).listeners->at(0);
  EXPECT_EQ(rl.type, "SOCKS5");
  EXPECT_EQ(rl.port, 65535);
  EXPECT_EQ(rl.listen, "*");
  EXPECT_EQ(rl.tproxy_sni, std::nullopt);
  EXPECT_EQ(rl.max_connections, std::nullopt);
}

TEST(RawConfigErrors, Geodata) {
  auto g = [](std::string_view body) { return "geodata:\n  " + std::string(body) + "\n"; };
  const std::string au_empty = g("auto-update:"), au_text = g("auto-update: 'true'"),
                    au_tilde = g("auto-update: ~"), iv_big = g("auto-update-interval: 4294967296"),
                    iv_neg = g("auto-update-interval: -1"), iv_text = g("auto-update-interval: '5'"),
                    url_text = g("url: x"), url_twice = g("url: {}\n  url: {}"),
                    mmdb_int = g("url: {mmdb: 5}");
  check_table("RawGeoDataConfig", {
      {au_empty, "invalid type: unit value, expected a boolean", kSame},
      {au_tilde, "invalid type: unit value, expected a boolean", kSame},
      {au_text, "invalid type: string \"true\", expected a boolean", kSame},
      {iv_big, "invalid value: integer `4294967296`, expected u32", kSame},
      {iv_neg, "invalid value: integer `-1`, expected u32", kSame},
      {iv_text, "invalid type: string \"5\", expected u32", kSame},
      {url_text, "invalid type: string \"x\", expected struct RawGeoDataUrls", kSame},
      {url_twice, "duplicate key \"url\"", "duplicate field `url`"},
  });
  check_table("RawGeoDataUrls", {
      {mmdb_int, "invalid type: integer `5`, expected a string", kOk},
      {"geodata:\n  url: [a]\n", "invalid type: sequence, expected struct RawGeoDataUrls", kSame},
  });
  RawGeoDataConfig empty = *tree_ok("geodata: {}").geodata;
  EXPECT_EQ(empty, RawGeoDataConfig{});
  EXPECT_FALSE(empty.auto_update);
  EXPECT_EQ(tree_ok("geodata: ~").geodata, std::nullopt);
  RawGeoDataConfig g2 = *tree_ok(g("auto_update: true\n  url: {asn: a, geoip: g}\n  geodata-mode: [x, {y: 1}]\n  geoip-matcher: ~")).geodata;
  EXPECT_FALSE(g2.auto_update);
  EXPECT_EQ(g2.url->asn, "a");
  EXPECT_EQ(g2.url->mmdb, std::nullopt);
  ASSERT_TRUE(g2.geodata_mode);
  EXPECT_TRUE(g2.geodata_mode->is_sequence());
  EXPECT_EQ(g2.geoip_matcher, std::nullopt);
}

TEST(RawConfigErrors, PathsAndPositions) {
  const std::string doc = "mode: rule\nproxy-groups:\n  - name: a\n    type: select\n    tolerance: 70000\n";
  auto text = RawConfig::deserialize_text(doc);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(),
            "proxy-groups[0].tolerance: invalid value: integer `70000`, expected u16 at line 5 column 16");
  auto tree = parse_raw_yaml(doc);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().to_string(), "proxy-groups[0].tolerance: invalid value: integer `70000`, expected u16");

  auto nested = RawConfig::deserialize_text("proxy-providers:\n  my-p:\n    type: http\n    health-check:\n      interval: x\n");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(),
            "proxy-providers.my-p.health-check.interval: invalid type: string \"x\", expected u64 at line 5 column 17");
  auto missing = RawConfig::deserialize_text("listeners:\n  - name: a\n    type: http\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "listeners[0]: missing field `port` at line 2 column 5");
  auto dup = RawConfig::deserialize_text("port: 1\nport: 2\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "duplicate field `port` at line 2 column 1");
  auto loader = parse_raw_yaml("port: 1\nport: 2\n");
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().to_string(), "duplicate key \"port\" at line 2 column 1");
}

TEST(RawConfigRead, EmptyDocumentsHaveEveryKeyAbsent) {
  for (std::string_view text : {"", "# nothing\n", "---\n", "{}"}) {
    EXPECT_EQ(tree_ok(text), RawConfig{}) << text;
    EXPECT_EQ(text_ok(text), RawConfig{}) << text;
  }
  EXPECT_EQ(tree_ok("~"), RawConfig{});
  EXPECT_EQ(tree_ok("null"), RawConfig{});
}

TEST(RawConfigRead, NullMeansAbsent) {
  for (std::string_view v : {"", " ~", " null", " Null", " NULL"}) {
    std::string text = "port:" + std::string(v) + "\ntun:" + std::string(v) + "\nrules:" + std::string(v) + "\n";
    EXPECT_EQ(tree_ok(text), RawConfig{}) << text;
    EXPECT_EQ(text_ok(text), RawConfig{}) << text;
  }
}

TEST(RawConfigRead, Values) {
  RawConfig c = tree_ok(
      "port: 0x1F90\ntproxy-sni: TRUE\nPort: 1\nsocks_port: 2\nunknown: {deep: [1, {x: !t y}]}\n"
      "rules: []\nmode: Rule \nsecret: '123'\nmemory-valve: !v {a: [1]}\n");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.tproxy_sni, true);
  EXPECT_EQ(c.socks_port, std::nullopt);
  EXPECT_EQ(c.rules, std::vector<std::string>{});
  EXPECT_EQ(c.mode, "Rule");
  EXPECT_EQ(c.secret, "123");
  ASSERT_TRUE(c.memory_valve);
  EXPECT_EQ(c.memory_valve->tag(), "!v");
  // The text path takes any scalar's literal text where a string is expected.
  RawConfig t = text_ok("mode: 1\nsecret: 0x10\nrules: [1, true, ~, '']\n");
  EXPECT_EQ(t.mode, "1");
  EXPECT_EQ(t.secret, "0x10");
  EXPECT_EQ(t.rules, (std::vector<std::string>{"1", "true", "~", ""}));
}

TEST(RawConfigRead, Proxies) {
  const std::string doc =
      "proxies:\n"
      "  - name: a\n    port: 443\n    password: '123'\n    opts: {x: [1, 2], y: {z: ~}}\n    t: !tag v\n"
      "  -\n"
      "  - {}\n";
  for (const RawConfig& c : {tree_ok(doc), text_ok(doc)}) {
    ASSERT_TRUE(c.proxies);
    ASSERT_EQ(c.proxies->size(), 3u);
    const ProxyEntry& a = c.proxies->at(0);
    EXPECT_EQ(a.at("port"), yaml::Node::uinteger(443));
    EXPECT_EQ(a.at("password"), yaml::Node::string("123"));
    EXPECT_TRUE(a.at("opts").find("y")->find("z")->is_null());
    EXPECT_EQ(a.at("t").tag(), "!tag");
    EXPECT_TRUE(c.proxies->at(1).empty());
    EXPECT_TRUE(c.proxies->at(2).empty());
  }
  // Repeated keys inside a proxy: the loader refuses them, the text path keeps the last.
  EXPECT_EQ(tree_message("proxies: [{name: a, name: b}]"), "duplicate key \"name\"");
  EXPECT_EQ(text_ok("proxies: [{name: a, name: b}]").proxies->at(0).at("name"), yaml::Node::string("b"));
  EXPECT_EQ(text_ok("proxies: [{n: {a: 1, a: 2}}]").proxies->at(0).at("n").size(), 1u);
}

TEST(RawConfigRead, HostsAndSubRules) {
  const std::string doc = "hosts:\n  a.lan: 1.1.1.1\n  a.lan: 2.2.2.2\nsub-rules:\n  blk:\n  two: [x, y]\n";
  EXPECT_EQ(tree_message(doc), "duplicate key \"a.lan\"");
  RawConfig t = text_ok(doc);
  EXPECT_EQ(t.hosts->at("a.lan").serialize(), yaml::Node::string("2.2.2.2"));
  EXPECT_EQ(t.sub_rules->at("blk"), std::vector<std::string>{});
  EXPECT_EQ(t.sub_rules->at("two"), (std::vector<std::string>{"x", "y"}));
}

TEST(RawConfigRead, MergeKeysOnlyOnTheValueTreePath) {
  const std::string doc = "base: &b {mixed-port: 7890, mode: global}\n<<: *b\nmode: rule\n";
  RawConfig tree = tree_ok(doc);
  EXPECT_EQ(tree.mixed_port, 7890);
  EXPECT_EQ(tree.mode, "rule");
  RawConfig text = text_ok(doc);
  EXPECT_EQ(text.mixed_port, std::nullopt);
  EXPECT_EQ(text.mode, "rule");
  // Aliases work on both.
  const std::string alias = "x: &r [a, b]\nrules: *r\n";
  EXPECT_EQ(tree_ok(alias).rules, text_ok(alias).rules);
  EXPECT_EQ(text_ok(alias).rules, (std::vector<std::string>{"a", "b"}));
}

TEST(RawConfigRead, RootTagIsLookedThroughOnTheValueTreePath) {
  EXPECT_EQ(tree_ok("!config {mode: rule}").mode, "rule");
  auto direct = RawConfig::deserialize(*yaml::load("!config {mode: rule}"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->mode, "rule");
}

TEST(RawConfigRead, ProxiesNormaliserRunsBeforeReading) {
  auto rename = [](yaml::Node& proxies) {
    for (auto& p : proxies.items()) {
      if (yaml::Node* v = p.find("mux")) {
        yaml::Node moved = *v;
        p.erase("mux");
        p.set("multiplex", std::move(moved));
      }
    }
  };
  RawConfig c = *parse_raw_yaml("proxies:\n  - {name: a, mux: true}\n", rename);
  EXPECT_EQ(c.proxies->at(0).count("mux"), 0u);
  EXPECT_EQ(c.proxies->at(0).at("multiplex"), yaml::Node::boolean(true));
}

}  // namespace
}  // namespace quarn::config
