// The DNS client end to end on loopback: queries and address lookups
// against dnsmasq and against scripted UDP responders (for answers a real
// server does not give on demand), the query timeout, local rcode answers,
// upstream labels, the preferred-proxy race of encrypted upstreams against
// in-process DNS-over-TLS servers, and exchanges carried by a real SOCKS5
// proxy (microsocks).

#include "dns/client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <set>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "dns/message.h"
#include "dns/proxy_dial.h"
#include "tests/dns/dns_peers.h"
#include "tests/dns/query_test_util.h"
#include "tests/dns/test_util.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_config.h"

namespace quarn::dns {
namespace {

using namespace std::chrono_literals;
using test::ip;
using test::run;

// Initialised before the tests run. With the signal ignored, a write to a connection that the
// other side has closed returns an error; by default it would end the whole test process.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using Clock = std::chrono::steady_clock;

// The helper's own result is dropped, so a message without usable addresses gives an empty vector.
std::vector<IpAddr> answer_addresses(const Message& m) {
  std::vector<IpAddr> out;
  (void)collect_answer_addresses(m, out);
  return out;
}

// Runs the client's coroutine to its end and hands back the result, so that the tests read as
// plain sequential code.
ClientResult<Message> query(const std::shared_ptr<DnsClient>& client, std::string name, RecordType type) {
  return run(client->query(std::move(name), type));
}

ClientResult<LookupResult> lookup(const std::shared_ptr<DnsClient>& client, std::string host) {
  return run(client->lookup_ip(std::move(host)));
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds. That
// surplus is the same in each call, so compare two counts and do not read one as the exact number.
// Without /proc the result is 0.
int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// ---- Scripted answers ------------------------------------------------------------------------

using Reply = std::function<std::optional<Message>(const Message& query)>;

// A scripted server whose answer is built from the decoded query; an
// undecodable query or a script giving nothing stays unanswered.
std::unique_ptr<test::ScriptedUdpServer> scripted(Reply reply) {
  // The script is moved into the server's handler, which therefore owns it for as long as the
  // server lives.
  return std::make_unique<test::ScriptedUdpServer>([reply = std::move(reply)](const test::PeerBytes& wire) {
    auto q = decode(wire);
    if (!q) return std::vector<test::PeerBytes>{};
    auto m = reply(*q);
    if (!m) return std::vector<test::PeerBytes>{};
    // A reply that cannot be encoded is dropped as well, and the client then sees silence and not
    // a broken packet.
    auto out = encode(*m);
    return out ? std::vector<test::PeerBytes>{*out} : std::vector<test::PeerBytes>{};
  });
}

// The address is passed on without a look at the question's type. A script whose A and AAAA
// answers must differ has to choose by type itself, as LookupIpOutcomes does.
Message address_answer(const Message& q, std::string_view addr, std::uint32_t ttl) {
  const IpAddr a = ip(addr);
  return make_address_reply(q, std::span<const IpAddr>(&a, 1), ttl);
}

std::unique_ptr<test::ScriptedUdpServer> silent_server() {
  return std::make_unique<test::ScriptedUdpServer>([](const test::PeerBytes&) { return std::vector<test::PeerBytes>{}; });
}

// ---- dnsmasq -------------------------------------------------------------------------------

class DnsmasqQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::DnsmasqPeer({"--local-ttl=120", "--address=/example.test/192.0.2.7",
                                     "--host-record=host.test,192.0.2.8,2001:db8::8"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static test::DnsmasqPeer* server_;
};
test::DnsmasqPeer* DnsmasqQuery::server_ = nullptr;

TEST_F(DnsmasqQuery, UdpAndTcpClientsAnswer) {
  for (auto client : {DnsClient::udp(server_->addr()), DnsClient::tcp(server_->addr())}) {
    SCOPED_TRACE(client->upstream_label());
    auto r = query(client, "www.example.test", RecordType::A);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.7")});
    // Stops the test on a missing question, since the next line dereferences the pointer.
    ASSERT_NE(r->question(), nullptr);
    EXPECT_TRUE(r->question()->name.equals_text("www.example.test"));

    // An unknown name is an answer, not an error.
    auto nx = query(client, "missing.test", RecordType::A);
    ASSERT_TRUE(nx.has_value()) << nx.error().to_string();
    EXPECT_EQ(nx->header.rcode, Rcode::NXDomain);
    EXPECT_TRUE(nx->answers.empty());
  }
}

TEST_F(DnsmasqQuery, LookupIpCollectsBothFamilies) {
  auto client = DnsClient::udp(server_->addr());
  auto r = lookup(client, "host.test");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The order is part of the check: the IPv4 address comes before the IPv6 one.
  EXPECT_EQ(r->addresses, (std::vector<IpAddr>{ip("192.0.2.8"), ip("2001:db8::8")}));
  EXPECT_EQ(r->ttl, 120u);

  auto v4 = lookup(DnsClient::udp(server_->addr(), {.disable_ipv6 = true}), "host.test");
  ASSERT_TRUE(v4.has_value()) << v4.error().to_string();
  EXPECT_EQ(v4->addresses, std::vector<IpAddr>{ip("192.0.2.8")});

  // NXDOMAIN for both families is still a successful lookup, with no addresses and a TTL of 0.
  // Callers must test for an empty list and cannot count on an error.
  auto none = lookup(client, "missing.test");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->addresses.empty());
  EXPECT_EQ(none->ttl, 0u);
}

TEST_F(DnsmasqQuery, ConcurrentLookupsOnAThreadPool) {
  boost::asio::thread_pool pool(4);
  auto client = DnsClient::udp(server_->addr());
  std::vector<std::future<ClientResult<LookupResult>>> results;
  for (int i = 0; i < 64; ++i) {
    // All 64 lookups are started before the first result is awaited, so many run at once on four
    // threads through one shared client.
    results.push_back(boost::asio::co_spawn(pool, client->lookup_ip("host.test"), boost::asio::use_future));
  }
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Two addresses in each result shows that no lookup lost an answer to one of the others or
    // took in an extra one.
    EXPECT_EQ(r->addresses.size(), 2u);
  }
  pool.join();
}

TEST_F(DnsmasqQuery, ProxyBoundUdpClientAsksOverTcpThroughTheProxy) {
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{});
  // The client is built for UDP, but a proxy binding moves the exchange to TCP on the same port,
  // where dnsmasq listens too.
  auto client = DnsClient::udp(server_->addr())->with_named_proxy("px", proxy);
  auto r = query(client, "www.example.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.7")});
  EXPECT_EQ(proxy->dials(), 1);

  // What the proxy was told about the connection: TCP, marked as coming from inside the program,
  // with the upstream given both as an address and as host text.
  const Metadata md = proxy->last_metadata();
  EXPECT_EQ(md.network, Network::Tcp);
  EXPECT_EQ(md.type, InboundType::Inner);
  EXPECT_EQ(md.destination_ip, std::optional<IpAddr>(ip("127.0.0.1")));
  EXPECT_EQ(md.destination_port, server_->port());
  EXPECT_EQ(std::string_view(md.host), "127.0.0.1");
}

// ---- Scripted upstreams --------------------------------------------------------------------

TEST(ClientQuery, SendsOneRecursiveQuestionWithoutEdns) {
  auto server = scripted([](const Message& q) { return std::optional(address_answer(q, "192.0.2.1", 60)); });
  auto client = DnsClient::udp(server->addr());
  std::set<std::uint16_t> ids;
  // Four queries, so that there are several IDs to compare below.
  for (int i = 0; i < 4; ++i) {
    auto r = query(client, "id.test", RecordType::A);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Looks at the bytes the server received, decoded again, so the checks cover what was really
  // sent and not what the client meant to send.
  for (const auto& wire : server->queries()) {
    auto q = decode(wire);
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(q->header.rd);
    EXPECT_FALSE(q->header.qr);
    EXPECT_EQ(q->questions.size(), 1u);
    EXPECT_EQ(q->questions[0].qclass, DnsClass::IN);
    EXPECT_FALSE(q->edns.has_value());
    EXPECT_TRUE(q->additionals.empty());
    ids.insert(q->header.id);
  }
  // IDs have 16 bits, so four random ones are all equal with a chance of 1 in 2^48. More than one
  // distinct value is enough here, and an occasional repeat does no harm.
  EXPECT_GT(ids.size(), 1u) << "query IDs are not random";
}

TEST(ClientQuery, UpstreamResponseCodes) {
  struct Case {
    const char* what;
    // Gives wire bytes and not a Message, because the last row needs a packet that no Message
    // would encode to.
    std::function<test::PeerBytes(const Message& q)> reply;
    std::optional<Rcode> ok_rcode;  // success with this code, else the error text below
    const char* error;
  };
  auto with_rcode = [](Rcode rcode) {
    return [rcode](const Message& q) { return *encode(make_reply(q, rcode)); };
  };
  // NoError and NXDomain come back as messages for the caller to read. The other codes tried here
  // become errors that name the code.
  const std::vector<Case> cases = {
      {"noerror", [](const Message& q) { return *encode(address_answer(q, "192.0.2.1", 60)); }, Rcode::NoError, ""},
      {"nxdomain", with_rcode(Rcode::NXDomain), Rcode::NXDomain, ""},
      {"servfail", with_rcode(Rcode::ServFail), std::nullopt, "upstream returned rcode ServFail"},
      {"notimp", with_rcode(Rcode::NotImp), std::nullopt, "upstream returned rcode NotImp"},
      {"refused", with_rcode(Rcode::Refused), std::nullopt, "upstream returned rcode Refused"},
      // The question matches, but the answer count promises a record that is not there.
      {"undecodable",
       [](const Message& q) {
         auto b = *encode(make_reply(q));
         // Byte 7 is the low byte of the answer count in the DNS header. The reply has no answers,
         // so a count of 1 makes the decoder look for a record past the end of the packet.
         b[7] = 1;
         return b;
       },
       std::nullopt, "dns decode: dns message truncated at offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = c.reply;
    test::ScriptedUdpServer server([reply](const test::PeerBytes& wire) {
      auto q = decode(wire);
      return q ? std::vector<test::PeerBytes>{reply(*q)} : std::vector<test::PeerBytes>{};
    });
    auto r = query(DnsClient::udp(server.addr()), "codes.test", RecordType::A);
    if (c.ok_rcode) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->header.rcode, *c.ok_rcode);
    } else {
      ASSERT_FALSE(r.has_value());
      // rfind with position 0 matches at the start of the text alone, so this is a prefix test.
      // The decode error goes on after "offset", and that part is left open.
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    }
  }
}

TEST(ClientQuery, InvalidNameIsNeverSent) {
  auto server = silent_server();
  // The two dots enclose an empty label, which a DNS name cannot have. The query fails while it is
  // being built, so the server's count stays at 0.
  auto r = query(DnsClient::udp(server->addr()), "bad..name", RecordType::A);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid response: invalid query name");
  EXPECT_EQ(server->received(), 0);
}

TEST(ClientQuery, LookupIpOutcomes) {
  using Outcome = std::function<Message(const Message& q)>;
  struct Case {
    const char* what;
    Outcome a;
    Outcome aaaa;
    std::vector<const char*> addresses;
    std::uint32_t ttl;
    const char* error;  // when both fail
  };
  auto rcode = [](Rcode code) { return [code](const Message& q) { return make_reply(q, code); }; };
  auto addr = [](const char* a, std::uint32_t ttl) {
    return [a, ttl](const Message& q) { return address_answer(q, a, ttl); };
  };
  // With two answers the lower TTL counts: 60 and 30 give 30. With one failure the other family's
  // addresses and TTL stand alone. With two failures the AAAA error is reported, Refused here and
  // not the A query's ServFail. Two NXDOMAIN answers are no failure and give an empty list.
  const std::vector<Case> cases = {
      {"both answer", addr("192.0.2.1", 60), addr("2001:db8::1", 30), {"192.0.2.1", "2001:db8::1"}, 30, nullptr},
      {"a fails", rcode(Rcode::ServFail), addr("2001:db8::1", 30), {"2001:db8::1"}, 30, nullptr},
      {"aaaa fails", addr("192.0.2.1", 60), rcode(Rcode::Refused), {"192.0.2.1"}, 60, nullptr},
      {"both fail", rcode(Rcode::ServFail), rcode(Rcode::Refused), {}, 0, "upstream returned rcode Refused"},
      {"no such name", rcode(Rcode::NXDomain), rcode(Rcode::NXDomain), {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row is captured by reference, which holds because the server is destroyed at the end of
    // the same loop pass.
    auto server = scripted([&c](const Message& q) {
      // Both queries of a lookup reach this one server, and the question's type decides which half
      // of the row answers.
      return std::optional(q.questions[0].type == RecordType::A ? c.a(q) : c.aaaa(q));
    });
    auto r = lookup(DnsClient::udp(server->addr()), "lookup.test");
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<IpAddr> want;
    for (const char* a : c.addresses) want.push_back(ip(a));
    EXPECT_EQ(r->addresses, want);
    EXPECT_EQ(r->ttl, c.ttl);
  }
}

TEST(ClientQuery, DisableIpv6SendsOnlyTheAQuery) {
  auto server = scripted([](const Message& q) { return std::optional(address_answer(q, "192.0.2.1", 60)); });
  auto r = lookup(DnsClient::udp(server->addr(), {.disable_ipv6 = true}), "v4.test");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto queries = server->queries();
  // Exactly one packet means that the AAAA query was left out altogether, not sent and ignored.
  ASSERT_EQ(queries.size(), 1u);
  auto q = decode(queries[0]);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->questions[0].type, RecordType::A);
}

// ---- Timeout -------------------------------------------------------------------------------

TEST(ClientTimeout, SilentServerTimesOutAndTheSocketIsClosed) {
  auto server = silent_server();
  auto client = DnsClient::udp(server->addr(), {.timeout = 300ms});
  // Taken after the server and the client exist, so their descriptors are in both counts and a
  // difference can only come from the query.
  const int fds_before = open_fd_count();
  const auto start = Clock::now();
  auto r = query(client, "silent.test", RecordType::A);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Timeout);
  EXPECT_EQ(r.error().to_string(), "query timed out after 300ms");
  // The 10 ms below the timeout allow for timer granularity; the upper bound is loose for slow
  // machines.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
  // One packet in the whole 300 ms: the client does not send the question again while it waits.
  EXPECT_EQ(server->received(), 1);
  EXPECT_EQ(open_fd_count(), fds_before) << "the dropped exchange kept its socket";
}

TEST(ClientTimeout, RuntimeTuningTimeoutAppliesWithoutAClientTimeout) {
  test::TuningOverride tuning;
  // The client below is created without a timeout of its own, so the process-wide setting applies.
  // The error text shows which value was used.
  tuning.set(&RuntimeTuning::dns_query_timeout, Duration(250ms));
  auto server = silent_server();
  auto r = query(DnsClient::udp(server->addr()), "silent.test", RecordType::A);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "query timed out after 250ms");
}

TEST(ClientTimeout, LookupIpTimesOutOnBothQueries) {
  auto server = silent_server();
  const auto start = Clock::now();
  // One second for each query: side by side they end after about 1 s, in sequence they would need
  // 2 s.
  auto r = lookup(DnsClient::udp(server->addr(), {.timeout = 1s}), "silent.test");
  // The two queries run side by side, not one after the other (which would
  // take two timeouts).
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "query timed out after 1s");
  // Both the A and the AAAA query went out, so the short run time does not come from one of them
  // being skipped.
  EXPECT_EQ(server->received(), 2);
}

// ---- Local rcode answers and labels ----------------------------------------------------------

TEST(RcodeClient, AnswersLocally) {
  struct Case {
    Rcode code;
    const char* error;  // nullptr: answered
  };
  // The split is the one that real upstream replies get: NoError and NXDomain are answers, the
  // other codes are errors.
  const Case cases[] = {
      {Rcode::NoError, nullptr},
      {Rcode::FormErr, "upstream returned rcode FormErr"},
      {Rcode::ServFail, "upstream returned rcode ServFail"},
      {Rcode::NXDomain, nullptr},
      {Rcode::NotImp, "upstream returned rcode NotImp"},
      {Rcode::Refused, "upstream returned rcode Refused"},
  };
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{});
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.code));
    // The proxied client must behave the same, as an answer made locally has nothing to dial for.
    // The dial count after the loop confirms it.
    for (auto client : {DnsClient::rcode(c.code), DnsClient::rcode(c.code)->with_named_proxy("px", proxy)}) {
      auto r = query(client, "local.test", RecordType::AAAA);
      if (c.error != nullptr) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ClientError::Kind::UpstreamRcode);
        EXPECT_EQ(r.error().to_string(), c.error);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->header.rcode, c.code);
      // The made-up reply has the header of a recursive resolver's: a response, recursion desired
      // and available, not authoritative. It also repeats the question.
      EXPECT_TRUE(r->header.qr);
      EXPECT_TRUE(r->header.rd);
      EXPECT_TRUE(r->header.ra);
      EXPECT_FALSE(r->header.aa);
      ASSERT_EQ(r->questions.size(), 1u);
      EXPECT_TRUE(r->questions[0].name.equals_text("local.test"));
      EXPECT_EQ(r->questions[0].type, RecordType::AAAA);
      EXPECT_TRUE(r->answers.empty());
    }
  }
  EXPECT_EQ(proxy->dials(), 0);

  auto nx = lookup(DnsClient::rcode(Rcode::NXDomain), "local.test");
  ASSERT_TRUE(nx.has_value());
  EXPECT_TRUE(nx->addresses.empty());
  EXPECT_EQ(nx->ttl, 0u);

  // Skips query() and calls the exchange step itself. An rcode client has no server to exchange
  // with, so this step has to fail and not return an empty reply.
  auto exchange = run(DnsClient::rcode(Rcode::NoError)->direct_exchange(ConstByteSpan()));
  ASSERT_FALSE(exchange.has_value());
  EXPECT_EQ(exchange.error().to_string(), "invalid response: rcode transport should not perform network exchange");
}

TEST(UpstreamLabel, Forms) {
  auto addr = [](const char* text) { return *SocketAddr::parse(text); };
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{});
  struct Case {
    std::shared_ptr<DnsClient> client;
    const char* label;
  };
  // A port is shown when it is not the default, 53, 853 or 443 by transport, and IPv6 brackets
  // appear only together with a port. A TLS server name replaces the address. For DoH the usual
  // /dns-query path is left out, /resolve is shown, a query string is cut off and an unfamiliar
  // path is masked, so labels do not print what such a path may carry. A proxy adds "#" and its
  // name.
  const std::vector<Case> cases = {
      {DnsClient::system(), "system"},
      {DnsClient::udp(addr("192.0.2.1:53")), "192.0.2.1"},
      {DnsClient::udp(addr("192.0.2.1:5353")), "192.0.2.1:5353"},
      {DnsClient::tcp(addr("192.0.2.1:5353")), "192.0.2.1:5353"},
      {DnsClient::udp(addr("[2001:db8::1]:53")), "2001:db8::1"},
      {DnsClient::udp(addr("[2001:db8::1]:5353")), "[2001:db8::1]:5353"},
      {DnsClient::dot(addr("192.0.2.1:853"), "dns.example"), "dns.example"},
      {DnsClient::dot(addr("192.0.2.1:853"), ""), "192.0.2.1"},
      {DnsClient::dot(addr("192.0.2.1:8853"), ""), "192.0.2.1:8853"},
      {DnsClient::doh(addr("192.0.2.1:443"), "dns.example", "/dns-query"), "dns.example"},
      {DnsClient::doh(addr("192.0.2.1:443"), "dns.example", "/resolve"), "dns.example/resolve"},
      {DnsClient::doh(addr("192.0.2.1:443"), "dns.example", "/dns-query?token=s3cret"), "dns.example/dns-query"},
      {DnsClient::doh(addr("192.0.2.1:443"), "dns.example", "/abc123"), "dns.example/***"},
      {DnsClient::doh(addr("192.0.2.1:8443"), "", "/dns-query"), "192.0.2.1:8443"},
      {DnsClient::rcode(Rcode::NoError), "rcode:NoError"},
      {DnsClient::rcode(Rcode::NXDomain), "rcode:NXDomain"},
      {DnsClient::rcode(Rcode::Refused), "rcode:Refused"},
      {DnsClient::udp(addr("192.0.2.1:53"))->with_named_proxy("px", proxy), "192.0.2.1#px"},
      {DnsClient::doh(addr("192.0.2.1:443"), "dns.example", "/dns-query")->with_named_proxy("px", proxy),
       "dns.example#px"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.client->upstream_label(), c.label);
}

TEST(NamedProxy, BindingReplacesTheEarlierOneAndKeepsTheClientSettings) {
  auto a = std::make_shared<test::TestProxy>("a", test::TestProxy::Options{});
  auto b = std::make_shared<test::TestProxy>("b", test::TestProxy::Options{});
  auto resolver = std::make_shared<test::FixedHostResolver>(std::map<std::string, IpAddr>{});
  auto base = DnsClient::udp(*SocketAddr::parse("192.0.2.1:53"), {.timeout = 2s, .disable_ipv6 = true});
  // Set before the proxies are bound, so the check below shows that each binding step carries the
  // resolver along.
  base->set_proxy_host_resolver(resolver);
  auto bound = base->with_named_proxy("a", a)->with_named_proxy("b", b);
  // One suffix and not "#a#b": a second binding replaces the first.
  EXPECT_EQ(bound->upstream_label(), "192.0.2.1#b");
  EXPECT_EQ(bound->proxy_binding()->adapter(), b);
  EXPECT_EQ(bound->timeout(), std::optional<Duration>(2s));
  EXPECT_TRUE(bound->disable_ipv6());
  EXPECT_EQ(bound->proxy_host_resolver(), resolver);
  // Binding returns another client and leaves the one it was called on without a proxy, so one
  // base client can serve several bindings.
  EXPECT_EQ(base->proxy_binding(), nullptr);
}

// ---- Proxy-bound plain upstreams -----------------------------------------------------------

TEST(ProxyBoundPlain, FailingProxyIsTheResultAndNoDirectExchangeHappens) {
  auto server = scripted([](const Message& q) { return std::optional(address_answer(q, "192.0.2.1", 60)); });
  // The proxy refuses each dial, so an answer could only come from a direct exchange, and plain
  // upstreams must not fall back to one.
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{.fail = true});
  for (auto base : {DnsClient::udp(server->addr()), DnsClient::tcp(server->addr())}) {
    auto r = query(base->with_named_proxy("px", proxy), "p.test", RecordType::A);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
    EXPECT_EQ(r.error().to_string(), "io: dns-via-proxy dial: IO error: refused by test proxy");
  }
  EXPECT_EQ(server->received(), 0);
}

// A TCP socket bound to 127.0.0.1:`port` and not listening, so that a TCP
// connect there is refused whatever else runs beside the test; -1 when
// another socket holds the port for TCP.
int hold_tcp_port(std::uint16_t port) {
  // bind() without listen() takes the port but accepts no connection. The caller owns the returned
  // descriptor and has to keep it open for as long as the refusal is needed.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
  ::close(s);
  return -1;
}

TEST(ProxyBoundPlain, UdpOnlyUpstreamFailsThroughTheProxy) {
  // The UDP upstream is asked over TCP at its own port, where only a UDP
  // server runs: the port is held for TCP so that no other test's listener
  // on the same number answers instead.
  std::unique_ptr<test::ScriptedUdpServer> server;
  int held = -1;
  // A UDP port number may be in use for TCP by someone else, so up to twenty servers are tried.
  // Each new server is created before the assignment destroys the previous one, so a retry does
  // not get the same port back.
  for (int attempt = 0; attempt < 20 && held < 0; ++attempt) {
    server = scripted([](const Message& q) { return std::optional(address_answer(q, "192.0.2.1", 60)); });
    held = hold_tcp_port(server->addr().port());
  }
  ASSERT_GE(held, 0) << "no UDP server port was free for TCP too";
  // Keeps the port held until the test ends. Closed earlier, it could be taken by another
  // listener, which might then answer.
  const UniqueFd hold(held);
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{});
  auto r = query(DnsClient::udp(server->addr())->with_named_proxy("px", proxy), "p.test", RecordType::A);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::Other);
  // Only the prefix is compared, as the rest of the text comes from the failed connect.
  EXPECT_EQ(r.error().to_string().rfind("io: dns-via-proxy dial: IO error: ", 0), 0u) << r.error().to_string();
  // The UDP server would have answered a direct query, so a count of 0 shows that none was sent.
  EXPECT_EQ(server->received(), 0);
}

TEST(ProxyBoundPlain, TimeoutBoundsTheProxiedExchange) {
  // The proxy delays for 5 s, far beyond the client's 200 ms, so the timeout has to cover the time
  // spent in the proxy too.
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{.delay = 5s});
  auto client = DnsClient::tcp(*SocketAddr::parse("127.0.0.1:9"), {.timeout = 200ms})->with_named_proxy("px", proxy);
  auto r = query(client, "p.test", RecordType::A);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "query timed out after 200ms");
}

// ---- The preferred-proxy race of encrypted upstreams ---------------------------------------

std::shared_ptr<const transport::GeneralTlsConfig> test_dot_config() {
  transport::TlsConfig c;
  c.alpn = {"dot"};
  // Adds the test root to the trusted ones, so that the client accepts the test server's
  // certificate with verification left on.
  c.additional_roots.push_back(transport::testing::TestPki::get().root.der);
  auto built = transport::build_general_tls_config(c);
  EXPECT_TRUE(built.has_value());
  // A failed build has been recorded as a test failure above; the null pointer only avoids
  // dereferencing an empty result.
  return built ? *built : nullptr;
}

// A DNS-over-TLS server for one connection, answering every A question with
// one address.
class DotPeer {
 public:
  explicit DotPeer(std::string address)
      : server_([this, address = std::move(address)](SSL* ssl, int) {
          ++handshakes_;
          // SSL_read may return fewer bytes than asked for, so this loops until n have arrived. A
          // result of 0 or less means a closed or failed connection, and the handler then returns
          // without an answer.
          auto read_exact = [&](std::uint8_t* p, int n) {
            while (n > 0) {
              const int r = SSL_read(ssl, p, n);
              if (r <= 0) return false;
              p += r;
              n -= r;
            }
            return true;
          };
          std::uint8_t len_buf[2];
          if (!read_exact(len_buf, 2)) return;
          // DNS over TLS puts a two-byte length, high byte first, before each message: 0x01 0x2C
          // means 300. The parentheses matter, since they create that many zero bytes, while
          // braces would make a single element.
          test::PeerBytes wire(len_buf[0] << 8 | len_buf[1]);
          if (!read_exact(wire.data(), static_cast<int>(wire.size()))) return;
          auto q = decode(wire);
          if (!q) return;
          auto answer = encode(address_answer(*q, address, 60));
          if (!answer) return;
          // The same length prefix for the answer: 300 is sent as 0x01 0x2C. Prefix and message go
          // out in one write.
          test::PeerBytes out{static_cast<std::uint8_t>(answer->size() >> 8), static_cast<std::uint8_t>(answer->size())};
          out.insert(out.end(), answer->begin(), answer->end());
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          SSL_shutdown(ssl);
        }) {}
  // The server thread waits for one connection; a connection that closes at
  // once lets it end when no client came.
  ~DotPeer() { (void)test::tcp_port_accepts(server_.port()); }

  SocketAddr addr() const { return SocketAddr(ip("127.0.0.1"), server_.port()); }
  int handshakes() const { return handshakes_; }

 private:
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> handshakes_{0};
  transport::testing::TlsTestServer server_;  // last: its thread uses the members above
};

std::shared_ptr<DnsClient> dot_client(SocketAddr server, std::optional<Duration> timeout = std::nullopt) {
  // The name "localhost" is the TLS server name and also the upstream's label, as the warning test
  // below shows.
  DotTransport t{server, std::make_shared<const std::string>("localhost"), test_dot_config()};
  return DnsClient::make(std::move(t), {.timeout = timeout});
}

class PreferProxy : public ::testing::Test {
 protected:
  // The proxy's path reaches its own DoT server, so the answer tells which
  // path gave it: 192.0.2.1 through the proxy, 192.0.2.2 direct.
  DotPeer via_proxy_{"192.0.2.1"};
  DotPeer direct_{"192.0.2.2"};
  test::TuningOverride tuning_;
  test::LogCapture logs_;

  // Unless it is to fail, the proxy sends each connection to its own server whatever destination
  // is asked for. That is what makes the two paths tell themselves apart by their answers.
  std::shared_ptr<test::TestProxy> proxy(test::TestProxy::Options o) {
    if (!o.fail) o.target = via_proxy_.addr();
    return std::make_shared<test::TestProxy>("px", std::move(o));
  }
  // Only warnings about a failed proxy path are picked, so other log lines do not disturb the
  // counts.
  std::vector<test::LogCapture::Entry> warnings() const { return logs_.with_message(kProxyPathFailedWarning); }
};

TEST_F(PreferProxy, ProxyAnswerWithinTheHeadStartNeverContactsTheServerDirectly) {
  // A head start that a loaded machine's proxied exchange stays far within.
  tuning_.set(&RuntimeTuning::dns_headstart, Duration(10s));
  auto client = dot_client(direct_.addr())->with_named_proxy("px", proxy({}));
  auto r = query(client, "race.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.1")});
  EXPECT_EQ(via_proxy_.handshakes(), 1);
  // The direct server runs and could answer, so 0 shows that the race never started its second
  // path.
  EXPECT_EQ(direct_.handshakes(), 0);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PreferProxy, FailingProxyGivesTheDirectAnswerAndOneWarning) {
  // A long head start: a proxied failure starts the direct exchange at once,
  // not when the head start has passed.
  constexpr auto kHeadStart = 10s;
  tuning_.set(&RuntimeTuning::dns_headstart, Duration(kHeadStart));
  auto client = dot_client(direct_.addr())->with_named_proxy("px", proxy({.fail = true}));
  const auto start = Clock::now();
  auto r = query(client, "race.test", RecordType::A);
  // Had the direct exchange waited for the head start, the query would have taken at least 10 s.
  EXPECT_LT(Clock::now() - start, kHeadStart);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.2")});
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(w[0].fields.at("proxy"), "px");
  // The upstream field carries the full label, with the proxy's suffix.
  EXPECT_EQ(w[0].fields.at("upstream"), "localhost#px");
  EXPECT_EQ(w[0].fields.at("error"), "io: dns-via-proxy dial: IO error: refused by test proxy");
}

TEST_F(PreferProxy, ProxiedFailureAfterTheHeadStartStillUsesTheHeldDirectAnswer) {
  tuning_.set(&RuntimeTuning::dns_headstart, Duration(50ms));
  // The direct exchange starts after 50 ms and has its answer long before the proxy fails at 600
  // ms. That answer is kept back until the proxied path has ended, then returned.
  auto client = dot_client(direct_.addr())->with_named_proxy("px", proxy({.fail = true, .delay = 600ms}));
  auto r = query(client, "race.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.2")});
  // The late failure uses the answer already at hand and does not start a second direct exchange.
  EXPECT_EQ(direct_.handshakes(), 1);
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(PreferProxy, ProxiedTimeoutCountsAsAFailure) {
  tuning_.set(&RuntimeTuning::dns_headstart, Duration(50ms));
  // The client's timeout ends the proxied path at 400 ms although the proxy would take 5 s. The
  // direct path, begun at 50 ms, has answered by then, so the query as a whole succeeds.
  auto client = dot_client(direct_.addr(), Duration(400ms))->with_named_proxy("px", proxy({.delay = 5s}));
  auto r = query(client, "race.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.2")});
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].fields.at("error"), "query timed out after 400ms");
}

TEST_F(PreferProxy, BothFailingGivesTheProxiedError) {
  tuning_.set(&RuntimeTuning::dns_headstart, Duration(50ms));
  // Nothing listens on this port, so the direct path is refused as well.
  const SocketAddr closed(ip("127.0.0.1"), test::free_port());
  auto client = dot_client(closed)->with_named_proxy("px", proxy({.fail = true}));
  auto r = query(client, "race.test", RecordType::A);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io: dns-via-proxy dial: IO error: refused by test proxy");
  // The warning goes with a direct answer that hides the proxy's failure. Here the caller gets the
  // error itself, so none is logged.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PreferProxy, ZeroHeadStartStartsBothAndALaterProxiedAnswerWins) {
  tuning_.set(&RuntimeTuning::dns_headstart, Duration::zero());
  auto client = dot_client(direct_.addr())->with_named_proxy("px", proxy({.delay = 400ms}));
  auto r = query(client, "race.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The direct answer is there about 400 ms earlier but is only held in reserve: a proxied success
  // wins whatever the order of arrival.
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.1")});
  EXPECT_EQ(direct_.handshakes(), 1) << "the direct exchange did not start at once";
  EXPECT_EQ(via_proxy_.handshakes(), 1);
  EXPECT_TRUE(warnings().empty());
}

// ---- Through a real SOCKS5 proxy -----------------------------------------------------------

class Socks5Proxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program nothing is started and both pointers stay null, which the teardown's
    // deletes accept.
    if (!test_support::missing_program(test::kMicrosocksPath).empty()) return;
    socks_ = new test::MicrosocksPeer();
    dnsmasq_ = new test::DnsmasqPeer({"--address=/example.test/192.0.2.7"});
  }
  static void TearDownTestSuite() {
    delete socks_;
    delete dnsmasq_;
    socks_ = nullptr;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    // Comes before the pointer check, so that a missing program is dealt with as such and not
    // reported as a null pointer.
    QUARN_REQUIRE_PROGRAM(test::kMicrosocksPath);
    ASSERT_NE(socks_, nullptr);
  }
  // The host is the proxy server's own address. A name in its place has to be resolved before the
  // proxy can be reached, which the last test uses.
  std::shared_ptr<test::Socks5TestProxy> socks(std::string host = "127.0.0.1") {
    return std::make_shared<test::Socks5TestProxy>("socks", std::move(host), socks_->port());
  }

  static test::MicrosocksPeer* socks_;
  static test::DnsmasqPeer* dnsmasq_;
};
test::MicrosocksPeer* Socks5Proxy::socks_ = nullptr;
test::DnsmasqPeer* Socks5Proxy::dnsmasq_ = nullptr;

TEST_F(Socks5Proxy, TcpAndUdpUpstreamsAnswerOverTcp) {
  auto proxy = socks();
  for (auto base : {DnsClient::tcp(dnsmasq_->addr()), DnsClient::udp(dnsmasq_->addr())}) {
    auto r = query(base->with_named_proxy("socks", proxy), "www.example.test", RecordType::A);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.7")});
  }
  // One connection for each query, the UDP upstream's included, so both were carried over TCP by
  // the proxy.
  EXPECT_EQ(proxy->connects(), 2);
}

TEST_F(Socks5Proxy, DotUpstreamAnswersThroughTheProxy) {
  test::TuningOverride tuning;
  // Both paths lead to the same server here, and it serves a single connection. The head start of
  // 5 s keeps a direct attempt from taking it.
  tuning.set(&RuntimeTuning::dns_headstart, Duration(5s));
  DotPeer server("192.0.2.53");
  auto proxy = socks();
  auto r = query(dot_client(server.addr())->with_named_proxy("socks", proxy), "dot.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.53")});
  EXPECT_EQ(proxy->connects(), 1);
}

TEST_F(Socks5Proxy, RefusedConnectionGivesTheProxyErrorText) {
  const SocketAddr closed(ip("127.0.0.1"), test::free_port());
  auto r = query(DnsClient::tcp(closed)->with_named_proxy("socks", socks()), "a.test", RecordType::A);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  // Here the proxy is reachable and reports that its own connect failed. The digits of the reply
  // code are left open.
  EXPECT_EQ(r.error().to_string().rfind("io: dns-via-proxy dial: SOCKS5 connect failed with reply code 0x", 0), 0u)
      << r.error().to_string();

  // A proxy that is not there at all.
  auto gone = std::make_shared<test::Socks5TestProxy>("gone", "127.0.0.1", test::free_port());
  auto r2 = query(DnsClient::tcp(dnsmasq_->addr())->with_named_proxy("gone", gone), "a.test", RecordType::A);
  ASSERT_FALSE(r2.has_value());
  // This time the connection to the proxy itself is refused, so the text is the system's error,
  // 111 on Linux, and no SOCKS5 reply code.
  EXPECT_EQ(r2.error().to_string(), "io: dns-via-proxy dial: IO error: Connection refused (os error 111)");
}

TEST_F(Socks5Proxy, ProxyServerNameResolvesThroughTheInstalledResolver) {
  auto resolver = std::make_shared<test::FixedHostResolver>(
      std::map<std::string, IpAddr>{{"socks.proxy.test", ip("127.0.0.1")}});
  auto client = DnsClient::tcp(dnsmasq_->addr())->with_named_proxy("socks", socks("socks.proxy.test"));
  // Installed on the client after the proxy was bound; it is still used when the proxy is dialled.
  client->set_proxy_host_resolver(resolver);
  auto r = query(client, "www.example.test", RecordType::A);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // One lookup, for the proxy's host name. The upstream is given as an address and needs none.
  EXPECT_EQ(resolver->lookups(), 1);
  // The scope ended with the exchange: nothing process-wide points at it.
  EXPECT_NE(proxy_host_resolver_for(DialContext{}), resolver);
}

}  // namespace
}  // namespace quarn::dns
