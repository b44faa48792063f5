// The DNS listener end to end: dig and kdig ask it over loopback, dnsmasq
// is its upstream.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dns/dns_peers.h"
#include "tests/dns/query_test_util.h"
#include "tests/dns/server_harness.h"

namespace quarn::dns {
namespace {

using test::ask;
using test::kDigPath;
using test::kKdigPath;
using test::ListenerConfig;
using test::ListenerHarness;

// HTTPS data: priority 1, target ".", alpn "h2", ipv4hint 192.0.2.1.
constexpr const char* kHttpsHex = "0001000001000302683200040004c0000201";

std::vector<std::string> upstream_records() {
  return {"--local-ttl=300",
          "--address=/up.test/192.0.2.10",
          "--address=/up.test/2001:db8::10",
          "--address=/real.test/192.0.2.20",
          "--mx-host=mx.test,mail.test,10",
          "--txt-record=txt.test,hello",
          std::string("--dns-rr=svc.test,65,") + kHttpsHex,
          std::string("--dns-rr=svcreal.test,65,") + kHttpsHex};
}

#define REQUIRE_TOOLS()                      \
  QUARN_REQUIRE_PROGRAM(test::kDnsmasqPath); \
  QUARN_REQUIRE_PROGRAM(kDigPath);           \
  QUARN_REQUIRE_PROGRAM(kKdigPath)

std::string upstream_url(const test::DnsmasqPeer& peer) { return "udp://127.0.0.1:" + std::to_string(peer.port()); }

TEST(DnsServerE2e, AnswersFromResolverHostsAndForwarding) {
  REQUIRE_TOOLS();
  test::DnsmasqPeer upstream(upstream_records());
  ListenerConfig config;
  config.nameservers = {upstream_url(upstream)};
  config.hosts.insert("hosts.test", {*IpAddr::parse("192.0.2.55"), *IpAddr::parse("2001:db8::55")});
  config.hosts.insert("v6only.test", {*IpAddr::parse("2001:db8::66")});
  ListenerHarness listener(std::move(config));
  const std::uint16_t port = listener.port();

  for (const char* tool : {kDigPath, kKdigPath}) {
    EXPECT_EQ(ask(tool, port, "up.test", "A"), "192.0.2.10\n") << tool;
    EXPECT_EQ(ask(tool, port, "up.test", "AAAA"), "2001:db8::10\n") << tool;
    EXPECT_EQ(ask(tool, port, "hosts.test", "A"), "192.0.2.55\n") << tool;
    EXPECT_EQ(ask(tool, port, "hosts.test", "AAAA"), "2001:db8::55\n") << tool;
    EXPECT_EQ(ask(tool, port, "mx.test", "MX"), "10 mail.test.\n") << tool;
    EXPECT_EQ(ask(tool, port, "txt.test", "TXT"), "\"hello\"\n") << tool;
  }
  // Hosts answers carry TTL 60; a hosts name without an address of the family
  // is NOERROR without answers; an unknown name NXDOMAIN.
  EXPECT_NE(ask(kDigPath, port, "hosts.test", "A", "+noall +answer").find("\t60\tIN\tA\t192.0.2.55"),
            std::string::npos);
  EXPECT_NE(ask(kDigPath, port, "v6only.test", "A", "").find("status: NOERROR"), std::string::npos);
  EXPECT_NE(ask(kDigPath, port, "v6only.test", "A", "").find("ANSWER: 0"), std::string::npos);
  EXPECT_NE(ask(kDigPath, port, "missing.test", "A", "").find("status: NXDOMAIN"), std::string::npos);
  EXPECT_NE(ask(kKdigPath, port, "missing.test", "A", "").find("NXDOMAIN"), std::string::npos);
  // Outside fake-IP mode the HTTPS hints stay.
  EXPECT_NE(ask(kDigPath, port, "svc.test", "TYPE65").find("ipv4hint=192.0.2.1"), std::string::npos);
}

TEST(DnsServerE2e, FakeIpFilterStrippingAndSnapshotAcrossRestart) {
  REQUIRE_TOOLS();
  test::DnsmasqPeer upstream(upstream_records());
  char tmpl[] = "/tmp/quarn-dnsserver-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string snapshot = dir + "/cache/fakeip-v4.json";
  const auto config = [&] {
    ListenerConfig c;
    c.nameservers = {upstream_url(upstream)};
    c.fake_ip = true;
    c.filter = {"real.test", "svcreal.test"};
    c.snapshot_path = snapshot;
    c.hosts.insert("hosts.test", {*IpAddr::parse("192.0.2.55")});
    return c;
  };
  {
    ListenerHarness listener(config());
    const std::uint16_t port = listener.port();
    EXPECT_EQ(ask(kDigPath, port, "one.test", "A"), "198.18.0.4\n");
    EXPECT_EQ(ask(kKdigPath, port, "two.test", "A"), "198.18.0.5\n");
    EXPECT_EQ(ask(kKdigPath, port, "ONE.test", "A"), "198.18.0.4\n");
    // The filter keeps real addresses; hosts entries win over the pool.
    EXPECT_EQ(ask(kDigPath, port, "real.test", "A"), "192.0.2.20\n");
    EXPECT_EQ(ask(kKdigPath, port, "hosts.test", "A"), "192.0.2.55\n");
    // Only an IPv4 range: AAAA is NOERROR without answers.
    const std::string aaaa = ask(kDigPath, port, "one.test", "AAAA", "");
    EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos);
    EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos);
    // Fake-IP answers carry the fake-IP TTL.
    EXPECT_NE(ask(kDigPath, port, "one.test", "A", "+noall +answer").find("\t1\tIN\tA\t198.18.0.4"),
              std::string::npos);
    // HTTPS hints are stripped for names that get fake addresses only.
    const std::string stripped = ask(kDigPath, port, "svc.test", "TYPE65");
    EXPECT_NE(stripped.find("alpn=\"h2\""), std::string::npos) << stripped;
    EXPECT_EQ(stripped.find("ipv4hint"), std::string::npos) << stripped;
    EXPECT_NE(ask(kKdigPath, port, "svcreal.test", "TYPE65").find("ipv4hint=192.0.2.1"), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    ListenerHarness listener(config());
    const std::uint16_t port = listener.port();
    EXPECT_EQ(ask(kKdigPath, port, "two.test", "A"), "198.18.0.5\n");
    EXPECT_EQ(ask(kDigPath, port, "one.test", "A"), "198.18.0.4\n");
    EXPECT_EQ(ask(kDigPath, port, "three.test", "A"), "198.18.0.6\n");
  }
  std::filesystem::remove_all(dir);
}

TEST(DnsServerE2e, WhitelistGivesFakeAddressesOnlyToListedNames) {
  REQUIRE_TOOLS();
  test::DnsmasqPeer upstream(upstream_records());
  ListenerConfig c;
  c.nameservers = {upstream_url(upstream)};
  c.fake_ip = true;
  c.whitelist = true;
  c.filter = {"up.test"};
  ListenerHarness listener(std::move(c));
  EXPECT_EQ(ask(kDigPath, listener.port(), "a.up.test", "A"), "198.18.0.4\n");
  EXPECT_EQ(ask(kKdigPath, listener.port(), "real.test", "A"), "192.0.2.20\n");
}

// The reply code tells a name without addresses of the asked family from a
// name that does not exist and from an upstream that failed: clients cache
// NXDOMAIN as "this name does not exist".
TEST(DnsServerE2e, ReplyCodeSaysWhatTheUpstreamSaid) {
  REQUIRE_TOOLS();
  test::DnsmasqPeer upstream(upstream_records());
  struct Case {
    bool ipv6;
    const char* name;
    const char* type;
    const char* status;
  };
  for (const bool ipv6 : {false, true}) {
    ListenerConfig c;
    c.nameservers = {upstream_url(upstream)};
    c.ipv6 = ipv6;
    ListenerHarness listener(std::move(c));
    for (const Case& k : std::vector<Case>{
             {false, "up.test", "AAAA", "NOERROR"},       // IPv6 off: no AAAA answer, the name exists
             {true, "real.test", "AAAA", "NOERROR"},      // IPv4 only
             {true, "up.test", "AAAA", "NOERROR"},        // answered (checked below)
             {false, "missing.test", "A", "NXDOMAIN"},
             {true, "missing.test", "AAAA", "NXDOMAIN"},
             {false, "real.test", "A", "NOERROR"},
         }) {
      if (k.ipv6 != ipv6 && std::string(k.type) != "A") continue;  // A cases run in both
      const std::string out = ask(kDigPath, listener.port(), k.name, k.type, "");
      EXPECT_NE(out.find(std::string("status: ") + k.status), std::string::npos)
          << k.name << " " << k.type << " ipv6=" << ipv6 << "\n" << out;
    }
    const std::string v4only = ask(kDigPath, listener.port(), "real.test", "AAAA", "");
    EXPECT_NE(v4only.find("ANSWER: 0"), std::string::npos) << v4only;
  }

  // No upstream answers: nothing listens on its port.
  test::TuningOverride tuning;
  tuning.set(&RuntimeTuning::dns_query_timeout, Duration(std::chrono::seconds(1)));
  ListenerConfig dead;
  dead.nameservers = {"udp://127.0.0.1:" + std::to_string(test_support::free_port())};
  ListenerHarness failing(std::move(dead));
  for (const char* type : {"A", "AAAA"}) {
    const std::string out = ask(kDigPath, failing.port(), "up.test", type, "");
    EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << type << "\n" << out;
  }
}

// A response (QR set) sent to the listener is dropped: the reply that comes
// back is the one to the query sent after it.
TEST(DnsServerE2e, ResponsesAreNotAnswered) {
  ListenerConfig c;
  c.nameservers = {"udp://127.0.0.1:" + std::to_string(test_support::free_port())};
  c.hosts.insert("hosts.test", {*IpAddr::parse("192.0.2.55")});
  ListenerHarness listener(std::move(c));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto message = [](std::uint8_t id, bool response) {
    Bytes b = {0, id, static_cast<std::uint8_t>(response ? 0x81 : 0x01), 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const char question[] = "\x05hosts\x04test\x00\x00\x01\x00\x01";
    b.insert(b.end(), question, question + sizeof question - 1);
    return b;
  };
  timeval limit{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto send = [&](std::uint8_t id, bool response) {
    const Bytes m = message(id, response);
    return ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  };
  std::uint8_t reply[512];
  // The listener answers queries (it may still be binding at first).
  bool ready = false;
  for (int attempt = 0; attempt < 30 && !ready; ++attempt) {
    ASSERT_TRUE(send(3, false));
    ready = ::recv(fd, reply, sizeof reply, 0) >= 12 && reply[1] == 3;
  }
  ASSERT_TRUE(ready);
  ASSERT_TRUE(send(1, true));
  ASSERT_TRUE(send(2, false));
  // Late answers to the readiness queries are skipped.
  ssize_t n = -1;
  for (int waits = 0; waits < 15; ++waits) {
    n = ::recv(fd, reply, sizeof reply, 0);
    if (n >= 12 && reply[1] != 3) break;
  }
  ::close(fd);
  ASSERT_GE(n, 12);
  EXPECT_EQ(reply[1], 2);
}

// A flood of queries that need an upstream which never answers: no more
// than the burst capacity reach it at once.
TEST(DnsServerE2e, FloodIsCappedByBurstCapacity) {
  test::TuningOverride tuning;
  tuning.set(&RuntimeTuning::dns_burst_capacity, std::size_t{4});
  tuning.set(&RuntimeTuning::dns_query_timeout, Duration(std::chrono::seconds(30)));
  test::ScriptedUdpServer silent([](const test::PeerBytes&) { return std::vector<test::PeerBytes>{}; });
  ListenerConfig c;
  c.nameservers = {"udp://127.0.0.1:" + std::to_string(silent.addr().port())};
  c.ipv6 = false;  // an AAAA question is then answered at once, without the upstream
  ListenerHarness listener(std::move(c));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto query = [&](int i, std::uint8_t qtype) {
    Bytes b = {0, static_cast<std::uint8_t>(i), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const std::string label = "n" + std::to_string(i);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    for (std::uint8_t x : {std::uint8_t(0), std::uint8_t(0), qtype, std::uint8_t(0), std::uint8_t(1)}) b.push_back(x);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  for (int i = 0; i < 200; ++i) query(i, 16);
  // The listener reads its queries in order: once the AAAA question sent
  // last is answered, every query of the flood was taken or dropped.
  query(250, 28);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer to the AAAA question";
  std::uint8_t reply[512];
  ASSERT_GE(::recv(fd, reply, sizeof reply, 0), 2);
  EXPECT_EQ(reply[1], 250);
  ::close(fd);
  EXPECT_TRUE(test_support::wait_until([&] { return silent.received() >= 1; }));
  EXPECT_LE(silent.received(), 4);
}

}  // namespace
}  // namespace quarn::dns
