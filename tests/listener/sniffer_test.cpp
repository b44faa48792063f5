// The sniffer: ClientHello server names from openssl s_client, HTTP Host
// headers, QUIC Initial keys against the published vectors, QUIC Initials
// from ngtcp2's client and the per-flow holding of QUIC datagrams.

#include "listener/sniffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listener_peers.h"
#include "quic_test_packets.h"

namespace quarn::listener {
namespace {

using namespace std::chrono_literals;

// Feeds captured and hand-built payloads to the sniffer's parsers and to SnifferRuntime, then
// checks the name found and what is written into the flow's Metadata. The two capture fixtures
// fetch one ClientHello before their first test and share it through a static that the tests only
// read. The QUIC holding tests cut that message into CRYPTO frames, seal them as Initials and pass
// them one by one to process_quic_bytes. Its answer (Hold, Release or Pass) depends on the
// datagrams the same runtime saw before, so the order of calls matters and a runtime is not shared
// between tests.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Testing i + 1 rather than size() - 1 keeps the empty string from wrapping around, and drops an
  // odd last digit. A pair that does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, in lower case, because the results are compared as text with the vectors:
    // 0xc0 gives d[12] and d[0], "c0".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A view, not a copy: the characters must outlive the span. A temporary string is fine only within
// the full expression that makes it.
ConstByteSpan bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

SnifferConfig enabled_config() {
  SnifferConfig c;
  // Sniffing is off in a default SnifferConfig, as the last check of
  // DomainDestinationsFollowParsePureIpAndForceDomain shows.
  c.enable = true;
  return c;
}

Metadata tcp_to(std::uint16_t port, std::string_view host = {}) {
  Metadata m;
  m.source_ip = IpAddr::v4(127, 0, 0, 1);
  m.source_port = 50000;
  m.destination_ip = IpAddr::v4(192, 0, 2, 10);
  m.destination_port = port;
  // An empty host stands for a client that named its destination by address only. Tests also rely
  // on it to see whether a sniffed name was written over the destination.
  m.host = ShortStr(host);
  return m;
}

// ---- QUIC Initial keys: RFC 9001 appendix A.1 and RFC 9369 appendix A.1 ----

struct KeyVector {
  std::uint32_t version;
  const char* secret;
  const char* key;
  const char* iv;
  const char* hp;
};

class InitialKeyVectors : public ::testing::TestWithParam<KeyVector> {};

TEST_P(InitialKeyVectors, MatchPublishedValues) {
  const auto& v = GetParam();
  // Both versions' vectors start from this connection id, so the version passed to the derivation
  // is the only input that differs between the two runs.
  const auto dcid = unhex("8394c8f03e515708");
  const auto k = derive_client_initial_keys(dcid, v.version);
  ASSERT_TRUE(k);
  // The lengths are in bytes and must fit the strings above: a 32-byte secret is 64 hex digits,
  // the 16-byte keys are 32 and the 12-byte IV is 24.
  EXPECT_EQ(hex(k->secret, 32), v.secret);
  EXPECT_EQ(hex(k->key, 16), v.key);
  EXPECT_EQ(hex(k->iv, 12), v.iv);
  EXPECT_EQ(hex(k->hp, 16), v.hp);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc, InitialKeyVectors,
    ::testing::Values(KeyVector{kQuicV1, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
                                "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
                                "9f50449e04a0e810283a1e9933adedd2"},
                      KeyVector{kQuicV2, "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
                                "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
                                "45b95e15235d6f45a6b19cbcb0294ba9"}));

// ---- TLS ClientHello from openssl s_client --------------------------------

class ClientHelloCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves hello_ empty instead of failing here; SetUp then deals with the missing program for
    // each test.
    if (!test_support::have_program(listener::test::kOpenssl)) return;
    // The mixed case gives the lower-casing checks something to change.
    hello_ = listener::test::capture_client_hello("Www.Example.COM");
  }
  void SetUp() override {
    // Must come before the check for an empty capture, or a machine without openssl would be
    // reported as a failed capture.
    QUARN_REQUIRE_PROGRAM(listener::test::kOpenssl);
    ASSERT_FALSE(hello_.empty()) << "no ClientHello captured from openssl s_client";
  }
  // Static because gtest builds a new fixture object for each test, while the capture has to last
  // for the whole suite.
  static inline std::vector<std::uint8_t> hello_;
};

TEST_F(ClientHelloCapture, ServerNameIsLowered) {
  const auto host = sniff_tls_record(hello_);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->view(), "www.example.com");
}

TEST_F(ClientHelloCapture, SniffBytesAppliesByOverrideSetting) {
  // sniff_host is filled in both rounds; the setting only decides whether host is replaced as
  // well. The runtime and the Metadata are made anew so that the first round cannot feed the
  // second.
  for (bool override_dst : {false, true}) {
    auto cfg = enabled_config();
    cfg.override_destination = override_dst;
    SnifferRuntime rt(cfg);
    auto m = tcp_to(443);
    ASSERT_TRUE(rt.payload_complete(hello_, 443));
    EXPECT_TRUE(rt.sniff_bytes(hello_, m));
    EXPECT_EQ(m.sniff_host.view(), "www.example.com");
    EXPECT_EQ(m.host.view(), override_dst ? "www.example.com" : "");
  }
}

TEST_F(ClientHelloCapture, SplitRecordIsIncompleteAndYieldsNothing) {
  SnifferRuntime rt(enabled_config());
  // The record header is five bytes: type, version (2) and length (2). A cut at 3 ends before the
  // length, a cut at 5 leaves a header without a body, and the other two leave fewer bytes than
  // the length announces.
  for (std::size_t cut : {std::size_t(3), std::size_t(5), hello_.size() / 2, hello_.size() - 1}) {
    const ConstByteSpan part(hello_.data(), cut);
    auto m = tcp_to(443);
    EXPECT_FALSE(rt.payload_complete(part, 443)) << cut;
    EXPECT_FALSE(rt.sniff_bytes(part, m)) << cut;
  }
}

TEST_F(ClientHelloCapture, EveryTruncationOfTheHandshakeIsSafe) {
  // sniff_tls_handshake starts at the handshake message, so the record header goes first;
  // sniff_tls_record above takes the record with it.
  const ConstByteSpan body = ConstByteSpan(hello_).subspan(5);
  // The result is dropped because a prefix may or may not already hold the name. What is tested is
  // that the parser returns for each length, from 0 up to and including the whole message.
  for (std::size_t n = 0; n <= body.size(); ++n) (void)sniff_tls_handshake(body.first(n));
}

TEST_F(ClientHelloCapture, SkipDomainAndIpLiteralsAreRefused) {
  auto cfg = enabled_config();
  cfg.skip_domain = {"+.example.com"};
  SnifferRuntime rt(cfg);
  auto m = tcp_to(443);
  EXPECT_FALSE(rt.sniff_bytes(hello_, m));
  EXPECT_TRUE(m.sniff_host.view().empty());
  // This runtime has no skip list, so the refusals below come from the names being addresses. They
  // hold although the override argument is true, and host stays empty.
  SnifferRuntime plain(enabled_config());
  EXPECT_FALSE(plain.maybe_apply_sniff_with_override("10.0.0.1", m, true));
  EXPECT_FALSE(plain.maybe_apply_sniff_with_override("2001:db8::1", m, true));
  EXPECT_TRUE(m.host.view().empty());
}

// ---- HTTP Host ------------------------------------------------------------

struct HostCase {
  const char* request;
  const char* host;  // nullptr: none
};

class HttpHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(HttpHost, Extracts) {
  const auto& c = GetParam();
  const auto host = sniff_http_host(bytes(c.request));
  if (c.host == nullptr) {
    EXPECT_FALSE(host) << c.request;
  } else {
    ASSERT_TRUE(host) << c.request;
    EXPECT_EQ(host->view(), c.host);
  }
}

// Spaces around the value, the port and IPv6 brackets are stripped: "  a.example:8080 " gives
// "a.example". A Host line that ended in CRLF counts even if the blank line has not arrived, but
// "partial.exa" without CRLF may be cut short and gives nothing. An unclosed bracket, an empty
// name before ":80", a space in an earlier field name and an unsupported protocol version each
// give no host.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpHost,
    ::testing::Values(HostCase{"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", "example.com"},
                      HostCase{"GET / HTTP/1.1\r\nhOsT:  a.example:8080 \r\nAccept: */*\r\n\r\n", "a.example"},
                      HostCase{"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "2001:db8::1"},
                      HostCase{"GET / HTTP/1.1\r\nHost: [2001:db8::1\r\n\r\n", nullptr},
                      HostCase{"GET / HTTP/1.1\r\nHost: partial.example\r\n", "partial.example"},
                      HostCase{"GET / HTTP/1.1\r\nHost: partial.exa", nullptr},
                      HostCase{"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", nullptr},
                      HostCase{"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", nullptr},
                      HostCase{"GET / HTTP/1.1\r\nBad Header: x\r\nHost: a\r\n\r\n", nullptr},
                      HostCase{"\x16\x03\x01\x00\x10", nullptr},
                      HostCase{"GET / HTTP/2.0\r\nHost: a\r\n\r\n", nullptr}));

TEST(HttpHost, MoreThan32FieldsIsRefused) {
  std::string req = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 32; ++i) req += "X-" + std::to_string(i) + ": v\r\n";
  std::string ok = req.substr(0, req.size()) ;
  // 32 fields, then Host as the 33rd.
  req += "Host: a.example\r\n\r\n";
  EXPECT_FALSE(sniff_http_host(bytes(req)));
  ok = "GET / HTTP/1.1\r\nHost: a.example\r\n";
  // Host and these 31 make 32 fields, the largest number accepted; the request above had 33.
  for (int i = 0; i < 31; ++i) ok += "X-" + std::to_string(i) + ": v\r\n";
  ok += "\r\n";
  EXPECT_TRUE(sniff_http_host(bytes(ok)));
}

// ---- Port map and host filter --------------------------------------------

TEST(SnifferRuntime, PortListedForBothIsSniffedAsHttp) {
  auto cfg = enabled_config();
  cfg.tls_ports = {8000};
  cfg.http_ports = {8000};
  SnifferRuntime rt(cfg);
  auto m = tcp_to(8000);
  EXPECT_TRUE(rt.sniff_bytes(bytes("GET / HTTP/1.1\r\nHost: h.example\r\n\r\n"), m));
  EXPECT_EQ(m.sniff_host.view(), "h.example");
  // On a sniffed port a request line without its fields is incomplete, so the caller should wait
  // for more. Port 9 is in neither list, so any payload there counts as complete.
  EXPECT_FALSE(rt.payload_complete(bytes("GET / HTTP/1.1\r\n"), 8000));
  EXPECT_TRUE(rt.payload_complete(bytes("anything"), 9));
}

TEST(SnifferRuntime, DomainDestinationsFollowParsePureIpAndForceDomain) {
  // With parse_pure_ip, only destinations without a host or with an address as host are sniffed,
  // unless force_domain matches the name. Without it, a named destination is sniffed too.
  struct Case {
    bool parse_pure_ip;
    const char* host;
    bool sniffed;
  } cases[] = {{true, "", true},           {true, "10.1.2.3", true}, {true, "other.example", false},
               {true, "a.forced.example", true}, {false, "other.example", true}};
  for (const auto& c : cases) {
    auto cfg = enabled_config();
    cfg.parse_pure_ip = c.parse_pure_ip;
    cfg.force_domain = {"+.forced.example"};
    SnifferRuntime rt(cfg);
    EXPECT_EQ(rt.should_sniff(tcp_to(443, c.host)), c.sniffed) << c.host;
  }
  SnifferRuntime off{SnifferConfig{}};
  EXPECT_FALSE(off.should_sniff(tcp_to(443)));
}

// ---- QUIC ----------------------------------------------------------------

Metadata udp_flow(std::uint16_t sport, std::uint16_t dport = 443) {
  Metadata m = tcp_to(dport);
  m.network = Network::Udp;
  // The tests tell flows apart by source port alone; the addresses are the same for all of them.
  m.source_port = sport;
  return m;
}

// Debian's ngtcp2 client (0.12) speaks QUIC version 1 and the version 2
// draft; it names the server "localhost" in its ClientHello when given an
// address. Version 2 proper is covered by the key vectors and the sealed
// packets below.
TEST(QuicFromNgtcp2, FirstV1InitialYieldsTheServerName) {
  QUARN_REQUIRE_PROGRAM(listener::test::kGtlsClient);
  const auto datagrams = listener::test::capture_quic_initials("v1", "127.0.0.1");
  ASSERT_FALSE(datagrams.empty());
  const auto hdr = parse_initial_header(datagrams[0]);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->version, kQuicV1);
  SnifferRuntime rt(enabled_config());
  auto m = udp_flow(40000);
  const auto out = rt.process_quic_bytes(datagrams[0], m);
  ASSERT_EQ(out.kind, QuicSniffOutcome::Kind::Release);
  ASSERT_EQ(out.datagrams.size(), 1u);
  // The caller gets back the very bytes it handed in, still encrypted, to send on.
  EXPECT_EQ(out.datagrams[0], datagrams[0]);
  EXPECT_EQ(m.sniff_host.view(), "localhost");
  EXPECT_EQ(rt.pending_quic_flows(), 0u);
}

TEST(QuicFromNgtcp2, DraftVersionInitialPasses) {
  QUARN_REQUIRE_PROGRAM(listener::test::kGtlsClient);
  const auto datagrams = listener::test::capture_quic_initials("v2draft", "127.0.0.1");
  ASSERT_FALSE(datagrams.empty());
  SnifferRuntime rt(enabled_config());
  auto m = udp_flow(40005);
  EXPECT_EQ(rt.process_quic_bytes(datagrams[0], m).kind, QuicSniffOutcome::Kind::Pass);
  EXPECT_TRUE(m.sniff_host.view().empty());
}

// The server name of the ClientHello below.
constexpr std::string_view kSplitName = "split.example.org";

// A ClientHello for sealing into Initials.
std::vector<std::uint8_t> client_hello_message() {
  if (!test_support::have_program(listener::test::kOpenssl)) return {};
  auto rec = listener::test::capture_client_hello(std::string(kSplitName));
  // Five bytes of record header and at least one of message; with less, the begin() + 5 below
  // would leave nothing or run past the end.
  if (rec.size() < 6) return {};
  // CRYPTO frames carry the handshake message without the TLS record header.
  return std::vector<std::uint8_t>(rec.begin() + 5, rec.end());
}

class QuicHolding : public ::testing::Test {
 protected:
  // The cases that are not about the hold's timeout hold for far longer than
  // a busy machine takes to seal their datagrams, so that only the rule each
  // case is about releases them.
  static SnifferConfig holding_config() {
    SnifferConfig c = enabled_config();
    c.timeout = std::chrono::seconds(60);
    return c;
  }
  // The split points sit inside the server name, so that neither side of a
  // split holds it whole: the sniffer takes the name from a ClientHello's
  // first bytes as soon as they hold it, and where it lies depends on
  // openssl's extensions (a longer key share puts it before the middle).
  static void SetUpTestSuite() {
    hello_ = client_hello_message();
    const auto at = std::search(hello_.begin(), hello_.end(), kSplitName.begin(), kSplitName.end());
    // The name has 17 characters, so the cut falls 8 into it: "split.ex" on one side, "ample.org"
    // on the other. 0 marks a name that was not found; a real cut is at least 8.
    cut_ = at == hello_.end() ? 0 : std::size_t(at - hello_.begin()) + kSplitName.size() / 2;
  }
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM(listener::test::kOpenssl);
    ASSERT_FALSE(hello_.empty()) << "no ClientHello captured from openssl s_client";
    ASSERT_NE(cut_, 0u) << "the captured ClientHello does not name " << kSplitName;
  }
  std::vector<std::uint8_t> initial(std::uint32_t version, std::size_t from, std::size_t to, std::uint16_t pn,
                                    const std::vector<std::uint8_t>& dcid = {1, 2, 3, 4, 5, 6, 7, 8}) {
    // The frame carries hello_[from, to), and from is also its stream offset, so the sniffer can
    // put pieces in place. The default dcid is the same for all calls, which keeps their packets
    // in one connection attempt.
    return listener::test::seal_initial(version, dcid, listener::test::crypto_frame(from, hello_.data() + from, to - from),
                                        pn);
  }
  static inline std::vector<std::uint8_t> hello_;
  static inline std::size_t cut_ = 0;  // inside the server name
};

TEST_F(QuicHolding, ClientHelloOverTwoDatagramsIsHeldThenReleased) {
  for (auto version : {kQuicV1, kQuicV2}) {
    SnifferRuntime rt(holding_config());
    auto m = udp_flow(40001);
    const auto first = initial(version, 0, cut_, 0);
    const auto second = initial(version, cut_, hello_.size(), 1);
    EXPECT_EQ(rt.process_quic_bytes(first, m).kind, QuicSniffOutcome::Kind::Hold);
    const auto out = rt.process_quic_bytes(second, m);
    ASSERT_EQ(out.kind, QuicSniffOutcome::Kind::Release);
    ASSERT_EQ(out.datagrams.size(), 2u);
    EXPECT_EQ(out.datagrams[0], first);
    EXPECT_EQ(out.datagrams[1], second);
    EXPECT_EQ(m.sniff_host.view(), kSplitName);
  }
}

TEST_F(QuicHolding, FragmentsInReverseOrderAreReassembled) {
  SnifferRuntime rt(holding_config());
  auto m = udp_flow(40002);
  // The tail comes first and with the lower packet number, so only the CRYPTO offsets can give the
  // right order.
  EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, cut_, hello_.size(), 0), m).kind, QuicSniffOutcome::Kind::Hold);
  EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, cut_, 1), m).kind, QuicSniffOutcome::Kind::Release);
  EXPECT_EQ(m.sniff_host.view(), kSplitName);
}

TEST_F(QuicHolding, NonInitialReleasesTheHeldDatagramsAndItself) {
  SnifferRuntime rt(holding_config());
  auto m = udp_flow(40003);
  // Twenty bytes end inside the ClientHello's random field, well before any server name.
  const auto first = initial(kQuicV1, 0, 20, 0);
  EXPECT_EQ(rt.process_quic_bytes(first, m).kind, QuicSniffOutcome::Kind::Hold);
  // The top bit of 0x40 is clear, which marks a short header and so not an Initial.
  const std::vector<std::uint8_t> short_header{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto out = rt.process_quic_bytes(short_header, m);
  ASSERT_EQ(out.kind, QuicSniffOutcome::Kind::Release);
  ASSERT_EQ(out.datagrams.size(), 2u);
  EXPECT_EQ(out.datagrams[1], short_header);
  // The release also forgot the flow: the same datagram now finds nothing held and passes.
  EXPECT_EQ(rt.process_quic_bytes(short_header, m).kind, QuicSniffOutcome::Kind::Pass);
}

TEST_F(QuicHolding, EighthFruitlessInitialReleasesAll) {
  SnifferRuntime rt(holding_config());
  auto m = udp_flow(40004);
  // Each packet repeats the same ten bytes under a new packet number, so the flow grows in
  // datagrams but never gets nearer to a name.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, 10, std::uint16_t(i)), m).kind, QuicSniffOutcome::Kind::Hold);
  }
  const auto out = rt.process_quic_bytes(initial(kQuicV1, 0, 10, 7), m);
  ASSERT_EQ(out.kind, QuicSniffOutcome::Kind::Release);
  EXPECT_EQ(out.datagrams.size(), 8u);
}

TEST_F(QuicHolding, FlowLimitPassesTheNextFlow) {
  auto cfg = enabled_config();
  cfg.timeout = 10s;
  SnifferRuntime rt(cfg);
  // Source ports 41000 to 41031 fill the 32 places. The 33rd flow passes unsniffed and pushes no
  // earlier flow out, and the long timeout keeps the first ones from expiring meanwhile.
  for (std::uint16_t i = 0; i < 32; ++i) {
    auto m = udp_flow(41000 + i);
    EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, 10, 0), m).kind, QuicSniffOutcome::Kind::Hold);
  }
  auto m = udp_flow(42000);
  EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, 10, 0), m).kind, QuicSniffOutcome::Kind::Pass);
}

TEST_F(QuicHolding, StaleFlowIsDiscardedByAnotherFlowsInitial) {
  auto cfg = enabled_config();
  cfg.timeout = 20ms;
  SnifferRuntime rt(cfg);
  auto a = udp_flow(43000);
  EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, 10, 0), a).kind, QuicSniffOutcome::Kind::Hold);
  // Longer than the 20 ms timeout, so flow a is stale by the time flow b's Initial arrives.
  std::this_thread::sleep_for(30ms);
  auto b = udp_flow(43001);
  EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, 10, 0), b).kind, QuicSniffOutcome::Kind::Hold);
  EXPECT_EQ(rt.pending_quic_flows(), 1u);
  // Flow a starts over: nothing of it is held any more.
  const std::vector<std::uint8_t> short_header{0x40, 1, 2, 3};
  // Release here would mean that a datagram of flow a was still held.
  EXPECT_EQ(rt.process_quic_bytes(short_header, a).kind, QuicSniffOutcome::Kind::Pass);
}

TEST_F(QuicHolding, NewDcidReleasesThePreviousAttempt) {
  SnifferRuntime rt(holding_config());
  auto m = udp_flow(43100);
  EXPECT_EQ(rt.process_quic_bytes(initial(kQuicV1, 0, 10, 0), m).kind, QuicSniffOutcome::Kind::Hold);
  // The Initial keys derive from the connection id, so this packet belongs to a new attempt. It
  // would be held on its own, but here it leaves together with the one held before it.
  const auto out = rt.process_quic_bytes(initial(kQuicV1, 0, 10, 0, {9, 9, 9, 9}), m);
  ASSERT_EQ(out.kind, QuicSniffOutcome::Kind::Release);
  EXPECT_EQ(out.datagrams.size(), 2u);
}

TEST_F(QuicHolding, CryptoBeyondTheStreamLimitEndsTheAttempt) {
  std::vector<CryptoFragment> none;
  std::vector<std::uint8_t> big(500, 0);
  // The frame covers stream offsets 16000 to 16500.
  const auto frame = listener::test::crypto_frame(16000, big.data(), big.size());
  const auto pkt = listener::test::seal_initial(kQuicV1, {1, 2, 3, 4}, frame, 0);
  EXPECT_FALSE(sniff_quic_datagrams({pkt}));
}

TEST(QuicHeader, OtherVersionsAndPortsPass) {
  SnifferRuntime rt(enabled_config());
  auto m = udp_flow(44000);
  // A long header whose version field is 0xff00001d, neither kQuicV1 nor kQuicV2.
  std::vector<std::uint8_t> draft{0xC0, 0xff, 0x00, 0x00, 0x1d, 0x04, 1, 2, 3, 4, 0, 0, 0x01, 0};
  EXPECT_FALSE(parse_initial_header(draft));
  EXPECT_EQ(rt.process_quic_bytes(draft, m).kind, QuicSniffOutcome::Kind::Pass);
  auto other_port = udp_flow(44001, 53);
  EXPECT_EQ(rt.process_quic_bytes(draft, other_port).kind, QuicSniffOutcome::Kind::Pass);
}

TEST(QuicVarint, Lengths) {
  // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. In 0x7b 0xbd they are
  // 01, so two bytes are read: 0x3b * 256 + 0xbd = 15293. A lone 0x7b lacks its second byte and
  // gives no value.
  struct Case {
    std::vector<std::uint8_t> in;
    std::optional<std::uint64_t> value;
    std::size_t pos;
  } cases[] = {{{0x25}, 37, 1},
               {{0x7b, 0xbd}, 15293, 2},
               {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333, 4},
               {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull, 8},
               {{0x7b}, std::nullopt, 0},
               {{}, std::nullopt, 0}};
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(read_varint(c.in, pos), c.value);
    // The position moves past the bytes read on success and stays put on failure.
    EXPECT_EQ(pos, c.pos);
  }
}

}  // namespace
}  // namespace quarn::listener
