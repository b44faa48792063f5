// The system DNS transport: the pinned nameserver list and its per-client
// cache, the nameserver loop with its per-server budget (against dnsmasq and
// scripted UDP responders on loopback), the exchange through a proxy, and
// the resolver-library path, run in a network and mount namespace of its
// own whose /etc/resolv.conf points at a dnsmasq on 127.0.0.1:53 there.

#include "dns/system.h"

#include <sys/mount.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "dns/client.h"
#include "dns/message.h"
#include "tests/dns/dns_peers.h"
#include "tests/dns/query_test_util.h"
#include "tests/dns/test_util.h"
#include "tests/platform/netns.h"

namespace quarn::dns {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::ip;
using test::run;
using Clock = std::chrono::steady_clock;

// Builds a one-question query in wire form. The ID is fixed by default so that a test can compare
// whole messages byte for byte. If encoding fails, the failure is recorded and empty bytes are
// returned, so the caller runs on and doesn't read an absent result.
Bytes query_bytes(std::string_view qname, RecordType type, std::uint16_t id = 0x1234) {
  QueryOptions opts;
  opts.id = id;
  auto b = encode(make_query(test::name(qname), type, opts));
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// A message that doesn't decode is recorded as a failure and gives an empty list, so a caller that
// expects an address fails on its own comparison as well.
std::vector<IpAddr> answer_addresses(ConstByteSpan wire) {
  std::vector<IpAddr> out;
  auto m = decode(wire);
  EXPECT_TRUE(m.has_value());
  if (m) (void)collect_answer_addresses(*m, out);
  return out;
}

// The reply is built from the decoded query, so one handler can serve whatever name a test asks
// for. A query that doesn't decode gives an empty payload. The span covers a single local address
// and is used only until the reply has been encoded.
test::PeerBytes address_reply(const test::PeerBytes& query, std::string_view addr) {
  auto q = decode(query);
  if (!q) return {};
  const IpAddr a = ip(addr);
  return *encode(make_address_reply(*q, std::span<const IpAddr>(&a, 1), 60));
}

// Answers every decodable query with the same address, whatever the name. Tests give each server
// an address of its own and tell from the result which one was asked. The address is captured by
// value because the handler outlives this call.
std::unique_ptr<test::ScriptedUdpServer> answering(std::string addr) {
  return std::make_unique<test::ScriptedUdpServer>(
      [addr](const test::PeerBytes& q) { return std::vector<test::PeerBytes>{address_reply(q, addr)}; });
}

// Takes the query in but sends no datagram back. That differs from a closed port, where loopback
// reports an error at once: here the client can only find out by waiting.
std::unique_ptr<test::ScriptedUdpServer> silent() {
  return std::make_unique<test::ScriptedUdpServer>([](const test::PeerBytes&) { return std::vector<test::PeerBytes>{}; });
}

// Leaves no pinned list behind for the next test.
class PinnedList : public ::testing::Test {
 protected:
  // The pinned list is shared by the whole process. Clearing it before the test as well as after
  // means that a test without this fixture can't hand its list on to one that has it.
  void SetUp() override { clear_system_nameservers(); }
  void TearDown() override { clear_system_nameservers(); }
};

// ---- Synthesized answers --------------------------------------------------------------------

TEST(SynthesizeStatusResponse, Table) {
  // example.test A, ID abcd, flags RD: 12-byte header then the question.
  const std::string question = "07 6578616d706c65 04 74657374 00 0001 0001";
  // Appended after the first question to check that the copy stops where question one ends.
  const std::string second = "01 78 00 001c 0001";  // x. AAAA
  // Query and answer are hex text. An empty answer means that no response is synthesized at all,
  // as opposed to a bare header.
  struct Case {
    const char* what;
    std::string query;
    std::uint8_t rcode;
    std::string answer;
  };
  // Byte 2 of the answer keeps the opcode and RD, clears AA and TC and sets QR: 0x17 (opcode 2,
  // AA, TC, RD) becomes 0x91. Byte 3 is written afresh as RA plus the code, so code 3 gives 0x83
  // and 0xb0 in the query leaves no trace. A first question that can't be copied whole is left out
  // and the question count drops to 0. Below 12 bytes there is no header to answer, so the result
  // is empty.
  const std::vector<Case> cases = {
      {"nxdomain", "abcd 0100 0001 0000 0000 0000" + question, 3, "abcd 8183 0001 0000 0000 0000" + question},
      {"no data", "abcd 0100 0001 0000 0000 0000" + question, 0, "abcd 8180 0001 0000 0000 0000" + question},
      {"aa and tc cleared, opcode kept", "0001 1700 0001 0000 0000 0000" + question, 3,
       "0001 9183 0001 0000 0000 0000" + question},
      {"query flags beyond byte 2 dropped", "0001 01b0 0001 0000 0000 0000" + question, 0,
       "0001 8180 0001 0000 0000 0000" + question},
      {"only the first of two questions", "abcd 0100 0002 0000 0000 0000" + question + second, 3,
       "abcd 8183 0001 0000 0000 0000" + question},
      {"trailing records ignored", "abcd 0100 0001 0000 0000 0001" + question + "00 0029 1000 0000 0000 0000", 3,
       "abcd 8183 0001 0000 0000 0000" + question},
      {"header only", "abcd 0100 0000 0000 0000 0000", 3, "abcd 8183 0000 0000 0000 0000"},
      {"question without type and class", "abcd 0100 0001 0000 0000 0000 07 6578616d706c65 04 74657374 00 0001", 3,
       "abcd 8183 0000 0000 0000 0000"},
      {"name running past the end", "abcd 0100 0001 0000 0000 0000 3f 6578", 3, "abcd 8183 0000 0000 0000 0000"},
      {"compressed first name", "abcd 0100 0001 0000 0000 0000 c00c 0001 0001", 3, "abcd 8183 0000 0000 0000 0000"},
      {"shorter than a header", "abcd 0100 0001 0000 0000 00", 3, ""},
      {"empty", "", 3, ""},
  };
  // The expected text goes through hex and back too, so the spacing in the table has no effect on
  // the comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(test::to_hex(synthesize_status_response(hex(c.query), c.rcode)), test::to_hex(hex(c.answer)))
        << c.what;
  }
  // What the client decodes from it.
  const Bytes q = query_bytes("Mixed.Example.test", RecordType::AAAA, 0x4321);
  auto m = decode(synthesize_status_response(q, 3));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->header.id, 0x4321);
  EXPECT_EQ(m->header.rcode, Rcode::NXDomain);
  ASSERT_EQ(m->questions.size(), 1u);
  // The question comes from the query's own bytes, so the mixed-case spelling has to survive the
  // round trip.
  EXPECT_TRUE(m->questions[0].name.same_bytes(test::name("Mixed.Example.test")));
  EXPECT_EQ(m->questions[0].type, RecordType::AAAA);
}

// An answer that decodes is passed on and leaves the error slot alone. Anything else gives no
// value and puts its reason in the slot, which is how the nameserver loop can report the last
// failure once its servers run out.
TEST(AcceptSystemResponse, KeepsDecodableAnswersAndRecordsFailures) {
  const Bytes q = query_bytes("a.test", RecordType::A);
  std::optional<ClientError> last;
  // Code 2 is ServFail: an answer counts as usable if it decodes, even when it reports a failure.
  auto ok = accept_system_response(Bytes(synthesize_status_response(q, 2)), last);
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(last.has_value());

  Bytes broken = synthesize_status_response(q, 0);
  // Bytes 6 and 7 of a DNS header hold the answer count, high byte first.
  broken[7] = 1;  // one answer record promised, none there
  EXPECT_FALSE(accept_system_response(std::move(broken), last).has_value());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind(), ClientError::Kind::Decode);

  ClientResult<Bytes> failed = Unexpected<ClientError>{ClientError::invalid_response("x")};
  EXPECT_FALSE(accept_system_response(std::move(failed), last).has_value());
  // The slot still held the decode error from the step before, so this also shows that a later
  // failure replaces an earlier one.
  EXPECT_EQ(last->to_string(), "invalid response: x");
}

// ---- Provider --------------------------------------------------------------------------------

TEST_F(PinnedList, ProviderFollowsSetAndClear) {
  // Set up ahead of the first read, because the refresh lines counted below are logged while the
  // provider reads the list.
  test::LogCapture logs;
  auto provider = SystemNameserverProvider::create();
  // Other tests in the process move this counter too, so the checks compare against its value here
  // and not against a fixed number.
  const std::uint64_t generation = system_nameservers_generation();

  // With nothing pinned the provider reports an error and not an empty list, so callers don't have
  // to handle an empty success.
  auto none = run(provider->nameservers());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(none.error().to_string(), "the operating system has no active DNS servers");

  const std::vector<SocketAddr> first = {*SocketAddr::parse("127.0.0.1:5353"), *SocketAddr::parse("[::1]:53")};
  set_system_nameservers(first);
  EXPECT_EQ(system_nameservers_generation(), generation + 1);
  // Three reads of an unchanged list have to leave one refresh line in the log, which is counted
  // after the loop.
  for (int i = 0; i < 3; ++i) {
    auto got = run(provider->nameservers());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, first);
  }
  auto refreshed = logs.with_message("system DNS nameservers refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].level, log::Level::Debug);
  EXPECT_EQ(refreshed[0].fields.at("nameservers"), "[127.0.0.1:5353, [::1]:53]");

  // Inside the refresh interval a new list is still seen at once.
  const std::vector<SocketAddr> second = {*SocketAddr::parse("127.0.0.2:53")};
  set_system_nameservers(second);
  auto got = run(provider->nameservers());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, second);
  EXPECT_EQ(logs.with_message("system DNS nameservers refreshed").size(), 2u);

  // The same list set again is read again but not logged again.
  set_system_nameservers(second);
  (void)run(provider->nameservers());
  // The count stays at 2: the log line depends on the contents having changed, not on the list
  // having been set.
  EXPECT_EQ(logs.with_message("system DNS nameservers refreshed").size(), 2u);

  clear_system_nameservers();
  EXPECT_FALSE(run(provider->nameservers()).has_value());
  // Three sets and one clear make four steps. Setting an identical list counts, and so does
  // clearing.
  EXPECT_EQ(system_nameservers_generation(), generation + 4);
}

// ---- Nameserver loop ---------------------------------------------------------------------------

TEST_F(PinnedList, NextQueryUsesTheNewList) {
  auto a = answering("192.0.2.1");
  auto b = answering("192.0.2.2");
  // The client is created while no list is pinned, so it can't have taken its servers at
  // construction; it has to look them up for each query.
  auto client = DnsClient::system({.timeout = 2s});
  set_system_nameservers({a->addr()});
  auto first = run(client->lookup_ip("pinned.test"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->addresses, std::vector<IpAddr>{ip("192.0.2.1")});

  // The same client now has to reach the other server. This time it goes through query instead of
  // lookup_ip, so both entry points are seen to follow the list.
  set_system_nameservers({b->addr()});
  auto second = run(client->query("pinned.test", RecordType::A));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  std::vector<IpAddr> addrs;
  (void)collect_answer_addresses(*second, addrs);
  EXPECT_EQ(addrs, std::vector<IpAddr>{ip("192.0.2.2")});
}

TEST_F(PinnedList, DnsmasqAnswersThroughThePinnedList) {
  test::DnsmasqPeer dnsmasq({"--host-record=pinned.test,192.0.2.30"});
  set_system_nameservers({dnsmasq.addr()});
  auto client = DnsClient::system();
  auto r = run(client->lookup_ip("pinned.test"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->addresses, std::vector<IpAddr>{ip("192.0.2.30")});
  // NXDOMAIN comes back as a successful query whose header carries the code. ServFail, by
  // contrast, is turned into an error by the client.
  auto nx = run(client->query("missing.test", RecordType::A));
  ASSERT_TRUE(nx.has_value()) << nx.error().to_string();
  EXPECT_EQ(nx->header.rcode, Rcode::NXDomain);
}

// Each server gets the time left divided by the servers left. With 2s and two servers the silent
// one may use 2s / 2 = 1s, and the second then has the remaining 1s.
TEST(NameserverLoop, SilentFirstServerGetsItsShareOfTheTimeout) {
  auto quiet = silent();
  auto good = answering("192.0.2.1");
  const Bytes q = query_bytes("budget.test", RecordType::A);
  // The budget is long enough for a loaded machine to get the answer well
  // within the second server's share.
  const auto start = Clock::now();
  auto r = run(system_udp_exchange_with_nameservers({quiet->addr(), good->addr()}, 2s, q));
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.1")});
  // The lower bound shows that the first server got its full 1s share, less a little for timer
  // rounding. The upper bound stays under 2s, so the silent server can't have used up the whole
  // timeout.
  EXPECT_GE(elapsed, 995ms);
  EXPECT_LT(elapsed, 1950ms);
  // One datagram only: the query isn't sent again within a server's share.
  EXPECT_EQ(quiet->received(), 1);
}

// The reported duration is the budget of the last server asked, not the caller's 2s. After a first
// wait of 1s, about 2s - 1s = 1s is left for the second server, and that is the figure in the
// error.
TEST(NameserverLoop, EveryServerSilentGivesTheLastBudgetsTimeout) {
  auto one = silent();
  auto two = silent();
  const Bytes q = query_bytes("budget.test", RecordType::A);
  const auto start = Clock::now();
  auto r = run(system_udp_exchange_with_nameservers({one->addr(), two->addr()}, 2s, q));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), ClientError::Kind::Timeout);
  // The second server gets what is left: about half of the timeout (less
  // by as much as the first wait overran).
  EXPECT_LE(r.error().duration(), Duration(1s));
  // Leaves room for the first wait to overrun by up to 250ms on a slow machine: 2s - 1.25s =
  // 750ms.
  EXPECT_GE(r.error().duration(), Duration(750ms));
  // Although the error names about 1s, the two waits together still use the caller's whole
  // timeout.
  EXPECT_GE(elapsed, 1995ms);
  EXPECT_EQ(two->received(), 1);
}

TEST(NameserverLoop, FirstDecodableAnswerWinsWhateverItsCode) {
  auto servfail = std::make_unique<test::ScriptedUdpServer>([](const test::PeerBytes& q) {
    return std::vector<test::PeerBytes>{synthesize_status_response(q, 2)};
  });
  auto good = answering("192.0.2.1");
  const Bytes q = query_bytes("code.test", RecordType::A);
  auto r = run(system_udp_exchange_with_nameservers({servfail->addr(), good->addr()}, 1s, q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The low four bits of byte 3 are the response code, and 2 is ServFail.
  EXPECT_EQ((*r)[3] & 0x0F, 2);
  // A decodable answer ends the loop, so the second server must not have been asked, although it
  // would have given an address.
  EXPECT_EQ(good->received(), 0);

  // Through the client the code becomes the query's error.
  set_system_nameservers({servfail->addr(), good->addr()});
  auto via_client = run(DnsClient::system()->query("code.test", RecordType::A));
  // This test has no fixture to clear the list. It is cleared before the assertion, since a
  // failing ASSERT returns at once and would leave the list to later tests.
  clear_system_nameservers();
  ASSERT_FALSE(via_client.has_value());
  EXPECT_EQ(via_client.error().to_string(), "upstream returned rcode ServFail");
}

// A broken answer ends that server's turn straight away. With another server left the loop moves
// on; with none left, the decode error is what the caller gets.
TEST(NameserverLoop, UndecodableAnswerFallsToTheNextServer) {
  auto garbage = std::make_unique<test::ScriptedUdpServer>([](const test::PeerBytes& q) {
    test::PeerBytes b = synthesize_status_response(q, 0);
    b[7] = 1;  // an answer record promised, none there
    return std::vector<test::PeerBytes>{b};
  });
  auto good = answering("192.0.2.1");
  const Bytes q = query_bytes("decode.test", RecordType::A);
  auto r = run(system_udp_exchange_with_nameservers({garbage->addr(), good->addr()}, 1s, q));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.1")});

  // The kind has to be Decode and not Timeout: the loop doesn't go on waiting for a better
  // datagram from the same server.
  auto alone = run(system_udp_exchange_with_nameservers({garbage->addr()}, 1s, q));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().kind(), ClientError::Kind::Decode);
}

TEST(NameserverLoop, EmptyListAndFailingServers) {
  const Bytes q = query_bytes("empty.test", RecordType::A);
  // No servers means no socket and no wait, just an error that names the cause.
  auto empty = run(system_udp_exchange_with_nameservers({}, 1s, q));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "invalid response: system resolver has no nameservers");

  // A short answer is the last error when nothing better comes.
  auto shorty = std::make_unique<test::ScriptedUdpServer>([](const test::PeerBytes& q) {
    // Eleven bytes is one short of the 12-byte DNS header. An encoded query is longer than that,
    // so the slice stays within it.
    return std::vector<test::PeerBytes>{test::PeerBytes(q.begin(), q.begin() + 11)};
  });
  auto r = run(system_udp_exchange_with_nameservers({shorty->addr()}, 1s, q));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid response: udp response shorter than header");
}

// ---- Through a proxy ---------------------------------------------------------------------------

TEST_F(PinnedList, ProxiedSystemUpstreamNeedsAPinnedList) {
  // A direct client falls back to the resolver library when nothing is pinned. A proxied one
  // doesn't, as the first half of this test shows by getting an error.
  auto proxy = std::make_shared<test::TestProxy>("px", test::TestProxy::Options{});
  auto client = DnsClient::system({.timeout = 2s})->with_named_proxy("px", proxy);
  auto r = run(client->query("p.test", RecordType::A));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "io: the operating system has no active DNS servers");
  // The missing list is noticed before any connection is attempted, so the proxy sees no dial.
  EXPECT_EQ(proxy->dials(), 0);

  // With a list, each server is asked over TCP through the proxy.
  test::DnsmasqPeer dnsmasq({"--host-record=proxied.test,192.0.2.40"});
  // A port with no listener stands first in the list, so the lookup succeeds only if a failed dial
  // moves on to the next server.
  const SocketAddr closed(ip("127.0.0.1"), test::free_port());
  set_system_nameservers({closed, dnsmasq.addr()});
  auto ok = run(client->lookup_ip("proxied.test"));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->addresses, std::vector<IpAddr>{ip("192.0.2.40")});
  // The last dial went to the second server, which confirms that the answer came through the proxy
  // and not around it.
  EXPECT_EQ(proxy->last_metadata().destination_port, dnsmasq.port());
}

// ---- Resolver library, in a namespace of its own -----------------------------------------------

// In the namespace child: loopback up, a private mount namespace with
// /etc/resolv.conf pointing at 127.0.0.1, and dnsmasq on 127.0.0.1:53.
std::unique_ptr<test::DnsmasqPeer> library_setup() {
  // Loopback starts down in a new network namespace, and until it is up nothing can be reached on
  // 127.0.0.1. Each step that the machine may not permit skips the test instead of failing it.
  if (!quarn::test::link_up("lo")) quarn::test::netns_skip("cannot bring loopback up");
  if (const auto m = test_support::missing_program(test::kDnsmasqPath); !m.empty()) quarn::test::netns_skip(m);
  if (::unshare(CLONE_NEWNS) != 0) quarn::test::netns_skip("cannot create a mount namespace");
  // A new mount namespace can still share mount events with the one it was copied from. Making the
  // whole tree private first keeps the bind mount below from showing up on the host's
  // /etc/resolv.conf.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    quarn::test::netns_skip("cannot make mounts private");
  }
  // The process ID keeps test processes that run at the same time from writing the same file.
  const std::string conf = "/tmp/quarn-resolv-" + std::to_string(::getpid()) + ".conf";
  {
    // The inner block closes the stream, so the text is flushed to the file before it is mounted.
    std::ofstream out(conf);
    // One attempt of one second keeps the library call short when nothing answers. The timeout
    // test relies on this second being longer than its own limit.
    out << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  // The result is kept so that the file is unlinked on failure as well. A bind mount holds the
  // file itself and not its name, so the contents stay readable at /etc/resolv.conf after the
  // unlink.
  const bool mounted = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf.c_str());
  if (!mounted) quarn::test::netns_skip("cannot bind-mount /etc/resolv.conf");
  // A nameserver line in resolv.conf has no port, so the server has to be on 53. v4only.test has
  // no IPv6 address, which gives the no-data case for AAAA. The caller must hold the returned
  // pointer for as long as it needs answers.
  return std::make_unique<test::DnsmasqPeer>(
      std::vector<std::string>{"--host-record=exists.test,192.0.2.9", "--host-record=v4only.test,192.0.2.10"}, 53);
}

TEST(ResolverLibrary, AnswersNxdomainAndNoData) {
  QUARN_IN_NETNS([] {
    auto dnsmasq = library_setup();
    // The response must carry the caller's ID. 0x0102 would show swapped bytes, and 0xFEDC has the
    // top bit set, which would show a signed conversion.
    for (std::uint16_t id : {std::uint16_t(0x0102), std::uint16_t(0xFEDC)}) {
      const Bytes q = query_bytes("exists.test", RecordType::A, id);
      auto r = run(system_exchange(2s, q));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      auto m = decode(*r);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->header.id, id);
      EXPECT_TRUE(m->header.qr);
      EXPECT_EQ(answer_addresses(*r), std::vector<IpAddr>{ip("192.0.2.9")});
    }

    const Bytes nx = query_bytes("missing.test", RecordType::A, 0x5555);
    auto r_nx = run(system_exchange(2s, nx));
    ASSERT_TRUE(r_nx.has_value()) << r_nx.error().to_string();
    // Comparing whole messages shows that nothing beyond the header and the question is handed
    // back, and that the caller's ID is kept.
    EXPECT_EQ(test::to_hex(*r_nx), test::to_hex(synthesize_status_response(nx, 3)));

    const Bytes nodata = query_bytes("v4only.test", RecordType::AAAA, 0x6666);
    auto r_nodata = run(system_exchange(2s, nodata));
    ASSERT_TRUE(r_nodata.has_value()) << r_nodata.error().to_string();
    // The name exists but has no AAAA record, so the code is 0 with no answers, where the missing
    // name above gave 3.
    EXPECT_EQ(test::to_hex(*r_nodata), test::to_hex(synthesize_status_response(nodata, 0)));

    // Two questions: the library is asked the first one only.
    Message two = make_query(test::name("exists.test"), RecordType::A, {.id = 0x7777});
    two.questions.emplace_back(test::name("v4only.test"), RecordType::A);
    auto two_wire = encode(two);
    ASSERT_TRUE(two_wire.has_value());
    auto r_two = run(system_exchange(2s, *two_wire));
    ASSERT_TRUE(r_two.has_value()) << r_two.error().to_string();
    EXPECT_EQ(answer_addresses(*r_two), std::vector<IpAddr>{ip("192.0.2.9")});
  });
}

TEST(ResolverLibrary, BadQueriesAndTimeout) {
  // A bare header with a question count of 0 decodes without error, so it needs a refusal of its
  // own. The six bytes further down are shorter than a header and fail in decoding. Both run
  // outside the namespace, since the message alone has to decide the outcome.
  const Bytes empty_question = hex("abcd 0100 0000 0000 0000 0000");
  auto r = run(system_exchange(1s, empty_question));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid response: system query has no question");

  auto broken = run(system_exchange(1s, hex("abcd 0100 0001")));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ClientError::Kind::Decode);

  // A resolver that never answers: the wait ends at the timeout while the
  // library call runs on.
  QUARN_IN_NETNS([] {
    auto dnsmasq = library_setup();
    // The setup is wanted here only for its resolv.conf. The server has to go before the bind
    // below can take port 53.
    dnsmasq.reset();
    // Port 53 taken by a socket that reads nothing.
    const int quiet = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = quarn::test::ipv4_sockaddr("127.0.0.1");
    sa.sin_port = htons(53);
    // The bound socket takes the datagrams in without a reply. With nothing bound, loopback would
    // refuse them and the library could return early, which would not exercise the timeout.
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const auto start = Clock::now();
    auto t = run(system_exchange(300ms, query_bytes("exists.test", RecordType::A)));
    // 900ms lies between the 300ms asked for and the library's own one-second attempt, so passing
    // means that the caller's timeout ended the wait and not the library giving up.
    EXPECT_LT(Clock::now() - start, 900ms);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().to_string(), "query timed out after 300ms");
    ::close(quiet);
  });
}

TEST(ResolverLibrary, ClientUsesTheLibraryWithoutAPinnedList) {
  QUARN_IN_NETNS([] {
    auto dnsmasq = library_setup();
    clear_system_nameservers();
    auto client = DnsClient::system({.timeout = 3s});
    auto via_library = run(client->lookup_ip("exists.test"));
    ASSERT_TRUE(via_library.has_value()) << via_library.error().to_string();
    EXPECT_EQ(via_library->addresses, std::vector<IpAddr>{ip("192.0.2.9")});

    auto pinned = answering("192.0.2.50");
    // Pinning a list takes effect on the existing client and goes ahead of the library.
    set_system_nameservers({pinned->addr()});
    auto via_pin = run(client->lookup_ip("exists.test"));
    ASSERT_TRUE(via_pin.has_value()) << via_pin.error().to_string();
    EXPECT_EQ(via_pin->addresses, std::vector<IpAddr>{ip("192.0.2.50")});

    clear_system_nameservers();
    auto again = run(client->query("missing.test", RecordType::A));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // The pinned responder would have given an address for this name too, so NXDOMAIN shows that
    // the client is back on the library path.
    EXPECT_EQ(again->header.rcode, Rcode::NXDomain);
    EXPECT_TRUE(again->questions[0].name.equals_text("missing.test"));
  });
}

}  // namespace
}  // namespace quarn::dns
