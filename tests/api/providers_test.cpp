// The provider endpoints end to end with curl: proxy providers listed,
// refreshed and health-checked through microsocks and tinyproxy against a
// Python origin that records the peak of concurrent HEADs; rule providers
// listed and refreshed from `python3 -m http.server`.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/json_codec.h"
#include "proxy/health_check.h"
#include "tests/api/api_fixture.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/log_capture.h"
#include "tunnel/rule_ir.h"
#include "tests/support/file_server.h"
#include "tests/support/peer_process.h"

namespace quarn::api::testing {
namespace {

using test_support::FileServer;
using test_support::PeerProcess;

std::string json_body(std::string_view body) {
  return "-H 'Content-Type: application/json' --data-binary " + shell_quote(body);
}

class ApiProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  }
  void TearDown() override { harness_.stop(); }

  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(Transport::Tcp, path, args);
  }
  std::string names_in(const std::string& provider) const {
    auto doc = config::json::parse(call("/providers/proxies/" + provider).body);
    if (!doc) return "<unreadable>";
    std::string out;
    for (const auto& p : doc->find("proxies")->items()) out += p.find("name")->text() + ",";
    return out;
  }

  ApiServerHarness harness_;
};

constexpr std::string_view kSocksEntry = "  - {name: s1, type: socks5, server: 127.0.0.1, port: 1081}\n";

TEST_F(ApiProviders, ListingAndParameters) {
  const std::string one = "proxies:\n" + std::string(kSocksEntry);
  harness_.start(
      "proxy-providers:\n"
      "  b: {type: file, path: b.yaml}\n"
      "  a: {type: file, path: a.yaml}\n"
      "  ab: {type: file, path: ab.yaml}\n"
      "  empty: {type: file, path: empty.yaml}\n"
      "rules:\n  - MATCH,DIRECT\n",
      "", {{"a.yaml", one}, {"ab.yaml", one}, {"b.yaml", one}, {"empty.yaml", "proxies: []\n"}});
  const std::string s1 = R"({"name":"s1","type":"Socks5","alive":true,"history":[],"udp":false})";
  auto info = [&](const std::string& name, const std::string& proxies) {
    return R"({"name":")" + name + R"(","type":"Proxy","vehicleType":"File","proxies":[)" + proxies + "]}";
  };
  EXPECT_EQ(call("/providers/proxies").body, R"({"providers":{"a":)" + info("a", s1) + R"(,"ab":)" + info("ab", s1) +
                                                 R"(,"b":)" + info("b", s1) + R"(,"empty":)" + info("empty", "") +
                                                 "}}");
  EXPECT_EQ(call("/providers/proxies/ab").body, info("ab", s1));
  const Reply missing = call("/providers/proxies/A");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"message":"resource not found"})");
  EXPECT_EQ(call("/providers/proxies/A", "-X PUT").body, R"({"message":"resource not found"})");

  struct Case {
    std::string provider;
    std::string query;
    int status;
    std::string body;  // begins with '*': a part of it
  };
  const std::string invalid = R"({"message":"Body invalid"})";
  const std::vector<Case> cases = {
      {"empty", "url=http://127.0.0.1:1/&timeout=500", 200, "{}"},
      {"empty", "url=http://127.0.0.1:1/&timeout=%2B500", 200, "{}"},
      {"empty", "url=http://127.0.0.1:1/&timeout=%20500%20", 200, "{}"},
      {"empty", "url=http://127.0.0.1:1/&timeout=65536", 400, invalid},
      {"empty", "url=http://127.0.0.1:1/&timeout=-1", 400, invalid},
      {"empty", "url=http://127.0.0.1:1/&timeout=", 400, invalid},
      {"empty", "url=http://127.0.0.1:1/", 400, invalid},
      {"empty", "url=%20%20&timeout=500", 400, invalid},
      {"empty", "url=http://127.0.0.1:1/&timeout=500&force=yes", 400, "*force"},
      {"empty", "url=http://127.0.0.1:1/&timeout=500&force=true", 200, "{}"},
      {"nope", "url=http://127.0.0.1:1/&timeout=0", 400, invalid},
      {"nope", "url=http://127.0.0.1:1/&timeout=500", 404, R"({"message":"resource not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "?" + c.query);
    const Reply r = call("/providers/proxies/" + c.provider + "/healthcheck?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty() && c.body.front() == '*') {
      EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << r.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(ApiProviders, HealthCheckKeepsTheProbeLimit) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/microsocks");
  QUARN_REQUIRE_PROGRAM("/usr/bin/tinyproxy");
  const std::uint16_t origin_port = test_support::free_port();
  PeerProcess origin_server("/usr/bin/python3", {"python3", QUARN_API_ORIGIN_PEER, "peak", std::to_string(origin_port)});
  test_support::wait_for_tcp(origin_server, origin_port, "peak server");
  const std::uint16_t socks_port = test_support::free_port();
  PeerProcess socks("/usr/bin/microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  test_support::wait_for_tcp(socks, socks_port, "microsocks");
  proxy_test::TinyproxyPeer tinyproxy({origin_port});

  std::string list = "proxies:\n";
  for (int i = 0; i < 4; ++i) {
    list += "  - {name: s" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
            std::to_string(socks_port) + "}\n";
  }
  for (int i = 0; i < 3; ++i) {
    list += "  - {name: h" + std::to_string(i) + ", type: http, server: 127.0.0.1, port: " +
            std::to_string(tinyproxy.port()) + "}\n";
  }
  harness_.start(
      "proxy-providers:\n  prov: {type: file, path: prov.yaml}\n"
      "proxy-groups:\n  - {name: pick, type: select, use: [prov]}\n"
      "rules:\n  - MATCH,pick\n",
      "", {{"prov.yaml", list}});
  ASSERT_TRUE(configure_health_check_concurrency(std::make_pair(std::size_t{1}, std::size_t{3})));

  const std::string origin = "http://127.0.0.1:" + std::to_string(origin_port);
  const Reply r = call("/providers/proxies/prov/healthcheck?url=" + origin + "/&timeout=5000");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = config::json::parse(r.body);
  ASSERT_TRUE(doc) << r.body;
  std::string names;
  for (const auto& e : doc->entries()) {
    names += e.key.text() + ",";
    EXPECT_GT(e.value.as_u64().value_or(0), 0u) << e.key.text();
  }
  EXPECT_EQ(names, "h0,h1,h2,s0,s1,s2,s3,");
  const auto peak_reply = parse_curl_output(test_support::run_command("curl -s -i " + origin + "/peak").out);
  const int seen = std::atoi(peak_reply.body.c_str());
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, 3);
  // The probes were recorded in the proxies' histories.
  auto listed = config::json::parse(call("/providers/proxies/prov").body);
  ASSERT_TRUE(listed);
  for (const auto& p : listed->find("proxies")->items()) EXPECT_EQ(p.find("history")->items().size(), 1u);
  (void)configure_health_check_concurrency(std::nullopt);
}

TEST_F(ApiProviders, RefreshKeepsTheListWhenUnreachable) {
  FileServer files;
  files.put("prov.yaml", "proxies:\n" + std::string(kSocksEntry));
  files.start();
  harness_.start("proxy-providers:\n  prov: {type: http, url: '" + files.url("prov.yaml") +
                     "', path: prov-cache.yaml}\n"
                     "proxy-groups:\n  - {name: pick, type: select, use: [prov]}\n"
                     "rules:\n  - MATCH,pick\n",
                 "");
  EXPECT_EQ(names_in("prov"), "s1,");
  EXPECT_EQ(call("/providers/proxies").body.find(R"("vehicleType":"HTTP")") != std::string::npos, true);

  files.put("prov.yaml", "proxies:\n" + std::string(kSocksEntry) +
                             "  - {name: s2, type: socks5, server: 127.0.0.1, port: 1082}\n");
  EXPECT_EQ(call("/providers/proxies/prov", "-X PUT").status, 204);
  EXPECT_EQ(names_in("prov"), "s1,s2,");
  // The group drawing on the provider sees the new member.
  ASSERT_EQ(call("/proxies/pick", "-X PUT " + json_body(R"({"name":"s2"})")).status, 204);

  files.stop();
  const Reply r = call("/providers/proxies/prov", "-X PUT");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(names_in("prov"), "s1,s2,");
}

// ---- Rule providers ----------------------------------------------------------------------

TEST_F(ApiProviders, RuleProviders) {
  FileServer files;
  files.put("web.yaml", "payload:\n  - a.example\n");
  files.start();
  harness_.start("rule-providers:\n"
                 "  web: {type: http, behavior: domain, format: yaml, url: '" +
                     files.url("web.yaml") +
                     "', path: ./web.yaml}\n"
                     "  local: {type: file, behavior: classical, path: ./local.yaml}\n"
                     "  lan: {type: inline, behavior: ipcidr, payload: [192.168.0.0/16, 10.0.0.0/8]}\n"
                     "rules:\n  - RULE-SET,web,REJECT\n  - RULE-SET,lan,DIRECT\n  - MATCH,DIRECT\n",
                 "", {{"local.yaml", "payload:\n  - DOMAIN,x.example\n  - DOMAIN,y.example\n  - DOMAIN,z.example\n"}});
  auto info = [&](const std::string& name) {
    auto doc = config::json::parse(call("/providers/rules/" + name).body);
    EXPECT_TRUE(doc) << name;
    return doc ? std::move(*doc) : yaml::Node();
  };
  const yaml::Node web = info("web");
  EXPECT_EQ(web.find("type")->text(), "http");
  EXPECT_EQ(web.find("behavior")->text(), "Domain");
  EXPECT_EQ(web.find("ruleCount")->as_u64(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(web.find("vehicleType")->text(), files.url("web.yaml"));
  EXPECT_EQ(info("lan").find("vehicleType")->text(), "");
  EXPECT_EQ(info("lan").find("behavior")->text(), "IPCIDR");
  EXPECT_EQ(info("lan").find("ruleCount")->as_u64(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(info("local").find("type")->text(), "file");
  EXPECT_EQ(info("local").find("ruleCount")->as_u64(), std::optional<std::uint64_t>(3));
  const std::string key_order = call("/providers/rules/local").body;
  EXPECT_EQ(key_order.rfind(R"({"name":"local","type":"file","behavior":"Classical","ruleCount":3,"updatedAt":)", 0),
            0u)
      << key_order;
  auto all = config::json::parse(call("/providers/rules").body);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->find("providers")->entries().size(), 3u);
  const Reply upper = call("/providers/rules/WEB");
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.body, "");
  EXPECT_EQ(call("/providers/rules/WEB", "-X PUT").status, 404);

  // File and inline providers have nothing to refresh.
  const std::string local_before = call("/providers/rules/local").body;
  EXPECT_EQ(call("/providers/rules/local", "-X PUT").status, 204);
  EXPECT_EQ(call("/providers/rules/lan", "-X PUT").status, 204);
  EXPECT_EQ(call("/providers/rules/local").body, local_before);

  // A changed http provider: the count, the time and the routing move.
  auto routes_to = [&](const std::string& host) {
    auto routes = harness_.shared()->tunnel->route_table();
    Metadata m;
    m.host = host;
    m.destination_port = 80;
    auto hit = routes->compiled->match_rules(m);
    return hit.kind == decltype(hit)::Kind::Matched ? std::string(hit.adapter) : std::string("<none>");
  };
  EXPECT_EQ(routes_to("b.example"), "DIRECT");
  files.put("web.yaml", "payload:\n  - b.example\n  - c.example\n");
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_EQ(call("/providers/rules/web", "-X PUT").status, 204);
  const yaml::Node after = info("web");
  EXPECT_EQ(after.find("ruleCount")->as_u64(), std::optional<std::uint64_t>(2));
  EXPECT_GE(static_cast<std::int64_t>(after.find("updatedAt")->as_u64().value_or(0)), before);
  EXPECT_EQ(routes_to("b.example"), "REJECT");

  // The server gone: 503, nothing changes.
  files.stop();
  const std::string kept = call("/providers/rules/web").body;
  test_support::LogCapture logs;
  const Reply down = call("/providers/rules/web", "-X PUT");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "");
  const auto warned = logs.starting_with("rule-provider refresh failed: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "quarn_api::routes");
  EXPECT_EQ(warned[0].fields.at("provider"), "web");
  EXPECT_EQ(call("/providers/rules/web").body, kept);
  EXPECT_EQ(routes_to("b.example"), "REJECT");
}

}  // namespace
}  // namespace quarn::api::testing
