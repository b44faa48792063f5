// Providers wired to the engine: a proxy provider whose entries the proxy
// parser builds into real outbounds (used for a download through
// microsocks), and a rule-provider refresh committed to the dispatcher,
// whose routing changes with the served version.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/wrapped_proxy.h"
#include "config/provider_wiring.h"
#include "config/rules_section.h"
#include "proxy/direct.h"
#include "proxy/reject.h"
#include "tests/support/peer_process.h"
#include "tests/support/nginx.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel.h"

namespace quarn::config {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using transport::testing::TempDir;

// nginx serving one directory over plain HTTP on 127.0.0.1.
class FileServer {
 public:
  FileServer() {
    port_ = test_support::free_port();
    const std::string p = dir_.path().string();
    std::filesystem::create_directories(dir_.path() / "www");
    process_ = test_support::start_nginx(p, "  default_type text/plain;\n  server {\n    listen 127.0.0.1:" +
                                                std::to_string(port_) + ";\n    root " + p + "/www;\n  }\n");
    test_support::wait_for_tcp(*process_, port_, "nginx");
  }
  void put(const std::string& name, const std::string& content) const { dir_.write("www/" + name, content); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

TEST(ProviderWiring, ProxyProviderBuildsRealOutbounds) {
  FileServer server;
  const std::uint16_t socks_port = test_support::free_port();
  PeerProcess socks("/usr/bin/microsocks",
                    std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  test_support::wait_for_tcp(socks, socks_port, "microsocks");
  server.put("payload.txt", "hello through socks\n");
  const std::string socks_entry = "  - {name: S-1, type: socks5, server: 127.0.0.1, port: " +
                                  std::to_string(socks_port) + "}\n";
  server.put("proxies.yaml", "proxies:\n" + socks_entry + "  - {name: X-1, type: no-such-type}\n");

  TempDir home;
  RawProxyProvider raw;
  raw.type = "http";
  raw.url = server.url("/proxies.yaml");
  raw.filter = "-1$";
  std::unordered_map<std::string, RawProxyProvider> map{{"p", raw}};
  auto load = load_proxy_providers_with_tuning(map, home.path(), DownloadTuning{}, 5s, proxy_provider_services());
  auto providers = test_support::run(std::move(load));
  ASSERT_TRUE(providers.contains("p"));
  auto lists = provider_lists(providers);
  auto proxies = lists.at("p")->snapshot();
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]->name(), "S-1");
  EXPECT_EQ(proxies[0]->adapter_type(), AdapterType::Socks5);

  // The built outbound carries a download.
  auto fetched = test_support::run(fetch_via_proxy_with_tuning(DownloadTuning{}, server.url("/payload.txt"), proxies[0]));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), "hello through socks\n");

  // Version 2 adds an entry; the list groups hold changes in place.
  server.put("proxies.yaml", "proxies:\n" + socks_entry +
                                 "  - {name: H-1, type: http, server: 127.0.0.1, port: 3128}\n"
                                 "  - {name: H-2, type: http, server: 127.0.0.1, port: 3128}\n");
  test_support::run(providers.at("p")->refresh_with_tuning(DownloadTuning{}, 5s));
  std::vector<std::string> names;
  for (const auto& p : lists.at("p")->snapshot()) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"S-1", "H-1"}));
}

TEST(ProviderWiring, RuleRefreshReachesTheDispatcher) {
  FileServer server;
  server.put("rules.yaml", "payload:\n  - a.example\n");
  TempDir home;
  RawConfig raw;
  RawRuleProvider entry;
  entry.type = "http";
  entry.behavior = "domain";
  entry.url = server.url("/rules.yaml");
  raw.rule_providers = std::unordered_map<std::string, RawRuleProvider>{{"ads", entry}};
  raw.rules = std::vector<std::string>{"RULE-SET,ads,REJECT", "MATCH,DIRECT"};

  auto loaded = test_support::run(load_rule_providers_and_rules_async(std::make_shared<const RawConfig>(raw.clone()),
                                                                      home.path(), ParserContext{}, nullptr,
                                                                      DownloadTuning{}));
  ASSERT_TRUE(loaded) << loaded.error().to_string();

  auto tunnel = tunnel::Tunnel::create(nullptr, std::make_shared<tunnel::Statistics>());
  tunnel::ProxyMap proxies;
  proxies.emplace("DIRECT", std::make_shared<WrappedProxy>(std::make_shared<DirectAdapter>()));
  proxies.emplace("REJECT", std::make_shared<WrappedProxy>(std::make_shared<RejectAdapter>(false)));
  tunnel.update_proxies(proxies);
  tunnel.update_rules(std::move(loaded->rules));
  auto route = [&](const char* host) {
    Metadata md;
    md.host = host;
    md.destination_port = 443;
    return std::string(tunnel->resolve_proxy_inner(md).proxy->name());
  };
  EXPECT_EQ(route("a.example"), "REJECT");
  EXPECT_EQ(route("b.example"), "DIRECT");

  server.put("rules.yaml", "payload:\n  - b.example\n");
  auto prepared = test_support::run(prepare_rule_provider_refresh(raw.clone(), loaded->providers, "ads", nullptr));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_TRUE(*prepared);
  EXPECT_EQ(route("a.example"), "REJECT");  // nothing live before the commit
  commit_rule_provider_refresh(std::move(**prepared), tunnel);
  EXPECT_EQ(route("a.example"), "DIRECT");
  EXPECT_EQ(route("b.example"), "REJECT");
}

}  // namespace
}  // namespace quarn::config
