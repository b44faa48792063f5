// The delay tests and the download bench end to end with curl: proxies on
// microsocks, a "dead" proxy that never finishes its SOCKS handshake, and
// Python origins that answer, stall, close after 1,000 bytes or send
// forever; https to nginx with the test CA.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/json_codec.h"
#include "proxy/health_check.h"
#include "tests/api/api_fixture.h"
#include "tests/api/ws_client.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/transport/test_pki.h"

namespace quarn::api::testing {
namespace {

using test_support::PeerProcess;

std::string json_body(std::string_view body) {
  return "-H 'Content-Type: application/json' --data-binary " + shell_quote(body);
}

// One origin_peer.py in `mode` on a free port.
class Origin {
 public:
  explicit Origin(const std::string& mode) : port_(test_support::free_port()) {
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/python3", std::vector<std::string>{"python3", QUARN_API_ORIGIN_PEER, mode, std::to_string(port_)});
    test_support::wait_for_tcp(*process_, port_, "origin_peer.py " + mode);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// The hub's cached events, oldest sequence first.
std::vector<yaml::Node> events_of(const LatencyEventHub& hub) {
  auto doc = config::json::parse(hub.snapshot());
  std::vector<yaml::Node> out;
  if (!doc) return out;
  for (const auto& e : doc->items()) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const yaml::Node& a, const yaml::Node& b) {
    return a.find("sequence")->as_u64().value_or(0) < b.find("sequence")->as_u64().value_or(0);
  });
  return out;
}

std::string text_of(const yaml::Node& event, std::string_view key) {
  const yaml::Node* v = event.find(key);
  return v ? v->text() : std::string("<absent>");
}

class ApiDelay : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    QUARN_REQUIRE_PROGRAM("/usr/bin/microsocks");
    socks_port_ = test_support::free_port();
    socks_ = std::make_unique<PeerProcess>(
        "/usr/bin/microsocks", std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_)});
    test_support::wait_for_tcp(*socks_, socks_port_, "microsocks");
  }
  void TearDown() override { harness_.stop(); }

  // "ok" through microsocks, "dead" to a server that never answers, the
  // group "g" of both, and `extra` proxies and groups.
  void start(const std::string& extra_proxies = "", const std::string& extra_groups = "") {
    harness_.start("proxies:\n"
                   "  - {name: ok, type: socks5, server: 127.0.0.1, port: " +
                       std::to_string(socks_port_) +
                       "}\n"
                       "  - {name: dead, type: socks5, server: 127.0.0.1, port: " +
                       std::to_string(stall_.port()) + "}\n" + extra_proxies +
                       "proxy-groups:\n  - {name: g, type: select, proxies: [ok, dead]}\n" + extra_groups +
                       "rules:\n  - MATCH,DIRECT\n",
                   "");
  }
  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(Transport::Tcp, path, args);
  }
  Reply bench(const std::string& body) const { return call("/bench/download", "-X POST " + json_body(body)); }

  ApiServerHarness harness_;
  std::uint16_t socks_port_ = 0;
  std::unique_ptr<PeerProcess> socks_;
  Origin stall_{"stall"};
};

TEST_F(ApiDelay, ProxyDelayParametersAndOutcomes) {
  Origin origin("head");
  start();
  const std::string u = origin.url("/generate_204");
  const std::string invalid = R"({"message":"Body invalid"})";
  struct Case {
    std::string query;
    int status;
    std::string body;  // "delay": a {"delay":N} object; '*': part of a text reply
  };
  const std::vector<Case> cases = {
      {"url=" + u + "&timeout=%2B250", 200, "delay"},
      {"url=" + u + "&timeout=%20250%20", 200, "delay"},
      {"url=" + u + "&timeout=65535", 200, "delay"},
      {"url=" + u + "&timeout=0", 400, invalid},
      {"url=" + u + "&timeout=-5", 400, invalid},
      {"url=" + u + "&timeout=65536", 400, invalid},
      {"url=" + u, 400, invalid},
      {"url=%20%20&timeout=250", 400, invalid},
      {"timeout=250", 400, invalid},
      {"url=" + u + "&timeout=250&force=yes", 400, "*force"},
      {"url=" + u + "&timeout=250&timeout=300", 400, "*duplicate field `timeout`"},
      // A measured delay: a timeout that a loaded machine still meets.
      {"url=" + u + "&timeout=5000&force=true", 200, "delay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = call("/proxies/ok/delay?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body == "delay") {
      auto doc = config::json::parse(r.body);
      ASSERT_TRUE(doc) << r.body;
      ASSERT_EQ(doc->entries().size(), 1u) << r.body;
      const auto* delay = doc->find("delay");
      ASSERT_NE(delay, nullptr) << r.body;
      EXPECT_GE(delay->as_u64().value_or(0), 1u) << r.body;
    } else if (c.body.front() == '*') {
      EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  auto events = events_of(*harness_.hub());
  ASSERT_FALSE(events.empty());
  const yaml::Node& last_ok = events.back();
  EXPECT_EQ(text_of(last_ok, "source"), "proxy_delay");
  EXPECT_EQ(text_of(last_ok, "group"), "");
  EXPECT_EQ(text_of(last_ok, "proxy"), "ok");
  EXPECT_EQ(text_of(last_ok, "url"), u);
  EXPECT_EQ(text_of(last_ok, "error"), "");
  EXPECT_EQ(text_of(last_ok, "alive"), "true");

  // A test that never finishes: 504, the event says "timeout".
  Reply slow = call("/proxies/dead/delay?url=" + u + "&timeout=300");
  EXPECT_EQ(slow.status, 504);
  EXPECT_EQ(slow.body, R"({"message":"Timeout"})");
  events = events_of(*harness_.hub());
  EXPECT_EQ(text_of(events.back(), "proxy"), "dead");
  EXPECT_EQ(text_of(events.back(), "error"), "timeout");
  EXPECT_EQ(text_of(events.back(), "delay"), "0");
  EXPECT_EQ(text_of(events.back(), "alive"), "false");

  // A URL the test cannot use passes the parameter check and fails: 503,
  // the reason only in the event. (Forced: a fresh outcome of the proxy
  // would be reused, whatever its URL.)
  Reply ftp = call("/proxies/ok/delay?url=ftp://127.0.0.1/x&timeout=300&force=true");
  EXPECT_EQ(ftp.status, 503);
  EXPECT_EQ(ftp.body, R"({"message":"An error occurred in the delay test"})");
  events = events_of(*harness_.hub());
  EXPECT_EQ(text_of(events.back(), "error"), "invalid url: ftp://127.0.0.1/x");

  // Unknown names and a plain proxy on the group route: 404, no event.
  const std::string before = harness_.hub()->snapshot();
  for (const std::string path : {"/proxies/nope/delay", "/proxies/OK/delay", "/group/ok/delay", "/group/nope/delay"}) {
    Reply r = call(path + "?url=" + u + "&timeout=300");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"message":"resource not found"})") << path;
  }
  EXPECT_EQ(harness_.hub()->snapshot(), before);
}

TEST_F(ApiDelay, GroupDelayMapEventsAndCompletion) {
  Origin origin("head");
  start();
  const std::string u = origin.url("/generate_204");
  const auto t0 = std::chrono::steady_clock::now();
  const Reply r = call("/group/g/delay?url=" + u + "&timeout=600");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 200) << r.body;
  // The group's deadline ends the wait for the member that never answers.
  EXPECT_LT(took, std::chrono::seconds(3));
  auto map = config::json::parse(r.body);
  ASSERT_TRUE(map) << r.body;
  ASSERT_EQ(r.body.rfind(R"({"dead":-1,"ok":)", 0), 0u) << r.body;
  const std::uint64_t ok_delay = map->find("ok")->as_u64().value_or(0);
  EXPECT_GE(ok_delay, 1u);

  const auto events = events_of(*harness_.hub());
  ASSERT_EQ(events.size(), 3u) << harness_.hub()->snapshot();
  int dead_events = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text_of(events[i], "source"), "group_delay");
    EXPECT_EQ(text_of(events[i], "group"), "g");
    if (text_of(events[i], "proxy") == "dead") {
      ++dead_events;
      EXPECT_EQ(text_of(events[i], "error"), "timeout");
    } else {
      EXPECT_EQ(text_of(events[i], "error"), "");
      EXPECT_EQ(events[i].find("delay")->as_u64(), std::optional<std::uint64_t>(ok_delay));
    }
  }
  EXPECT_EQ(dead_events, 1);
  const yaml::Node& done = events[2];
  EXPECT_EQ(text_of(done, "source"), "group_delay_complete");
  EXPECT_EQ(text_of(done, "proxy"), "");
  EXPECT_EQ(text_of(done, "provider"), "");
  EXPECT_EQ(text_of(done, "alive"), "false");
  EXPECT_EQ(text_of(done, "error"), "one or more proxies failed");
  EXPECT_EQ(config::json::to_compact(*done.find("results")), r.body);
  // The completion event's keys, in order.
  const std::string payload = config::json::to_compact(done);
  EXPECT_EQ(payload.find(R"("source":"group_delay_complete","group":"g","provider":"","proxy":"","url":)"),
            payload.find(R"("source")"))
      << payload;
}

TEST_F(ApiDelay, PostAnswersAtOnceAndTheEventFollowsOnTheLatencyStream) {
  QUARN_REQUIRE_PYTHON_MODULE("websockets");
  Origin origin("head");
  start();
  const std::string u = origin.url("/generate_204");
  const std::string cached = harness_.hub()->record("health_check", "g", "ok", u, 5, "");
  WsClient client(harness_, Transport::Tcp, "/latency", {}, 2);
  ASSERT_TRUE(client.wait_line([](const std::string& l) { return l.find('\t') != std::string::npos; }));
  const Reply r = call("/proxies/ok/delay?url=" + u + "&timeout=2000&force=true", "-X POST");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_header("content-type"));
  ASSERT_TRUE(client.wait_done());
  const auto texts = client.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[" + cached + "]");
  EXPECT_NE(texts[1].find(R"("source":"proxy_delay","group":"","provider":"","proxy":"ok")"), std::string::npos)
      << texts[1];

  // A group test started by POST publishes its completion by itself.
  const Reply g = call("/group/g/delay?url=" + u + "&timeout=400", "-X POST");
  EXPECT_EQ(g.status, 202);
  EXPECT_EQ(g.body, "");
  EXPECT_TRUE(test_support::wait_until(
      [&] { return harness_.hub()->snapshot().find("group_delay_complete") != std::string::npos; }, 10s));
  // The error replies of POST are those of GET.
  EXPECT_EQ(call("/proxies/nope/delay?url=" + u + "&timeout=400", "-X POST").status, 404);
  EXPECT_EQ(call("/group/g/delay?url=" + u, "-X POST").status, 400);
}

TEST_F(ApiDelay, GroupTestRunsAtMostSixteenAtOnce) {
  Origin peak("peak");
  std::string proxies;
  std::string members;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "m" + std::to_string(i);
    proxies += "  - {name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(socks_port_) + "}\n";
    members += (i ? ", " : "") + name;
  }
  start(proxies, "  - {name: big, type: select, proxies: [" + members + "]}\n");
  const Reply r = call("/group/big/delay?url=" + peak.url("/") + "&timeout=8000");
  ASSERT_EQ(r.status, 200) << r.body;
  auto map = config::json::parse(r.body);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->entries().size(), 20u);
  for (const auto& e : map->entries()) EXPECT_GE(e.value.as_u64().value_or(0), 1u) << e.key.text();
  const int seen = std::atoi(parse_curl_output(test_support::run_command("curl -s -i " + peak.url("/peak")).out)
                                 .body.c_str());
  EXPECT_GE(seen, 2);
  EXPECT_LE(seen, 16);
}

// A client that leaves before the answer of a delay test or a bench leaves
// nothing running for it: the origin, reached through microsocks, counts
// the connections of the probes and bench connections, and they end at once
// rather than after the test's 30 s or the bench's 60 s; no event is
// recorded for the tests.
TEST_F(ApiDelay, LeavingClientLeavesNoProbeOrBenchConnection) {
  Origin origin("hold");
  start("  - {name: ok2, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks_port_) + "}\n",
        "  - {name: pair, type: select, proxies: [ok, ok2]}\n");
  const std::string u = origin.url("/held");
  auto live = [&] {
    return std::atoi(parse_curl_output(test_support::run_command("curl -s -i " + origin.url("/live")).out).body.c_str());
  };
  auto head = [](const std::string& method, const std::string& target, const std::string& body) {
    std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) h += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return h + "\r\n" + body;
  };
  struct Case {
    std::string what;
    std::string request;
    int connections;
  };
  const std::string bench_body = R"({"proxy":"ok","url":")" + u + R"(","seconds":60,"connections":4})";
  const std::vector<Case> cases = {
      {"proxy delay", head("GET", "/proxies/ok/delay?url=" + u + "&timeout=30000&force=true", ""), 1},
      {"group delay", head("GET", "/group/pair/delay?url=" + u + "&timeout=30000&force=true", ""), 2},
      {"bench", head("POST", "/bench/download", bench_body), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string events_before = harness_.hub()->snapshot();
    const int client = test_support::connect_loopback(harness_.port());
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    EXPECT_TRUE(test_support::wait_until([&] { return live() == c.connections; }, std::chrono::seconds(10)))
        << live();
    ::close(client);
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_support::wait_until([&] { return live() == 0; }, std::chrono::seconds(15))) << live();
    // Ended by the client's leaving, long before the probes' own 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(15));
    EXPECT_TRUE(test_support::wait_until([] { return probes_running() == 0; }, std::chrono::seconds(15)));
    EXPECT_EQ(harness_.hub()->snapshot(), events_before);
  }
  // A later test of the same proxy is not joined to the stopped one: it
  // starts its own probe and answers.
  Origin answering("head");
  const Reply r = call("/proxies/ok/delay?url=" + answering.url("/generate_204") + "&timeout=5000");
  EXPECT_EQ(r.status, 200) << r.body;
}

// ---- Download bench ------------------------------------------------------------------------

TEST_F(ApiDelay, BenchBodiesAndCounts) {
  Origin short_reply("close1000");
  Origin endless("forever");
  start();
  EXPECT_EQ(bench(R"({"proxy":"nope","url":"http://127.0.0.1:1/"})").body, R"({"message":"resource not found"})");
  EXPECT_EQ(bench(R"({"proxy":"ok"})").status, 422);
  EXPECT_EQ(bench(R"({"url":"http://127.0.0.1:1/"})").status, 422);
  EXPECT_EQ(bench(R"({"proxy":"ok","url":7})").status, 422);
  EXPECT_EQ(call("/bench/download", "-X POST --data-binary '{}'").status, 415);
  const Reply ftp = bench(R"({"proxy":"ok","url":"ftp://127.0.0.1/x"})");
  EXPECT_EQ(ftp.status, 502);
  EXPECT_EQ(ftp.body, R"({"message":"invalid url: ftp://127.0.0.1/x"})");

  // 100 connections become 16; each gets its 1,000 bytes and the bench ends
  // when they close, long before its 5 seconds.
  const Reply many = bench(R"({"proxy":"ok","url":")" + short_reply.url("/f") + R"(","seconds":5,"connections":100})");
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(many.body.rfind(R"({"bytes":16000,"elapsed_ms":)", 0), 0u) << many.body;
  auto doc = config::json::parse(many.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("connections")->as_u64(), std::optional<std::uint64_t>(16));
  ASSERT_EQ(doc->find("per_connection_bytes")->items().size(), 16u);
  for (const auto& n : doc->find("per_connection_bytes")->items()) EXPECT_EQ(n.as_u64(), std::optional<std::uint64_t>(1000));
  EXPECT_LT(doc->find("elapsed_ms")->as_u64().value_or(99999), 5000u);
  const std::string keys = many.body.substr(many.body.find(R"(,"mbps":)"));
  EXPECT_NE(keys.find(R"(,"connections":16,"per_connection_bytes":[1000,)"), std::string::npos) << many.body;

  // seconds 0 is one second, connections 0 one connection.
  const Reply second = bench(R"({"proxy":"ok","url":")" + endless.url("/") + R"(","seconds":0,"connections":0})");
  ASSERT_EQ(second.status, 200) << second.body;
  doc = config::json::parse(second.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("connections")->as_u64(), std::optional<std::uint64_t>(1));
  EXPECT_GE(doc->find("elapsed_ms")->as_u64().value_or(0), 1000u);
  EXPECT_LT(doc->find("elapsed_ms")->as_u64().value_or(99999), 4000u);
  EXPECT_GT(doc->find("bytes")->as_u64().value_or(0), 65536u);
  EXPECT_GT(doc->find("mbps")->as_f64().value_or(0), 0.0);

  // A server that never answers: the request is written, nothing comes back.
  const Reply silent = bench(R"({"proxy":"ok","url":")" + stall_.url("/") + R"(","seconds":1,"connections":null})");
  ASSERT_EQ(silent.status, 200) << silent.body;
  EXPECT_EQ(silent.body.rfind(R"({"bytes":0,)", 0), 0u) << silent.body;
  EXPECT_NE(silent.body.find(R"("connections":1,"per_connection_bytes":[0]})"), std::string::npos) << silent.body;
}

TEST_F(ApiDelay, BenchOverTlsToNginx) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");
  const auto& pki = transport::testing::TestPki::get();
  transport::testing::TempDir dir;
  const std::string cert = dir.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
  const std::string key = dir.write("key.pem", pki.leaf.key_pem);
  std::filesystem::create_directories(dir.path() / "www");
  dir.write("www/blob", std::string(300'000, 'b'));
  const std::uint16_t port = test_support::free_port();
  auto nginx = test_support::start_nginx(
      dir.path().string(), "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                               cert + ";\n    ssl_certificate_key " + key + ";\n    root " + dir.path().string() +
                               "/www;\n  }\n");
  test_support::wait_for_tcp(*nginx, port, "nginx");
  start();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/blob";
  // Without the test CA the handshake fails the certificate check.
  const Reply untrusted = bench(R"({"proxy":"ok","url":")" + url + R"(","seconds":2})");
  EXPECT_EQ(untrusted.status, 502);
  EXPECT_EQ(untrusted.body.rfind(R"({"message":"tls: )", 0), 0u) << untrusted.body;
  set_health_check_extra_roots({pki.root.der});
  const Reply r = bench(R"({"proxy":"ok","url":")" + url + R"(","seconds":5,"connections":2})");
  set_health_check_extra_roots({});
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = config::json::parse(r.body);
  ASSERT_TRUE(doc);
  for (const auto& n : doc->find("per_connection_bytes")->items()) {
    EXPECT_GT(n.as_u64().value_or(0), 300'000u);
    EXPECT_LT(n.as_u64().value_or(0), 301'000u);
  }
}

// A TLS server that never answers the ClientHello fails the bench within
// the set-up limit instead of holding it.
TEST_F(ApiDelay, BenchStalledTlsServerFailsWithinTheLimit) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  const Reply r = bench(R"({"proxy":"ok","url":"https://127.0.0.1:)" + std::to_string(stall_.port()) +
                        R"(/","seconds":1})");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"message":"tls: timed out after 10 s"})");
  EXPECT_GE(took, kBenchSetupLimit - std::chrono::milliseconds(200));
  EXPECT_LT(took, kBenchSetupLimit + std::chrono::seconds(4));
}

// Two connections of which one cannot be dialed: the proxy refuses the
// second CONNECT. The reply is the dial failure, and it waits for the
// connection that was dialed to end (its origin closes after 1.5 s).
TEST_F(ApiDelay, BenchWithOneUndialableConnectionFailsAfterTheOtherEnds) {
  Origin once("socks-once");
  start("  - {name: once, type: socks5, server: 127.0.0.1, port: " + std::to_string(once.port()) + "}\n");
  const auto t0 = std::chrono::steady_clock::now();
  const Reply r = bench(R"({"proxy":"once","url":"http://127.0.0.1:1/","seconds":10,"connections":2})");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind(R"({"message":"dial: )", 0), 0u) << r.body;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// A proxy whose handshake never completes fails the dial within the limit.
TEST_F(ApiDelay, BenchStalledDialFailsWithinTheLimit) {
  start();
  const Reply r = bench(R"({"proxy":"dead","url":"http://127.0.0.1:1/","seconds":1})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"message":"dial: timed out after 10 s"})");
}

}  // namespace
}  // namespace quarn::api::testing
