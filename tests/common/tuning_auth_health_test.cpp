/*
 * Process-wide settings (the tuning record, the home directory, the default TLS provider) are
 * checked next to plain objects for credentials and proxy health. The tuning record can be
 * replaced at any time, so the tests that change it put the defaults back for whatever runs after
 * them in the same process. The home directory and the TLS provider keep the first value they are
 * given, so the tests for them read the initial state before setting it and cannot undo what they
 * set.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/auth.h"
#include "common/health.h"
#include "common/tls_provider.h"
#include "common/tuning.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTuning, DefaultsThenConfiguredRecord) {
  RuntimeTuning d = runtime_tuning();
  EXPECT_EQ(d, RuntimeTuning{});
  EXPECT_FALSE(d.dial_timeout.has_value());
  EXPECT_EQ(d.half_close_timeout, 30s);
  EXPECT_EQ(d.dns_headstart, 50ms);
  EXPECT_EQ(d.dns_cache_size, 4096u);
  EXPECT_EQ(d.quic_socket_buffer_size, 7340032u);
  EXPECT_EQ(d.lwip_tcp_rcv_wnd_mss, 512u);
  EXPECT_EQ(d.hysteria2_throughput_threshold, 3500000000ULL);
  EXPECT_EQ(d.resource_profile, ResourceProfile::Balanced);

  RuntimeTuning t;
  t.dial_timeout = 1500ms;
  t.dns_cache_size = 16;
  t.linux_direct_splice = LinuxDirectSplice::Download;
  t.splice_poll_budget_bytes = 1048576;
  configure_runtime_tuning(t);
  EXPECT_EQ(runtime_tuning(), t);
  // Reads one member of the current record through a pointer to member; it has to agree with the
  // full copy.
  EXPECT_EQ(runtime_tuning_field(&RuntimeTuning::dns_cache_size), 16u);
  configure_runtime_tuning(RuntimeTuning{});
}

TEST(RuntimeTuning, ReadersSeeWholeRecords) {
  // Both records hold the same number in the two fields, 100 in one and 200 in the other. A copy
  // whose fields differ was therefore put together from two records.
  RuntimeTuning a, b;
  a.dns_cache_size = 100;
  a.dns_proxy_cache_size = 100;
  b.dns_cache_size = 200;
  b.dns_proxy_cache_size = 200;
  std::atomic<bool> stop{false}, mixed{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) configure_runtime_tuning(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    auto t = runtime_tuning();
    // The reader may run before the writer's first store and get the defaults. Those are
    // recognised by their cache size of 4096 and left out, as their two fields need not be equal.
    if (t.dns_cache_size != t.dns_proxy_cache_size && t.dns_cache_size != 4096) mixed = true;
  }
  writer.join();
  EXPECT_FALSE(mixed);
  configure_runtime_tuning(RuntimeTuning{});
}

TEST(HomeDir, FirstPathWins) {
  // Process-wide and set once: this is the only test that sets it.
  EXPECT_FALSE(home_dir().has_value());
  set_home_dir("/tmp/first");
  set_home_dir("/tmp/second");
  EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/first"));
}

// Both loopback addresses are exempt from authentication in every config built here;
// extra_prefixes adds to them. The prefixes are dereferenced unchecked, so they must be valid CIDR
// text.
std::shared_ptr<const AuthConfig> make_auth(std::initializer_list<std::pair<const char*, const char*>> users,
                                            std::initializer_list<const char*> extra_prefixes = {}) {
  auto creds = std::make_shared<Credentials>();
  for (auto [u, p] : users) creds->insert(u, p);
  auto cfg = std::make_shared<AuthConfig>();
  cfg->credentials = creds;
  cfg->skip_auth_prefixes = {*IpNet::parse("127.0.0.1/32"), *IpNet::parse("::1/128")};
  for (const char* p : extra_prefixes) cfg->skip_auth_prefixes.push_back(*IpNet::parse(p));
  return cfg;
}

TEST(Credentials, Verify) {
  Credentials empty;
  // Without entries nobody is accepted, not even an empty name with an empty password. An empty
  // password works below only because nopass was registered with one.
  EXPECT_FALSE(empty.verify("", ""));
  EXPECT_FALSE(empty.verify("a", "b"));

  Credentials c;
  c.insert("alice", "secret");
  c.insert("nopass", "");
  c.insert("bob", "one");
  c.insert("bob", "two");  // later entry replaces the earlier one
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "secret", true}, {"alice", "secreT", false}, {"alice", "secret!", false},
      {"Alice", "secret", false}, {"nopass", "", true},       {"nopass", "x", false},
      {"bob", "two", true},       {"bob", "one", false},      {"carol", "secret", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.verify(k.user, k.pass), k.ok) << k.user << "/" << k.pass;
}

TEST(AuthConfig, ApplicabilityBySourceAddress) {
  auto cfg = make_auth({{"u", "p"}}, {"192.168.1.0/24"});
  // A null result from auth_for_client means that this client need not authenticate.
  auto needs = [&](const char* sock) { return auth_for_client(cfg, *SocketAddr::parse(sock)) != nullptr; };
  EXPECT_FALSE(needs("192.168.1.10:5000"));
  EXPECT_TRUE(needs("192.168.2.10:5000"));
  EXPECT_FALSE(needs("127.0.0.1:1"));
  EXPECT_FALSE(needs("[::1]:1"));
  EXPECT_TRUE(needs("127.0.0.2:1"));
  EXPECT_TRUE(needs("[::ffff:127.0.0.1]:1"));

  auto no_users = make_auth({});
  EXPECT_EQ(auth_for_client(no_users, *SocketAddr::parse("10.0.0.1:1")), nullptr);
  EXPECT_EQ(auth_for_client(nullptr, *SocketAddr::parse("10.0.0.1:1")), nullptr);
}

TEST(ProxyHealth, HistoryBoundAndAliveFlag) {
  ProxyHealth h;
  EXPECT_TRUE(h.alive());
  EXPECT_EQ(h.last_delay(), 0);
  EXPECT_TRUE(h.delay_history().empty());
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  // Eleven records go into a history of ten: the first drops out, leaving delays 2 to 11.
  for (int i = 1; i <= 11; ++i) h.record(std::uint16_t(i), t0 + std::chrono::seconds(i));
  auto hist = h.delay_history();
  ASSERT_EQ(hist.size(), 10u);
  EXPECT_EQ(hist.front().delay, 2);
  EXPECT_EQ(hist.back().delay, 11);
  EXPECT_EQ(hist.back().time, t0 + 11s);
  EXPECT_EQ(h.last_delay(), 11);
  // A delay of 0 records a failed probe and clears the alive flag; the next non-zero delay sets it
  // again.
  h.record(0);
  EXPECT_FALSE(h.alive());
  EXPECT_EQ(h.last_delay(), 0);
  h.record(5);
  EXPECT_TRUE(h.alive());
}

TEST(TlsProvider, FirstInstallationWins) {
  // Reading the default does not count as installing it: the installation below still succeeds.
  EXPECT_EQ(default_tls_provider().groups, "X25519:P-256:P-384");
  TlsProvider custom = builtin_tls_provider();
  custom.groups = "P-384";
  EXPECT_TRUE(install_default_tls_provider(custom));
  EXPECT_FALSE(install_default_tls_provider());
  EXPECT_EQ(default_tls_provider().groups, "P-384");
}

}  // namespace
}  // namespace quarn
