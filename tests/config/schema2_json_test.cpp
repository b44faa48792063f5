// The JSON forms of the sections: the position-keeping JSON parser, the
// section readers of the controller's update body (object and array forms,
// errors with their path and position) and the compact writer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/json_codec.h"
#include "config/raw_config.h"

namespace quarn::config {
namespace {

constexpr std::string_view kOk = "ok";

template <class R>
std::string json_error(std::string_view body, std::string_view member) {
  auto r = json::read_member<R>(body, member);
  return r ? std::string(kOk) : r.error().to_string();
}

template <class R>
std::optional<R> json_ok(std::string_view body, std::string_view member) {
  auto r = json::read_member<R>(body, member);
  EXPECT_TRUE(r) << body << " -> " << r.error().to_string();
  return r ? std::move(*r) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Parser

TEST(Schema2Json, ParseKeepsOrderDuplicatesAndPositions) {
  auto r = json::parse(
      "{\n  \"b\": [1, -2, 3.5, true, null, \"x\\u00e9\"],\n  \"a\": {},\n  \"b\": 18446744073709551615\n}");
  ASSERT_TRUE(r) << r.error().to_string();
  const yaml::Node& n = *r;
  ASSERT_TRUE(n.is_mapping());
  ASSERT_EQ(n.entries().size(), 3u);
  EXPECT_EQ(n.entries()[0].key.text(), "b");
  EXPECT_EQ(n.entries()[1].key.text(), "a");
  EXPECT_EQ(n.entries()[2].key.text(), "b");
  EXPECT_EQ(n.mark(), (yaml::Mark{1, 1}));
  EXPECT_EQ(n.entries()[0].key.mark(), (yaml::Mark{2, 3}));
  const yaml::Node& list = n.entries()[0].value;
  EXPECT_EQ(list.mark(), (yaml::Mark{2, 8}));
  ASSERT_EQ(list.items().size(), 6u);
  EXPECT_EQ(list.items()[0], yaml::Node::integer(1));
  EXPECT_EQ(list.items()[0].mark(), (yaml::Mark{2, 9}));
  EXPECT_EQ(list.items()[1], yaml::Node::integer(-2));
  EXPECT_EQ(list.items()[1].mark(), (yaml::Mark{2, 12}));
  EXPECT_EQ(list.items()[2], yaml::Node::floating(3.5));
  EXPECT_EQ(list.items()[3], yaml::Node::boolean(true));
  EXPECT_TRUE(list.items()[4].is_null());
  EXPECT_EQ(list.items()[5], yaml::Node::string("x\xC3\xA9"));
  EXPECT_EQ(list.items()[5].mark(), (yaml::Mark{2, 33}));
  EXPECT_EQ(n.entries()[1].value.mark(), (yaml::Mark{3, 8}));
  EXPECT_EQ(n.entries()[2].value, yaml::Node::uinteger(18446744073709551615u));
  EXPECT_EQ(n.entries()[2].value.mark(), (yaml::Mark{4, 8}));

  auto escapes = json::parse(R"({"k\"ey": "a\\b\"c\u0041\ud83d\ude00 \t end", "next": 1})");
  ASSERT_TRUE(escapes) << escapes.error().to_string();
  EXPECT_EQ(escapes->entries()[0].key.text(), "k\"ey");
  EXPECT_EQ(escapes->entries()[0].value, yaml::Node::string("a\\b\"cA\xF0\x9F\x98\x80 \t end"));
  EXPECT_EQ(escapes->entries()[1].key.mark(), (yaml::Mark{1, 47}));

  auto scalar = json::parse("  42 ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, yaml::Node::integer(42));
  EXPECT_EQ(scalar->mark(), (yaml::Mark{1, 3}));
}

TEST(Schema2Json, ParseErrors) {
  auto err = [](std::string_view text) {
    auto r = json::parse(text);
    return r ? std::string(kOk) : r.error().to_string();
  };
  EXPECT_EQ(err("{\"tun\": {\"mtu\": }}"), "tun.mtu: syntax error at line 1 column 17");
  EXPECT_EQ(err("{\"a\": [1, 2,]}"), "a[2]: syntax error at line 1 column 13");
  EXPECT_EQ(err("{\"a\": 1} x"), "trailing characters at line 1 column 10");
  EXPECT_EQ(err("{\"a\": 1}\n\n  ]"), "trailing characters at line 3 column 3");
  EXPECT_EQ(err("[1, 2"), "[2]: incomplete JSON at line 1 column 6");
  EXPECT_EQ(err(""), "incomplete JSON at line 1 column 1");
  EXPECT_EQ(err("{\"a\": \"\xff\"}"), "a: syntax error at line 1 column 8");
  EXPECT_EQ(err("{\"a\": \"\\ud800\"}"), "a: syntax error at line 1 column 14");
  EXPECT_EQ(err("{'a': 1}"), "syntax error at line 1 column 2");
  // Inside longer strings too.
  EXPECT_EQ(err("{\"a\": \"abc\xff def\"}"), "a: syntax error at line 1 column 11");
  EXPECT_EQ(err("{\"a\": [\"x\", \"abc\ndef\"]}"), "a[1]: syntax error at line 1 column 17");
  EXPECT_EQ(err("{\"a\": \"ab\\qc\"}"), "a: syntax error at line 1 column 11");
  EXPECT_EQ(err("[01]"), "[1]: syntax error at line 1 column 3");
  EXPECT_EQ(err("{\"a\": 1 // no\n}"), "syntax error at line 1 column 9");
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string deep_path;
  for (int i = 0; i < 128; ++i) deep_path += "[0]";
  EXPECT_EQ(err(deep), deep_path + ": too deep at line 1 column 129");
}

// ---------------------------------------------------------------------------
// Section readers

TEST(Schema2Json, ReadsObjectsArraysAndNulls) {
  auto tun = json_ok<RawTun>(R"({"tun":{"enable":true,"mtu":1500,"gso":{"tx":true},"strict":[1],
    "destination-override":{"198.18.0.2":"::1"},"dns-hijack":["any:53"]}})",
                             "tun");
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->enable, true);
  EXPECT_EQ(tun->mtu, 1500u);
  EXPECT_EQ(tun->gso, (RawTunGso{RawTunGso::Split{std::nullopt, true}}));
  EXPECT_EQ(tun->destination_override->at(*IpAddr::parse("198.18.0.2")), *IpAddr::parse("::1"));
  EXPECT_EQ(tun->dns_hijack, std::vector<std::string>{"any:53"});

  EXPECT_FALSE(json_ok<RawTun>(R"({"tun":null})", "tun"));
  EXPECT_FALSE(json_ok<RawTun>(R"({"other":1})", "tun"));
  EXPECT_EQ(json_ok<RawTun>(R"({"tun":{}})", "tun"), RawTun{});
  EXPECT_EQ(json_ok<RawTcpTuning>(R"({"tcp":{"direct-nodelay":null}})", "tcp"), RawTcpTuning{});

  auto tcp = json_ok<RawTcpTuning>(R"({"tcp":[30000,true,"off",64]})", "tcp");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->half_close_timeout_ms, 30000u);
  EXPECT_EQ(tcp->direct_nodelay, true);
  EXPECT_EQ(tcp->linux_direct_splice, "off");
  EXPECT_EQ(tcp->linux_direct_splice_poll_budget_kib, 64u);

  auto proto = json_ok<RawProtocolTuning>(R"({"protocols":[1,2,3,4,null,6]})", "protocols");
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->hysteria2_connect_timeout_ms, 1u);
  EXPECT_EQ(proto->hysteria2_max_concurrent_streams, 4u);
  EXPECT_FALSE(proto->wireguard_connect_timeout_ms);
  EXPECT_EQ(proto->wireguard_dns_timeout_ms, 6u);

  std::string tun_array = R"({"tun":[true)";
  for (int i = 1; i < 27; ++i) tun_array += ",null";
  tun_array += R"(,"fd00::1/126"]})";
  auto arr = json_ok<RawTun>(tun_array, "tun");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->enable, true);
  EXPECT_EQ(arr->inet6_address, "fd00::1/126");

  auto hc = json_ok<RawHealthCheckConcurrency>(R"({"healthcheck":[1,2,3,4,false,"u",7]})", "healthcheck");
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->resolve_concurrency, 7u);
  auto dl = json_ok<RawDownloadTuning>(R"({"downloads":{"max-redirects":255}})", "downloads");
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->max_redirects, 255u);
}

TEST(Schema2Json, ErrorsCarryPathAndPosition) {
  const std::string protocols_keys =
      "`hysteria2-connect-timeout-ms`, `hysteria2-keep-alive-interval-ms`, `hysteria2-max-idle-timeout-ms`, "
      "`hysteria2-max-concurrent-streams`, `wireguard-connect-timeout-ms`, `wireguard-dns-timeout-ms`";
  std::string tun27 = R"({"tun":[null)";
  for (int i = 1; i < 27; ++i) tun27 += ",null";
  std::string tun29 = tun27 + ",null,null]}";
  tun27 += "]}";
  // tun
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"mtu":70000}})", "tun"),
            "tun.mtu: invalid value: integer `70000`, expected u16 at line 1 column 15");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"mtu":null,"mtu":1}})", "tun"),
            "tun: duplicate field `mtu` at line 1 column 20");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":5})", "tun"),
            "tun: invalid type: integer `5`, expected struct RawTun at line 1 column 8");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":"on"})", "tun"),
            "tun: invalid type: string \"on\", expected struct RawTun at line 1 column 8");
  EXPECT_EQ(json_error<RawTun>(tun27, "tun"),
            "tun: invalid length 27, expected struct RawTun with 28 elements at line 1 column 8");
  EXPECT_EQ(json_error<RawTun>(tun29, "tun"),
            "tun: trailing characters at line 1 column " + std::to_string(tun29.rfind(",null,null]") + 7));
  EXPECT_EQ(json_error<RawTun>(R"({"tun":[1]})", "tun"),
            "tun[0]: invalid type: integer `1`, expected a boolean at line 1 column 9");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"device":5}})", "tun"),
            "tun.device: invalid type: integer `5`, expected a string at line 1 column 18");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"windows-wintun-ring-mib":3}})", "tun"),
            "tun.windows-wintun-ring-mib: tun.windows-wintun-ring-mib must be a power of two from 1 through 64 MiB "
            "at line 1 column 35");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"windows-wintun-ingress":"Queued"}})", "tun"),
            "tun.windows-wintun-ingress: tun.windows-wintun-ingress must be queued or udp-inline at line 1 column 34");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"lwip-ingress-lock-chunk":257}})", "tun"),
            "tun.lwip-ingress-lock-chunk: tun.lwip-ingress-lock-chunk must be between 1 and 256 at line 1 column 35");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"gso":[true,false]}})", "tun"),
            "tun.gso: data did not match any variant of untagged enum RawTunGso at line 1 column 15");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"gso":{"rx":true,"rx":false}}})", "tun"),
            "tun.gso: data did not match any variant of untagged enum RawTunGso at line 1 column 15");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"gso":"true"}})", "tun"),
            "tun.gso: data did not match any variant of untagged enum RawTunGso at line 1 column 15");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"destination-override":{"1.2.3.4/8":"1.1.1.1"}}})", "tun"),
            "tun.destination-override: invalid IP address syntax at line 1 column 32");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"destination-override":{"1.2.3.4":"x"}}})", "tun"),
            "tun.destination-override.1.2.3.4: invalid IP address syntax at line 1 column 43");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"route-address":["a",1]}})", "tun"),
            "tun.route-address[1]: invalid type: integer `1`, expected a string at line 1 column 30");
  EXPECT_EQ(json_error<RawTun>("{\n  \"tun\": {\n    \"mtu\": -1\n  }\n}", "tun"),
            "tun.mtu: invalid value: integer `-1`, expected u16 at line 3 column 12");
  // protocols
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":{"wireguard-dns-timeout-ms":"1"}})", "protocols"),
            "protocols.wireguard-dns-timeout-ms: invalid type: string \"1\", expected u64 at line 1 column 42");
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":{"x":1}})", "protocols"),
            "protocols: unknown field `x`, expected one of " + protocols_keys + " at line 1 column 15");
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":[1,2]})", "protocols"),
            "protocols: invalid length 2, expected struct RawProtocolTuning with 6 elements at line 1 column 14");
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":[1,2,3,4,5,6,7]})", "protocols"),
            "protocols: trailing characters at line 1 column 27");
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":[1,2,3,-4,5,6]})", "protocols"),
            "protocols[3]: invalid value: integer `-4`, expected u32 at line 1 column 21");
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":[1,2,3,4294967296,5,6]})", "protocols"),
            "protocols[3]: invalid value: integer `4294967296`, expected u32 at line 1 column 21");
  EXPECT_EQ(json_error<RawProtocolTuning>(R"({"protocols":true})", "protocols"),
            "protocols: invalid type: boolean `true`, expected struct RawProtocolTuning at line 1 column 14");
  // tcp, healthcheck, downloads
  EXPECT_EQ(json_error<RawTcpTuning>(R"({"tcp":[30000,true]})", "tcp"),
            "tcp: invalid length 2, expected struct RawTcpTuning with 4 elements at line 1 column 8");
  EXPECT_EQ(json_error<RawTcpTuning>(R"({"tcp":{"half-close-timeout-ms":1.0}})", "tcp"),
            "tcp.half-close-timeout-ms: invalid type: floating point `1.0`, expected u64 at line 1 column 33");
  EXPECT_EQ(json_error<RawTcpTuning>(R"({"tcp":{"half-close-timeout-ms":18446744073709551616}})", "tcp"),
            "tcp.half-close-timeout-ms: invalid type: floating point `18446744073709551616.0`, expected u64 "
            "at line 1 column 33");
  EXPECT_EQ(json_error<RawHealthCheckConcurrency>(R"({"healthcheck":{"max-concurrent-groups":"4"}})", "healthcheck"),
            "healthcheck.max-concurrent-groups: invalid type: string \"4\", expected usize at line 1 column 41");
  EXPECT_EQ(json_error<RawHealthCheckConcurrency>(R"({"healthcheck":[1,2,3,4,5,6]})", "healthcheck"),
            "healthcheck[4]: invalid type: integer `5`, expected a boolean at line 1 column 25");
  EXPECT_EQ(json_error<RawDownloadTuning>(R"({"downloads":{"max-redirects":300}})", "downloads"),
            "downloads.max-redirects: invalid value: integer `300`, expected u8 at line 1 column 31");
  EXPECT_EQ(json_error<RawDownloadTuning>(R"({"downloads":[1,2,3,4,5,6]})", "downloads"),
            "downloads: invalid length 6, expected struct RawDownloadTuning with 7 elements at line 1 column 14");
  // Passwords are masked here too.
  EXPECT_EQ(json_error<RawHealthCheckConcurrency>(R"({"healthcheck":{"probe-timeout-ms":"https://u:pw@x.example/"}})",
                                                  "healthcheck"),
            "healthcheck.probe-timeout-ms: invalid type: string \"https://u:***@x.example/\", expected u64 "
            "at line 1 column 36");
  // The body itself.
  EXPECT_EQ(json_error<RawTun>("[1]", "tun"), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{},"tun":{}})", "tun"), "duplicate field `tun` at line 1 column 11");
  EXPECT_EQ(json_error<RawTun>(R"({"tun":{"mtu":}})", "tun"), "tun.mtu: syntax error at line 1 column 15");
}

// ---------------------------------------------------------------------------
// Compact writer

TEST(Schema2Json, CompactWriter) {
  RawTun tun;
  tun.enable = true;
  tun.mtu = 1500;
  json::ObjectWriter w;
  w.member("tun", tun);
  EXPECT_EQ(std::move(w).finish(), R"({"tun":{"enable":true,"mtu":1500}})");

  RawConnLimit cl;
  cl.tcp = 512;
  cl.idle = 60;
  EXPECT_EQ(json::to_compact(cl.serialize()), R"({"tcp":512,"idle":60})");
  EXPECT_EQ(json::to_compact(RawHealthCheckConcurrency{}.serialize()), "{}");
  EXPECT_EQ(json::to_compact(RawTcpTuning{}.serialize()), "{}");
  EXPECT_EQ(json::to_compact(RawTun{}.serialize()), "{}");

  RawDiagnosticsTuning diag;
  diag.request_history_limit = 500;
  EXPECT_EQ(json::to_compact(diag.serialize()),
            R"({"request-history-limit":500,"latency-history-limit":null,"android-log-buffer-limit":null})");

  RawTun g;
  g.gso = RawTunGso{true};
  EXPECT_EQ(json::to_compact(g.serialize()), R"({"gso":true})");
  g.gso = RawTunGso{RawTunGso::Split{std::nullopt, true}};
  EXPECT_EQ(json::to_compact(g.serialize()), R"({"gso":{"tx":true}})");
  g.gso = RawTunGso{RawTunGso::Split{}};
  EXPECT_EQ(json::to_compact(g.serialize()), R"({"gso":{}})");

  EXPECT_EQ(json::to_compact(RawSniffer{}.serialize()),
            R"({"enable":null,"timeout":null,"parse-pure-ip":null,"override-destination":null,)"
            R"("always-override-proxy-domain":null,"force-dns-mapping":null,"sniff":null,"force-domain":null,)"
            R"("skip-domain":null,"max-pending-quic-flows":null,"max-pending-quic-packets":null})");
  RawSniffer s;
  s.sniff.emplace();
  (*s.sniff)["TLS"].ports = std::vector<std::uint16_t>{443, 8443};
  EXPECT_EQ(json::to_compact(s.serialize().entries()[6].value),
            R"({"TLS":{"ports":[443,8443],"override-destination":null}})");

  RawProtocolTuning p;
  p.wireguard_dns_timeout_ms = 3000;
  EXPECT_EQ(json::to_compact(p.serialize()),
            R"({"hysteria2-connect-timeout-ms":null,"hysteria2-keep-alive-interval-ms":null,)"
            R"("hysteria2-max-idle-timeout-ms":null,"hysteria2-max-concurrent-streams":null,)"
            R"("wireguard-connect-timeout-ms":null,"wireguard-dns-timeout-ms":3000})");

  RawDns dns;
  dns.listen = "0.0.0.0:53";
  dns.fallback_filter.emplace();
  dns.nameserver_policy.emplace();
  (*dns.nameserver_policy)["a"] = RawNspValue{std::vector<std::string>{"1.1.1.1"}};
  std::string out = json::to_compact(dns.serialize());
  EXPECT_EQ(out.rfind(R"({"enable":null,"listen":"0.0.0.0:53","ipv6":null,)", 0), 0u) << out;
  EXPECT_NE(out.find(R"("nameserver-policy":{"a":["1.1.1.1"]},"fallback-filter":{"geoip":null,"geoip-code":null,)"
                     R"("ipcidr":null,"domain":null},"query-timeout-ms":null)"),
            std::string::npos);

  // Absent sections are left out by `member_if`; strings are escaped.
  std::optional<RawTun> none;
  RawResourceTuning res;
  res.profile = "a\"b\\\n\x01";
  json::ObjectWriter doc;
  doc.member_if("tun", none).member_if("resources", std::optional<RawResourceTuning>(res));
  std::string body = std::move(doc).finish();
  EXPECT_EQ(body.rfind(R"({"resources":{"profile":"a\"b\\\n\u0001","dns-burst-capacity":null,)", 0), 0u) << body;
  EXPECT_EQ(body.find("tun"), std::string::npos);

  EXPECT_EQ(json::to_compact(yaml::Node::floating(1.5)), "1.5");
  EXPECT_EQ(json::to_compact(yaml::Node::floating(1e300 * 10)), "1e+301");
  EXPECT_EQ(json::to_compact(yaml::Node::floating(1.0 / 0.0)), "null");
  EXPECT_EQ(json::to_compact(yaml::Node::integer(-7)), "-7");
}

// Every section written as compact JSON reads back equal.
TEST(Schema2Json, WriteThenRead) {
  RawTun tun;
  tun.enable = false;
  tun.stack = "null";
  tun.destination_override.emplace();
  tun.destination_override->emplace(*IpAddr::parse("10.0.0.1"), *IpAddr::parse("fd00::1"));
  tun.gso = RawTunGso{RawTunGso::Split{true, std::nullopt}};
  tun.route_address = std::vector<std::string>{};
  tun.lwip_ingress_lock_chunk = 8;
  std::string body = "{\"tun\":" + json::to_compact(tun.serialize()) + "}";
  EXPECT_EQ(json_ok<RawTun>(body, "tun"), tun);

  RawDownloadTuning dl;
  dl.max_redirects = 0;
  dl.max_body_bytes = 18446744073709551615u;
  body = "{\"downloads\":" + json::to_compact(dl.serialize()) + "}";
  EXPECT_EQ(json_ok<RawDownloadTuning>(body, "downloads"), dl);
}

}  // namespace
}  // namespace quarn::config
