// The subscription endpoints end to end with curl against
// `python3 -m http.server` serving subscription documents (changed or
// stopped mid-test) and a Python server that redirects elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/json_codec.h"
#include "config/raw_config.h"
#include "tests/api/api_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/file_server.h"
#include "tests/support/peer_process.h"
#include "tests/support/files.h"

namespace quarn::api::testing {
namespace {

using test_support::FileServer;
using test_support::PeerProcess;

std::string read_file(const std::filesystem::path& p) {
  return quarn::test_support::slurp_file(p);
}

std::string json_body(std::string_view body) {
  return "-H 'Content-Type: application/json' --data-binary " + shell_quote(body);
}

// Answers every GET with a redirect to the URL given on its command line.
constexpr std::string_view kRedirector = R"(import sys
from http.server import HTTPServer, BaseHTTPRequestHandler
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", sys.argv[2])
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

constexpr std::string_view kFull = R"(proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: s2, type: socks5, server: 127.0.0.1, port: 1082}
proxy-groups:
  - {name: pick, type: select, proxies: [s1, s2]}
rules:
  - DOMAIN,a.test,pick
  - DOMAIN,b.test,s2
  - MATCH,DIRECT
)";
constexpr std::string_view kProxiesOnly = "proxies:\n  - {name: only, type: socks5, server: 127.0.0.1, port: 1083}\n";

class ApiSubscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  }
  void TearDown() override { harness_.stop(); }

  Reply call(const std::string& path, const std::string& args = "") const {
    return harness_.curl(Transport::Tcp, path, args);
  }
  Reply add(const std::string& name, const std::string& url, const std::string& extra = "") const {
    return call("/api/subscriptions",
                "-X POST " + json_body(R"({"name":")" + name + R"(","url":")" + url + "\"" + extra + "}"));
  }
  config::RawConfig saved() const {
    auto doc = config::RawConfig::deserialize_text(read_file(harness_.config_path()));
    EXPECT_TRUE(doc);
    return doc ? std::move(*doc) : config::RawConfig{};
  }

  ApiServerHarness harness_;
};

TEST_F(ApiSubscriptions, AddDuplicateDeleteRefresh) {
  FileServer files;
  files.put("full.yaml", std::string(kFull));
  files.put("only.yaml", std::string(kProxiesOnly));
  files.start();
  harness_.start("rules:\n  - MATCH,DIRECT\n", "");
  EXPECT_EQ(call("/api/subscriptions").body, "[]");

  const Reply added = add("main", files.url("full.yaml"), R"(,"interval":3600)");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"group_count":1,"message":"subscription added","proxy_count":2,"rule_count":3})");
  auto listed = config::json::parse(call("/api/subscriptions").body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items().size(), 1u);
  const yaml::Node& main = listed->items()[0];
  EXPECT_EQ(main.find("interval")->as_u64(), std::optional<std::uint64_t>(3600));
  const auto stamped = main.find("last_updated")->as_u64();
  ASSERT_TRUE(stamped);
  EXPECT_EQ(config::json::to_compact(main), R"({"name":"main","url":")" + files.url("full.yaml") +
                                               R"(","interval":3600,"last_updated":)" + std::to_string(*stamped) +
                                               R"(,"proxy_count":2,"group_count":1,"rule_count":3})");
  // The running engine has the subscription's proxies and rules.
  EXPECT_EQ(call("/proxies/pick").status, 200);
  EXPECT_NE(call("/rules").body.find(R"("payload":"b.test","proxy":"s2")"), std::string::npos);
  // The saved file holds the change.
  const config::RawConfig file = saved();
  ASSERT_TRUE(file.subscriptions);
  EXPECT_EQ(file.subscriptions->at(0).name, "main");
  EXPECT_EQ(file.subscriptions->at(0).last_updated, std::optional<std::int64_t>(static_cast<std::int64_t>(*stamped)));
  EXPECT_EQ(file.proxies->size(), 2u);
  EXPECT_EQ(file.rules->size(), 3u);

  // A duplicate name downloads first, then is refused.
  const int before = files.gets_of("full.yaml");
  const Reply dup = add("main", files.url("full.yaml"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "subscription name already exists");
  EXPECT_EQ(files.gets_of("full.yaml"), before + 1);

  // A missing document: the status, its reason and the body's start.
  const Reply missing = add("gone", files.url("nothing.yaml"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body.rfind("fetch failed: HTTP 404 Not Found: ", 0), 0u) << missing.body;
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");

  // A document with only proxies empties the groups and rules.
  const Reply second = add("second", files.url("only.yaml"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"({"group_count":0,"message":"subscription added","proxy_count":1,"rule_count":0})");
  auto both = config::json::parse(call("/api/subscriptions").body);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->items().size(), 2u);
  for (const auto& s : both->items()) {
    EXPECT_EQ(s.find("proxy_count")->as_u64(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(s.find("group_count")->as_u64(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(s.find("rule_count")->as_u64(), std::optional<std::uint64_t>(0));
  }
  EXPECT_EQ(both->items()[1].find("interval")->is_null(), true);

  // Deleting one of two empties the lists; the other stays listed.
  EXPECT_EQ(call("/api/subscriptions/second", "-X DELETE").status, 204);
  const config::RawConfig after_delete = harness_.shared()->raw_copy();
  ASSERT_EQ(after_delete.subscriptions->size(), 1u);
  EXPECT_TRUE(after_delete.proxies && after_delete.proxies->empty());
  EXPECT_TRUE(after_delete.proxy_groups && after_delete.proxy_groups->empty());
  EXPECT_TRUE(after_delete.rules && after_delete.rules->empty());
  EXPECT_EQ(saved().subscriptions->size(), 1u);
  const Reply not_found = call("/api/subscriptions/second", "-X DELETE");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "subscription not found");
  EXPECT_EQ(call("/api/subscriptions/nope/refresh", "-X POST").body, "subscription not found");

  // Refresh with the server down: 400, nothing changes.
  files.stop();
  const Reply down = call("/api/subscriptions/main/refresh", "-X POST");
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body.rfind("fetch failed: ", 0), 0u) << down.body;
  EXPECT_EQ(harness_.shared()->raw_copy().subscriptions->at(0).last_updated,
            std::optional<std::int64_t>(static_cast<std::int64_t>(*stamped)));
  EXPECT_TRUE(harness_.shared()->raw_copy().proxies->empty());

  // Back up: the lists return.
  files.start();
  const Reply refreshed = call("/api/subscriptions/main/refresh", "-X POST");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body, R"({"group_count":1,"message":"subscription refreshed","proxy_count":2,"rule_count":3})");
  EXPECT_EQ(saved().proxies->size(), 2u);
}

TEST_F(ApiSubscriptions, RefusedSources) {
  FileServer files;
  files.start();
  harness_.start("rules:\n  - MATCH,DIRECT\n", "");
  // Only http and https.
  const Reply file = add("f", "file:///etc/hostname");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body.rfind("fetch failed: unsupported URL scheme 'file'", 0), 0u) << file.body;

  // A redirect to another service: its answer's status only, never its body.
  const std::uint16_t port = test_support::free_port();
  const auto script = std::filesystem::temp_directory_path() / ("quarn-redirect-" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << kRedirector;
  PeerProcess redirector("/usr/bin/python3", {"python3", script.string(), std::to_string(port),
                                              files.url("internal-secret")});
  test_support::wait_for_tcp(redirector, port, "redirector");
  const Reply elsewhere = add("r", "http://127.0.0.1:" + std::to_string(port) + "/sub.yaml");
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.body, "fetch failed: HTTP 404 Not Found");
  // The same service answering directly is quoted.
  const Reply direct = add("d", files.url("internal-secret"));
  EXPECT_NE(direct.body.find("HTTP 404 Not Found: "), std::string::npos) << direct.body;
  EXPECT_FALSE(harness_.shared()->raw_copy().subscriptions.has_value());
  std::filesystem::remove(script);
}

TEST_F(ApiSubscriptions, FailedSaveIsLogged) {
  FileServer files;
  files.put("full.yaml", std::string(kFull));
  files.start();
  harness_.start("rules:\n  - MATCH,DIRECT\n", "");
  // /proc/self takes no new files, whoever asks.
  harness_.shared()->config_path = "/proc/self/quarn-config.yaml";
  test_support::LogCapture logs;
  const Reply r = add("main", files.url("full.yaml") + "?token=secret-token");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto errors = logs.starting_with("Failed to save the configuration to /proc/self/quarn-config.yaml");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(call("/api/subscriptions").body.find(R"("name":"main")") != std::string::npos, true);
  // The token never reaches the log.
  EXPECT_TRUE(logs.starting_with("Subscription 'main' added from").size() == 1);
  for (const auto& e : logs.starting_with("")) EXPECT_EQ(e.message.find("secret-token"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace quarn::api::testing
