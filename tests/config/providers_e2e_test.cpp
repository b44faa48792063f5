// End-to-end tests of the download client and the providers against real
// peers on loopback: nginx serving provider files over http and https (a
// test CA), with chunked bodies and redirects, and microsocks as a SOCKS5
// outbound. Provider files are rewritten between fetches to see the
// engine's rules and proxies change.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/wrapped_proxy.h"
#include "config/fetcher.h"
#include "config/proxy_provider.h"
#include "config/rule_provider.h"
#include "config/rule_refresh.h"
#include "config/rules_section.h"
#include "config/subscription.h"
#include "proxy/direct.h"
#include "proxy/socks5.h"
#include "rules/rule_sets.h"
#include "tests/support/peer_process.h"
#include "tests/support/nginx.h"
#include "tests/support/run_task.h"
#include "tests/support/stub_proxy.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"
#include "tests/support/files.h"

namespace quarn::config {
namespace {

using namespace std::chrono_literals;
using test_support::PeerProcess;
using transport::testing::TempDir;
using transport::testing::TestPki;

// nginx with a plain and a TLS port over one document root.
class ProviderServer {
 public:
  ProviderServer() {
    port_ = test_support::free_port();
    tls_port_ = test_support::free_port();
    const std::string p = dir_.path().string();
    std::filesystem::create_directories(dir_.path() / "www");
    const auto& pki = TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    const std::string port = std::to_string(port_);
    const std::string tls_port = std::to_string(tls_port_);
    const std::string locations =
        "    root " + p + "/www;\n"
        "    location /chunked/ { alias " + p + "/www/; sub_filter_types *; sub_filter 'never-present' 'x'; }\n"
        "    location = /redirect { return 301 /rules.yaml; }\n"
        "    location = /redirect-loop { return 302 /redirect-loop; }\n"
        "    location = /to-http { return 302 http://127.0.0.1:" + port + "/rules.yaml; }\n";
    const std::string http_body =
        "  default_type text/plain;\n"
        "  server {\n    listen 127.0.0.1:" + port + ";\n    listen [::1]:" + port + ";\n" + locations + "  }\n"
        "  server {\n    listen 127.0.0.1:" + tls_port + " ssl;\n    listen [::1]:" + tls_port + " ssl;\n"
        "    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key + ";\n" + locations + "  }\n";
    process_ = test_support::start_nginx(p, http_body);
    test_support::wait_for_tcp(*process_, port_, "nginx");
    test_support::wait_for_tcp(*process_, tls_port_, "nginx");
  }

  void put(const std::string& name, const std::string& content) const { dir_.write("www/" + name, content); }
  void remove(const std::string& name) const { std::filesystem::remove(dir_.path() / "www" / name); }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  std::string https(const std::string& path) const { return "https://localhost:" + std::to_string(tls_port_) + path; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

class MicrosocksServer {
 public:
  MicrosocksServer() {
    port_ = test_support::free_port();
    process_ = std::make_unique<PeerProcess>(
        "/usr/bin/microsocks", std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)});
    test_support::wait_for_tcp(*process_, port_, "microsocks");
  }
  std::shared_ptr<ProxyAdapter> adapter() const {
    Socks5Adapter::Options o;
    o.name = "socks-test";
    o.server = "127.0.0.1";
    o.port = port_;
    return std::make_shared<Socks5Adapter>(std::move(o));
  }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// A proxy that only carries a name (what the proxy parser would build).
class NamedProxy final : public test_support::StubProxy {
 public:
  explicit NamedProxy(std::string name) : StubProxy(std::move(name), AdapterType::Direct) {}
};

// A proxy that dials DIRECT and, like a proxy with a pooled session (a
// multiplexer, an HTTP/2 connection), leaves work on the loop of its first
// dial: a session reader that lasts until the proxy is dropped.
class SessionKeepingProxy final : public test_support::StubProxy {
 public:
  SessionKeepingProxy() : StubProxy("session-keeping", AdapterType::Direct) {}
  ~SessionKeepingProxy() override {
    if (session_) boost::asio::post(session_->get_executor(), [t = session_] { t->cancel(); });
  }

  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!session_) {
        session_ = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::hours(1));
        session_->async_wait([t = session_](boost::system::error_code) {});
      }
    }
    co_return co_await direct_.dial_tcp(metadata, ctx);
  }

  // True when the loop the session lives on still runs work.
  bool session_loop_runs() {
    std::shared_ptr<boost::asio::steady_timer> session;
    {
      std::lock_guard<std::mutex> g(mutex_);
      session = session_;
    }
    if (!session) return false;
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    boost::asio::post(session->get_executor(), [ran] { ran->set_value(); });
    return done.wait_for(30s) == std::future_status::ready;
  }

 private:
  DirectAdapter direct_;
  std::mutex mutex_;
  std::shared_ptr<boost::asio::steady_timer> session_;
};

// The raw response of a plain GET (blocking socket), to check the framing
// the server chose.
std::string raw_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string read_file(const std::filesystem::path& p) {
  return quarn::test_support::slurp_file(p);
}

class ProvidersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool added = false;
    if (!added) {
      ASSERT_TRUE(transport::add_test_root(TestPki::get().root.der));
      added = true;
    }
  }
  ProviderServer server_;
  TempDir home_;
  std::shared_ptr<ProxyAdapter> direct_ = std::make_shared<DirectAdapter>();

  Result<std::vector<std::uint8_t>, FetchError> fetch(const std::string& url, FetchOptions opt = {},
                                                      std::shared_ptr<ProxyAdapter> via = nullptr) {
    auto task = fetch_url(url, via ? via : direct_, std::move(opt));
    return test_support::run(std::move(task));
  }
};

const std::string kRulesV1 = "payload:\n  - a.example\n";
const std::string kRulesV2 = "payload:\n  - b.example\n  - c.example\n";

TEST_F(ProvidersE2E, FetchesPlainTlsChunkedAndRedirected) {
  std::string big = "payload:\n";
  for (int i = 0; i < 5000; ++i) big += "  - host" + std::to_string(i) + ".example\n";
  server_.put("rules.yaml", big);
  const std::string chunked = raw_get(server_.port(), "/chunked/rules.yaml");
  ASSERT_NE(chunked.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.substr(0, 200);
  ASSERT_NE(raw_get(server_.port(), "/rules.yaml").find("Content-Length: "), std::string::npos);
  for (const auto& url : {server_.http("/rules.yaml"), server_.https("/rules.yaml"), server_.http("/chunked/rules.yaml"),
                          server_.https("/chunked/rules.yaml"), server_.http("/redirect"), server_.https("/redirect")}) {
    auto r = fetch(url);
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    EXPECT_EQ(text_of(*r), big) << url;
  }
}

TEST_F(ProvidersE2E, FetchesThroughSocks5) {
  MicrosocksServer socks;
  server_.put("rules.yaml", kRulesV1);
  auto via = socks.adapter();
  for (const auto& url : {server_.http("/chunked/rules.yaml"), server_.https("/rules.yaml")}) {
    auto task = fetch_via_proxy_with_tuning(DownloadTuning{}, url, via);
    auto r = test_support::run(std::move(task));
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(text_of(*r), kRulesV1);
  }
}

// A blocking download through a proxy that opens a lasting session returns,
// and the session's loop keeps running after it for the proxy's later use.
TEST_F(ProvidersE2E, BlockingFetchThroughAProxyWithALastingSession) {
  server_.put("rules.yaml", kRulesV1);
  auto proxy = std::make_shared<SessionKeepingProxy>();
  auto fetched = std::make_shared<std::promise<Result<std::vector<std::uint8_t>, std::string>>>();
  auto result = fetched->get_future();
  std::thread fetcher([fetched, proxy, url = server_.http("/rules.yaml")] {
    fetched->set_value(fetch_http_blocking(url, proxy, DownloadTuning{}));
  });
  if (result.wait_for(60s) != std::future_status::ready) {
    fetcher.detach();
    FAIL() << "the download never returned";
  }
  fetcher.join();
  auto r = result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text_of(*r), kRulesV1);
  EXPECT_TRUE(proxy->session_loop_runs());
}

TEST_F(ProvidersE2E, FetchFailures) {
  server_.put("rules.yaml", kRulesV1);
  struct Case {
    std::string url;
    FetchOptions opt;
    std::string error;
  };
  FetchOptions no_redirects;
  no_redirects.max_redirects = 0;
  FetchOptions tiny;
  tiny.max_body_bytes = 64;
  FetchOptions detailed;
  detailed.status_error_with_body = true;
  const std::vector<Case> cases = {
      {server_.http("/redirect-loop"), {}, "too many redirects (> 5) starting from " + server_.http("/redirect-loop")},
      {server_.http("/redirect"), no_redirects, "too many redirects (> 0) starting from " + server_.http("/redirect")},
      {server_.https("/to-http"), {}, "refusing redirect from https to http: "},
      {server_.http("/missing.yaml"), {}, "HTTP 404"},
      {server_.http("/missing.yaml"), detailed, "HTTP 404 Not Found: <html>"},
      {server_.http("/rules.yaml"), tiny, "response exceeds max body size (64 bytes)"},
      {server_.http("/rules.yaml?token=secret"), tiny, "response exceeds max body size (64 bytes)"},
      {"ftp://127.0.0.1/x", {}, "unsupported URL scheme 'ftp': ftp://127.0.0.1/x"},
      {"not a url", {}, "invalid URL 'not a url': "},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.url, c.opt);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.url << ": " << r.error().message;
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  }
}

TEST_F(ProvidersE2E, RuleProviderRefreshChangesRules) {
  server_.put("rules.yaml", kRulesV1);
  MicrosocksServer socks;
  ProxyPtr download_proxy = std::make_shared<WrappedProxy>(socks.adapter());
  RawConfig raw;
  RawRuleProvider entry;
  entry.type = "http";
  entry.behavior = "domain";
  entry.url = server_.http("/rules.yaml");
  entry.interval = 3600;
  raw.rule_providers = std::unordered_map<std::string, RawRuleProvider>{{"r", entry}};
  raw.rules = std::vector<std::string>{"RULE-SET,r,REJECT", "MATCH,DIRECT"};

  auto shared_raw = std::make_shared<const RawConfig>(raw.clone());
  auto load = load_rule_providers_and_rules_async(shared_raw, home_.path(), ParserContext{}, download_proxy,
                                                  DownloadTuning{});
  auto loaded = test_support::run(std::move(load));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->rules.size(), 2u);
  ASSERT_TRUE(loaded->providers.contains("r"));
  auto provider = loaded->providers.at("r");
  const auto cache = home_.path() / "rule-providers" / "r.yaml";
  EXPECT_EQ(read_file(cache), kRulesV1);
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto domains = [&] { return dynamic_cast<const DomainRuleSet*>(provider->rule_set().get()); };
  EXPECT_TRUE(domains()->matches_host("a.example"));

  // Version 2: the rules handed to the dispatcher and the provider change.
  server_.put("rules.yaml", kRulesV2);
  auto prepare = prepare_rule_provider_refresh(raw.clone(), loaded->providers, "r", nullptr);
  auto prepared = test_support::run(std::move(prepare));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_TRUE(*prepared);
  EXPECT_EQ(provider->rule_set()->len(), 1u);  // nothing changes before the commit
  RuleList live;
  const std::function<void(RuleList)> update = [&live](RuleList rules) { live = std::move(rules); };
  commit_rule_provider_refresh(std::move(**prepared), update);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(provider->rule_set()->len(), 2u);
  EXPECT_TRUE(domains()->matches_host("b.example"));
  EXPECT_FALSE(domains()->matches_host("a.example"));
  Metadata md;
  md.host = "c.example";
  EXPECT_TRUE(live[0]->match_metadata(md, nullptr));
  EXPECT_EQ(read_file(cache), kRulesV2);

  // A broken version: the refresh fails and nothing changes, the cache included.
  server_.put("rules.yaml", "<html>maintenance</html>\n");
  auto broken = test_support::run(prepare_rule_provider_refresh(raw.clone(), loaded->providers, "r", nullptr));
  ASSERT_FALSE(broken);
  EXPECT_EQ(provider->rule_set()->len(), 2u);
  EXPECT_EQ(read_file(cache), kRulesV2);

  // A new start with the interval off downloads, fails to decode, and keeps
  // the good cache.
  raw.rule_providers->at("r").interval = 0;
  auto again = load_providers_with_tuning(*raw.rule_providers, home_.path(), ParserContext{}, nullptr,
                                          DownloadTuning{});
  ASSERT_TRUE(again.contains("r"));
  EXPECT_EQ(again.at("r")->rule_set()->len(), 2u);
  EXPECT_EQ(read_file(cache), kRulesV2);

  // Server gone entirely (404): the cache still serves.
  server_.remove("rules.yaml");
  auto gone = load_providers_with_tuning(*raw.rule_providers, home_.path(), ParserContext{}, nullptr,
                                         DownloadTuning{});
  ASSERT_TRUE(gone.contains("r"));
  EXPECT_EQ(gone.at("r")->rule_set()->len(), 2u);
}

TEST_F(ProvidersE2E, TextProviderRefreshesLikeOthers) {
  server_.put("list.txt", "a.example\n");
  RawConfig raw;
  RawRuleProvider entry;
  entry.type = "http";
  entry.behavior = "domain";
  entry.format = "text";
  entry.url = server_.https("/chunked/list.txt");
  raw.rule_providers = std::unordered_map<std::string, RawRuleProvider>{{"t", entry}};
  raw.rules = std::vector<std::string>{"RULE-SET,t,DIRECT"};
  auto providers = load_providers_with_tuning(*raw.rule_providers, home_.path(), ParserContext{}, nullptr,
                                              DownloadTuning{});
  ASSERT_TRUE(providers.contains("t"));
  EXPECT_EQ(providers.at("t")->rule_set()->len(), 1u);
  server_.put("list.txt", "# two now\nb.example\nc.example\n");
  auto prepared = test_support::run(prepare_rule_provider_refresh(raw.clone(), providers, "t", nullptr));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_TRUE(*prepared);
  commit_rule_provider_refresh(std::move(**prepared), nullptr);
  EXPECT_EQ(providers.at("t")->rule_set()->len(), 2u);
}

TEST_F(ProvidersE2E, ProxyProviderRefreshChangesProxies) {
  server_.put("proxies.yaml", "proxies:\n  - {name: JP-1, type: ss}\n  - {name: US-1, type: vless}\n");
  RawProxyProvider raw;
  raw.type = "http";
  raw.url = server_.http("/chunked/proxies.yaml");
  raw.exclude_type = std::vector<std::string>{"VLESS"};
  std::unordered_map<std::string, RawProxyProvider> map{{"hk", raw}};
  ProxyProviderServices services;
  services.parse_proxy = [](const ProxyEntry& e) -> Result<ProxyPtr, std::string> {
    const auto it = e.find("name");
    if (it == e.end()) return unexpected(std::string("missing name"));
    return ProxyPtr(std::make_shared<NamedProxy>(it->second.text()));
  };
  auto load = load_proxy_providers_with_tuning(map, home_.path(), DownloadTuning{}, 5s, services);
  auto providers = test_support::run(std::move(load));
  ASSERT_TRUE(providers.contains("hk"));
  auto provider = providers.at("hk");
  auto group_view = provider->shared_list();  // what a group holds
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : group_view->snapshot()) out.emplace_back(p->name());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"JP-1"}));
  const auto cache = home_.path() / "provider_hk.yaml";
  ASSERT_TRUE(std::filesystem::exists(cache));

  const std::string v2 = "proxies:\n  - {name: JP-1, type: ss}\n  - {name: JP-2, type: trojan}\n  - {name: SG-1}\n";
  server_.put("proxies.yaml", v2);
  test_support::run(provider->refresh_with_tuning(DownloadTuning{}, 5s));
  EXPECT_EQ(names(), (std::vector<std::string>{"JP-1", "JP-2", "SG-1"}));
  EXPECT_EQ(read_file(cache), v2);

  // A broken download and a missing file both keep the good cache.
  server_.put("proxies.yaml", "<html>oops</html>\n");
  test_support::run(provider->refresh_with_tuning(DownloadTuning{}, 5s));
  EXPECT_EQ(names().size(), 3u);
  EXPECT_EQ(read_file(cache), v2);
  server_.remove("proxies.yaml");
  test_support::run(provider->refresh_with_tuning(DownloadTuning{}, 5s));
  EXPECT_EQ(names().size(), 3u);
  EXPECT_EQ(read_file(cache), v2);
}

TEST_F(ProvidersE2E, Subscription) {
  server_.put("sub.yaml", "proxies:\n  - {name: p1, type: ss}\nrules:\n  - MATCH,DIRECT\n");
  auto ok = test_support::run(fetch_subscription(server_.https("/redirect-sub")));
  ASSERT_FALSE(ok);  // no such location
  EXPECT_TRUE(ok.error().starts_with("HTTP 404 Not Found: ")) << ok.error();
  auto sub = test_support::run(fetch_subscription(server_.https("/sub.yaml")));
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->proxies.size(), 1u);
  EXPECT_EQ(sub->rules, (std::vector<std::string>{"MATCH,DIRECT"}));
}

}  // namespace
}  // namespace quarn::config
