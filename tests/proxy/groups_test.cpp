// Group choices over members with set health, the selector store file and
// the prober's URL and expected-status readers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "proxy/groups.h"
#include "proxy/health_check.h"
#include "proxy/selector_store.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"

namespace quarn {
namespace {

class FakeProxy final : public Proxy {
 public:
  explicit FakeProxy(std::string name, bool udp = true) : name_(std::move(name)), udp_(udp) {}
  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  std::string_view addr() const override { return addr_; }
  bool support_udp() const override { return udp_; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::proxy("fake"));
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::proxy("fake"));
  }
  ProxyHealth& health() const override { return health_; }
  bool alive() const override { return health_.alive(); }
  bool alive_for_url(std::string_view) const override { return health_.alive(); }
  std::uint16_t last_delay() const override { return health_.last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view) const override { return health_.last_delay(); }
  std::vector<DelayHistory> delay_history() const override { return health_.delay_history(); }

  std::string addr_;

 private:
  std::string name_;
  bool udp_;
  mutable ProxyHealth health_;
};

std::shared_ptr<FakeProxy> fake(std::string name, std::optional<std::uint16_t> delay = std::nullopt) {
  auto p = std::make_shared<FakeProxy>(std::move(name));
  if (delay) p->health().record(*delay);
  return p;
}

TEST(UrlTest, KeepsItsChoiceWithinTheTolerance) {
  // The automatic choice c measures 100 ms; then d measures 60 ms.
  for (const auto& [tolerance, expected] : {std::pair<std::uint16_t, const char*>{150, "c"}, {30, "d"}}) {
    auto c = fake("c", 100), d = fake("d");
    UrlTestGroup g("g", {c, d}, {}, tolerance);
    EXPECT_EQ(g.pick_for_dial()->name(), "c");
    d->health().record(60);
    EXPECT_EQ(g.pick_for_dial()->name(), expected) << tolerance;
  }
  // Equal delays: the earlier member; the limit saturates at 65535.
  auto a = fake("a", 70), b = fake("b", 70);
  UrlTestGroup equal("g", {a, b}, {}, 150);
  EXPECT_EQ(equal.pick_for_dial()->name(), "a");
  auto slower = fake("slower", 65534), slow = fake("slow");
  UrlTestGroup sat("g", {slow, slower}, {}, 150);
  EXPECT_EQ(sat.pick_for_dial()->name(), "slower");
  slow->health().record(65500);
  EXPECT_EQ(sat.pick_for_dial()->name(), "slower");
}

TEST(UrlTest, FreshGroupDialsItsFirstMemberAndManualChoiceWinsWhileAlive) {
  auto a = fake("a"), b = fake("b");
  UrlTestGroup g("g", {a, b}, {}, 150);
  EXPECT_EQ(g.current(), "a");
  EXPECT_EQ(g.pick_for_dial()->name(), "a");
  EXPECT_EQ(g.automatic_choice(), "a");
  a->health().record(5);
  b->health().record(500);
  EXPECT_TRUE(g.select("b"));
  EXPECT_EQ(g.pick_for_dial()->name(), "b");
  b->health().record(0);
  EXPECT_EQ(g.pick_for_dial()->name(), "a");
  b->health().record(400);
  EXPECT_EQ(g.pick_for_dial()->name(), "b");
  EXPECT_FALSE(g.select("zz"));
}

TEST(Fallback, PreferredMemberIsForgottenWhenDown) {
  auto a = fake("a"), b = fake("b"), c = fake("c");
  FallbackGroup g("g", {a, b, c}, {});
  a->health().record(0);
  EXPECT_EQ(g.current(), "b");
  a->health().record(10);
  EXPECT_EQ(g.current(), "a");
  EXPECT_TRUE(g.select("c"));
  EXPECT_EQ(g.current(), "c");
  c->health().record(0);
  EXPECT_EQ(g.current(), "a");
  c->health().record(10);
  EXPECT_EQ(g.current(), "a");
  for (auto& p : {a, b, c}) p->health().record(0);
  EXPECT_EQ(g.current(), "a");
}

TEST(LoadBalance, RoundRobinAndConsistentHashing) {
  auto a = fake("a"), b = fake("b"), c = fake("c");
  LoadBalanceGroup rr("g", {a, b, c}, LoadBalanceStrategy::RoundRobin);
  Metadata md;
  std::string seq;
  for (int i = 0; i < 4; ++i) seq += rr.select(md)->name();
  EXPECT_EQ(seq, "abca");
  b->health().record(0);
  seq.clear();
  for (int i = 0; i < 4; ++i) seq += rr.select(md)->name();
  EXPECT_EQ(seq.find('b'), std::string::npos);
  LoadBalanceGroup ch("g", {a, b, c}, LoadBalanceStrategy::ConsistentHashing);
  md.source_ip = IpAddr::v4(192, 168, 1, 10);
  const auto first = ch.select(md)->name();
  md.host = "other.example";
  EXPECT_EQ(ch.select(md)->name(), first);
  for (auto& p : {a, c}) p->health().record(0);
  EXPECT_EQ(ch.select(md), nullptr);
  EXPECT_FALSE(ch.alive());
  EXPECT_EQ(ch.current(), std::nullopt);
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(fnv1a32(ConstByteSpan(zero, 4)), 0x4B95F515u);
}

TEST(Relay, HopDescriptionFromAddr) {
  struct Case {
    const char* addr;
    const char* host;
    std::uint16_t port;
  };
  for (const auto& c : {Case{"example.com:+443", "example.com", 443}, Case{"h:99999", "h", 0}, Case{"h:", "h", 0},
                        Case{"nocolon", "nocolon", 0}, Case{"[2001:db8::1]:8443", "2001:db8::1", 8443}}) {
    FakeProxy p("p");
    p.addr_ = c.addr;
    const Metadata md = metadata_for_proxy(p);
    EXPECT_EQ(md.host.view(), c.host) << c.addr;
    EXPECT_EQ(md.destination_port, c.port) << c.addr;
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SelectorStoreFile, FormatPermissionsAndStaleEntries) {
  transport::testing::TempDir dir;
  const auto path = dir.path() / "sub" / "selector-cache.json";
  auto store = SelectorStore::open(path);
  EXPECT_TRUE(store->entries().empty());
  store->set("group", "member \"x\"");
  EXPECT_EQ(read_file(path), "{\n  \"group\": \"member \\\"x\\\"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto before = st.st_ino;
  store->set("group", "member \"x\"");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);  // the same selection does not rewrite the file
  auto reopened = SelectorStore::open(path);
  EXPECT_EQ(reopened->get("group"), "member \"x\"");
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "selector-cache.json");
  }
}

TEST(SelectorStoreFile, MalformedFilesStartEmpty) {
  for (const char* text : {"[]", "{\"a\": 1}", "", "{\"a\": \"b\"} x", "{\"a\": \"\xff\"}"}) {
    EXPECT_FALSE(parse_selector_map(text).has_value()) << text;
  }
  EXPECT_EQ(parse_selector_map(" {\"a\": \"1\", \"a\": \"2\"} ")->at("a"), "2");
  EXPECT_EQ(serialize_selector_map({}), "{}");
}

TEST(SelectorStoreFile, ConcurrentSavesLeaveTheNewestMap) {
  transport::testing::TempDir dir;
  const auto path = dir.path() / "selector-cache.json";
  auto store = SelectorStore::open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) store->set("g" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  auto on_disk = parse_selector_map(read_file(path));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, store->entries());
}

TEST(SelectorGroupStore, StaleEntryRoutesThroughTheFirstMember) {
  transport::testing::TempDir dir;
  const auto path = dir.path() / "selector-cache.json";
  dir.write("selector-cache.json", "{\"g\": \"gone\"}");
  auto store = SelectorStore::open(path);
  auto g = SelectorGroup::with_store(std::make_shared<SelectorGroup>("g", std::vector<ProxyPtr>{fake("a"), fake("b")},
                                                                     std::vector<ProviderProxiesPtr>{}),
                                     store);
  EXPECT_EQ(g->current(), "a");
  EXPECT_FALSE(g->select("zz"));
  EXPECT_EQ(store->get("g"), "gone");
  auto provider = std::make_shared<ProviderProxies>(std::vector<ProxyPtr>{fake("p1")});
  SelectorGroup from_provider("h", {}, {std::make_shared<ProviderProxies>(), provider});
  EXPECT_EQ(from_provider.current(), "p1");
  provider->replace({});
  EXPECT_EQ(from_provider.current(), std::nullopt);
}

// A selection made on a runtime thread is written by the store's background
// writer: bursts from several threads end with the newest map on disk, and
// opening the file again sees the last choice.
TEST(SelectorGroupStore, SelectionsAreWrittenInTheBackground) {
  transport::testing::TempDir dir;
  const auto path = dir.path() / "selector-cache.json";
  auto store = SelectorStore::open(path);
  std::vector<std::shared_ptr<SelectorGroup>> groups;
  for (int t = 0; t < 4; ++t) {
    groups.push_back(SelectorGroup::with_store(
        std::make_shared<SelectorGroup>("g" + std::to_string(t), std::vector<ProxyPtr>{fake("a"), fake("b")},
                                        std::vector<ProviderProxiesPtr>{}),
        store));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(groups[t]->select(i % 2 == 0 ? "a" : "b"));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(groups[0]->select("a"));  // the newest choice of g0
  auto reopened = SelectorStore::open(path);
  EXPECT_EQ(reopened->entries(), store->entries());
  EXPECT_EQ(reopened->get("g0"), "a");
  store->flush();
  auto on_disk = parse_selector_map(read_file(path));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, (SelectorStore::Map{{"g0", "a"}, {"g1", "b"}, {"g2", "b"}, {"g3", "b"}}));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "selector-cache.json");  // no temporary file left behind
  }
}

TEST(Prober, UrlParsing) {
  auto u = ParsedUrl::parse("https://example.com");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/");
  EXPECT_EQ(u->port, 443);
  u = ParsedUrl::parse("http://[::1]:8080/x?y=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, "/x?y=1");
  EXPECT_EQ(ParsedUrl::parse("http://h:+80")->port, 80);
  for (const char* bad : {"HTTP://h/", "ftp://h/", "http://[::1/", "http://h:/", "http://h:65536/", "http:///x"}) {
    EXPECT_FALSE(ParsedUrl::parse(bad)) << bad;
  }
}

TEST(Prober, ExpectedStatus) {
  auto r = parse_expected_status(" 204 , 200-299 ");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(status_passes(*r, 204));
  EXPECT_TRUE(status_passes(*r, 250));
  EXPECT_FALSE(status_passes(*r, 300));
  EXPECT_EQ(parse_expected_status("300-200").error(), "expected: inverted range \"300-200\"");
  EXPECT_EQ(parse_expected_status(",").error(), "expected: empty");
  EXPECT_EQ(parse_expected_status("abc").error(), "expected: bad code \"abc\"");
  EXPECT_EQ(parse_expected_status("-5").error(), "expected: bad range \"-5\"");
  EXPECT_TRUE(status_passes({}, 404));
  EXPECT_FALSE(status_passes({}, 500));
}

TEST(Concurrency, RefusesZeroLimits) {
  EXPECT_EQ(configure_health_check_concurrency(std::make_pair(std::size_t{0}, std::size_t{1})).error(),
            "max concurrent healthcheck groups must be greater than zero");
  ASSERT_TRUE(configure_health_check_concurrency(std::make_pair(std::size_t{2}, std::size_t{3})).has_value());
  auto c = health_check_concurrency();
  EXPECT_EQ(c.probe->capacity(), 6u);
  EXPECT_EQ(c.group->capacity(), 2u);
  ASSERT_TRUE(configure_health_check_concurrency(std::nullopt).has_value());
  EXPECT_EQ(health_check_concurrency().probe->capacity(), 32u);
}


TEST(DialerProxy, HopsAndUdpSupport) {
  auto inner = fake("inner");
  inner->addr_ = "[2001:db8::5]:443";
  auto dialer = fake("dialer");
  DialerProxyAdapter adapter(inner, dialer);
  EXPECT_EQ(adapter.name(), "inner");
  EXPECT_EQ(adapter.addr(), "[2001:db8::5]:443");
  EXPECT_FALSE(adapter.support_udp());  // the inner proxy carries no UDP over a stream
  auto err = test_support::run([&]() -> Task<QuarnError> {
    const Metadata md;
    const DialContext ctx;
    auto c = co_await adapter.dial_tcp(md, ctx);
    co_return c ? QuarnError::other("connected") : c.error();
  }());
  EXPECT_EQ(err.to_string(), "relay chain failed at hop 0: Proxy error: fake");
  auto udp = test_support::run([&]() -> Task<QuarnError> {
    const Metadata md;
    const DialContext ctx;
    auto c = co_await adapter.dial_udp(md, ctx);
    co_return c ? QuarnError::other("connected") : c.error();
  }());
  EXPECT_EQ(udp.kind(), QuarnError::Kind::UdpNotSupported);
}

TEST(RelayGroupUdp, NeedsEveryMemberToSupportUdp) {
  auto a = fake("a");
  auto b = std::make_shared<FakeProxy>("b", false);
  RelayGroup relay("r", {a, b});
  EXPECT_FALSE(relay.support_udp());
  auto udp = test_support::run([&]() -> Task<std::string> {
    const Metadata md;
    const DialContext ctx;
    auto c = co_await relay.dial_udp(md, ctx);
    co_return c ? std::string("connected") : c.error().to_string();
  }());
  EXPECT_EQ(udp, "UDP not supported by this relay chain");
}

}  // namespace
}  // namespace quarn
