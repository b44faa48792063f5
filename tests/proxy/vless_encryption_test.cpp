// VLESS encryption: the setting's parse and padding rules as tables, the
// record stream over scripted streams (record sizes, header limits, ends of
// stream, the 0-RTT ticket refusal), and end to end through the test server
// (tests/support/vless_enc_server.cpp) in front of v2ray's plain VLESS
// inbound to an nginx origin: every masking mode, 1-RTT and 0-RTT, a ticket
// refused after a server restart, and a relay chain of X25519 and ML-KEM-768.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>

#include "common/base64.h"
#include "common/wrapped_proxy.h"
#include "proxy/vless.h"
#include "proxy/vless_encryption.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/transport_peers.h"
#include "common/tuning.h"
#include "tests/support/loopback_acceptor.h"
#include "tests/support/required_peer.h"
#include "tests/support/wait.h"
#include "tests/support/scripted_conn.h"
#include "tests/support/vless_enc_server.h"

namespace quarn {
namespace {

using namespace vless::encryption;
using Bytes = std::vector<std::uint8_t>;
using proxy_test::build_proxy;
using proxy_test::NginxPeer;
using proxy_test::origin;
using proxy_test::run;
using proxy_test::V2rayPeer;
using test_support::ScriptedConn;
using test_support::VlessEncTestServer;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string x25519_text(std::size_t bytes) { return base64_url_encode_nopad(Bytes(bytes, 0x42)); }

// ---- Settings -------------------------------------------------------------------

TEST(VlessEncryptionParse, Values) {
  const std::string key = x25519_text(32);
  const std::string mlkem = base64_url_encode_nopad(VlessEncTestServer::mlkem_key().public_bytes);
  const std::string invalid_prefix = "invalid VLESS encryption value `";
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"mlkem768x25519plus.native.1rtt." + key, ""},
      {"mlkem768x25519plus.xorpub.0rtt." + key + ".100-35-75", ""},
      {"mlkem768x25519plus.random.1rtt.100-35-75." + key + ".75-0-111.50-0-3333", ""},
      {"mlkem768x25519plus.native.1rtt", invalid_prefix + "mlkem768x25519plus.native.1rtt`"},
      {"mlkem768x25519.native.1rtt." + key, invalid_prefix + "mlkem768x25519.native.1rtt." + key + "`"},
      {"mlkem768x25519plus.plain.1rtt." + key, invalid_prefix + "mlkem768x25519plus.plain.1rtt." + key + "`"},
      {"mlkem768x25519plus.native.2rtt." + key, invalid_prefix + "mlkem768x25519plus.native.2rtt." + key + "`"},
      {"mlkem768x25519plus.native.1rtt." + x25519_text(31),
       invalid_prefix + "mlkem768x25519plus.native.1rtt." + x25519_text(31) + "`"},
      {"mlkem768x25519plus.native.1rtt." + x25519_text(33),
       invalid_prefix + "mlkem768x25519plus.native.1rtt." + x25519_text(33) + "`"},
      {"mlkem768x25519plus.native.1rtt." + key + "=",
       invalid_prefix + "mlkem768x25519plus.native.1rtt." + key + "=`"},
      // 1184 bytes of FF: coefficients above q.
      {"mlkem768x25519plus.native.1rtt." + base64_url_encode_nopad(Bytes(1184, 0xFF)),
       invalid_prefix + "mlkem768x25519plus.native.1rtt." + base64_url_encode_nopad(Bytes(1184, 0xFF)) + "`"},
      {"mlkem768x25519plus.native.1rtt.100-35-35", "VLESS encryption requires at least one server public key"},
      {"mlkem768x25519plus.native.1rtt." + key + ".100-10000000-20000000",
       invalid_prefix + "mlkem768x25519plus.native.1rtt." + key + ".100-10000000-20000000`"},
      {"mlkem768x25519plus.native.1rtt." + key + ".99-100-200",
       "first VLESS encryption padding length must not be smaller than 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 80));
    auto parsed = Client::parse(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  auto chain = Client::parse("mlkem768x25519plus.native.0rtt." + key + "." + mlkem);
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->relays_length(), 64u + 1120u - 32u);
  EXPECT_TRUE((*chain)->zero_rtt());
  ASSERT_EQ((*chain)->relay_keys().size(), 2u);
  EXPECT_FALSE((*chain)->relay_keys()[0].mlkem);
  EXPECT_TRUE((*chain)->relay_keys()[1].mlkem);
  auto interleaved = Client::parse("mlkem768x25519plus.random.1rtt.100-35-75." + key + ".75-0-111.50-0-3333");
  ASSERT_TRUE(interleaved);
  EXPECT_EQ((*interleaved)->xor_mode(), XorMode::Random);
  EXPECT_EQ((*interleaved)->padding().lengths, (std::vector<PaddingRange>{{100, 35, 75}, {50, 0, 3333}}));
  EXPECT_EQ((*interleaved)->padding().gaps, (std::vector<PaddingRange>{{75, 0, 111}}));
}

TEST(VlessEncryptionParse, Padding) {
  struct Case {
    const char* text;
    std::vector<PaddingRange> lengths;
    std::vector<PaddingRange> gaps;
    const char* error;
  };
  const Case cases[] = {
      {"", {}, {}, nullptr},
      {"100-35-75.75-0-111.50-0-3333", {{100, 35, 75}, {50, 0, 3333}}, {{75, 0, 111}}, nullptr},
      {"100-40-50-7", {{100, 40, 50}}, {}, nullptr},
      {"+100-+35-+35", {{100, 35, 35}}, {}, nullptr},
      {"100-35-65553", {{100, 35, 65553}}, {}, nullptr},
      {"99-100-200", {}, {}, "first VLESS encryption padding length must not be smaller than 35"},
      {"100-34-200", {}, {}, "first VLESS encryption padding length must not be smaller than 35"},
      {"100-35-34", {}, {}, "invalid VLESS encryption padding `100-35-34`"},
      {"100-35", {}, {}, "invalid VLESS encryption padding `100-35`"},
      {"100--35", {}, {}, "invalid VLESS encryption padding `100--35`"},
      {"100-35-x", {}, {}, "invalid VLESS encryption padding `100-35-x`"},
      {"100-35-4294967296", {}, {}, "invalid VLESS encryption padding `100-35-4294967296`"},
      {"100-35-35.-1-0-1", {}, {}, "invalid VLESS encryption padding `-1-0-1`"},
      {"100-35-65553.0-0-0.0-0-1", {}, {}, "total VLESS encryption padding must not exceed 65553 bytes"},
      // Every dial waits the gaps out: more than five seconds is refused.
      {"100-35-35.100-2500-2500.0-0-0.100-2500-2501", {}, {},
       "total VLESS encryption padding gaps must not exceed 5000 ms"},
      {"100-35-35.100-2500-2500.0-0-0.100-2500-2500", {{100, 35, 35}, {0, 0, 0}}, {{100, 2500, 2500}, {100, 2500, 2500}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_padding(c.text);
    if (!c.error) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->lengths, c.lengths);
      EXPECT_EQ(p->gaps, c.gaps);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
    }
  }
}

TEST(VlessEncryptionParse, PaddingDraws) {
  for (int i = 0; i < 200; ++i) EXPECT_EQ(random_padding_value({100, 77, 77}), 77u);
  std::set<std::uint32_t> seen;
  int zero_probability_hits = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::uint32_t v = random_padding_value({100, 10, 13});
    EXPECT_GE(v, 10u);
    EXPECT_LT(v, 13u);
    seen.insert(v);
    if (random_padding_value({0, 5, 5}) != 0) ++zero_probability_hits;
  }
  EXPECT_EQ(seen.size(), 3u);
  // Probability 0 still passes when the draw is 0: about 1 in 100.
  EXPECT_GT(zero_probability_hits, 10);
  EXPECT_LT(zero_probability_hits, 150);
}

TEST(VlessEncryptionParse, ProxyEntry) {
  const std::string base = "name: e\ntype: vless\nserver: 127.0.0.1\nport: 1\nuuid: " +
                           std::string(proxy_test::kVlessUuid) + "\n";
  EXPECT_TRUE(build_proxy(base + "encryption: none\n"));
  auto bad = [&](const std::string& value) {
    try {
      build_proxy(base + "encryption: " + value + "\n");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(bad("mlkem768x25519plus.native.1rtt"),
            "vless: encryption 'mlkem768x25519plus.native.1rtt' is not supported: invalid VLESS encryption value "
            "`mlkem768x25519plus.native.1rtt`");
  ProxyPtr ok = build_proxy(base + "encryption: mlkem768x25519plus.native.1rtt." + x25519_text(32) + "\n");
  const auto* vless = dynamic_cast<const WrappedProxy&>(*ok).inner().as_any<VlessAdapter>();
  ASSERT_NE(vless, nullptr);
  EXPECT_TRUE(vless->has_encryption());
}

// ---- Records ----------------------------------------------------------------------

// A stream and the AEADs of its peer.
struct Pair {
  std::shared_ptr<std::vector<Bytes>> writes;
  std::unique_ptr<EncryptedStream> stream;
  vless_crypto::AeadState peer_send;
  vless_crypto::AeadState peer_receive;
};

const Bytes kContextUp(16, 1);
const Bytes kContextDown(16, 2);

StreamKeys test_keys() {
  StreamKeys k{.connection_key = {}, .send = vless_crypto::AeadState(kContextUp, Bytes(96, 7), false)};
  k.connection_key.fill(7);
  k.receive.emplace(kContextDown, Bytes(96, 7), false);
  return k;
}

Bytes record(vless_crypto::AeadState& aead, const Bytes& plain, std::size_t declared = 0) {
  const std::size_t l = declared ? declared : plain.size() + 16;
  Bytes h{0x17, 0x03, 0x03, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  auto body = aead.seal(plain, h);
  h.insert(h.end(), body->begin(), body->end());
  return h;
}

// A 1-RTT stream whose server padding block (of `padding` bytes) and
// records come from `pieces` built by the caller with the peer's AEAD.
Pair make_pair(std::size_t padding, const std::function<std::vector<Bytes>(vless_crypto::AeadState&)>& script) {
  vless_crypto::AeadState down(kContextDown, Bytes(96, 7), false);
  std::vector<Bytes> pieces;
  // The padding block opens with the next nonce; the records follow.
  pieces.push_back(*down.seal(Bytes(padding - 16, 0), {}));
  for (auto& p : script(down)) pieces.push_back(std::move(p));
  auto conn = std::make_unique<ScriptedConn>(pieces);
  auto writes = conn->writes;
  return Pair{writes, std::make_unique<EncryptedStream>(std::move(conn), test_keys(), padding), std::move(down),
              vless_crypto::AeadState(kContextUp, Bytes(96, 7), false)};
}

TEST(VlessEncryptedStream, WritesOneRecordOfAtMost8192Bytes) {
  Pair p = make_pair(20, [](auto&) { return std::vector<Bytes>{}; });
  const Bytes data(20000, 0x61);
  EXPECT_EQ(run(p.stream->poll_write(data)).value(), 8192u);
  EXPECT_EQ(run(p.stream->poll_write(ConstByteSpan())).value(), 0u);
  EXPECT_EQ(run(p.stream->poll_write(ConstByteSpan(data).first(3))).value(), 3u);
  ASSERT_EQ(p.writes->size(), 2u);
  const Bytes& first = (*p.writes)[0];
  ASSERT_EQ(first.size(), 5u + 8208u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{0x17, 0x03, 0x03, 0x20, 0x10}));
  // Nonces 1 and 2, the header as associated data.
  for (const Bytes& r : *p.writes) {
    vless_crypto::increase_nonce(p.peer_receive.nonce());
    auto plain = p.peer_receive.open_with_nonce(ConstByteSpan(r).subspan(5), ConstByteSpan(r).first(5),
                                                p.peer_receive.nonce());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, Bytes(plain->size(), 0x61));
  }
}

TEST(VlessEncryptedStream, RecordHeaderLimits) {
  struct Case {
    std::size_t declared;
    const char* error;  // nullptr: read fine
  };
  const Case cases[] = {
      {16, "invalid VLESS encrypted record header [23, 3, 3, 0, 16]"},
      {16641, "invalid VLESS encrypted record header [23, 3, 3, 65, 1]"},
      {16640, nullptr},
      {17, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    const Bytes plain(c.declared >= 17 ? c.declared - 16 : 1, 0x33);
    Pair p = make_pair(40, [&](vless_crypto::AeadState& down) {
      Bytes r = record(down, plain);
      r[3] = static_cast<std::uint8_t>(c.declared >> 8);
      r[4] = static_cast<std::uint8_t>(c.declared);
      return std::vector<Bytes>{r};
    });
    Bytes buf(20000);
    auto got = run(p.stream->poll_read(buf));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, plain.size());
    }
  }
}

TEST(VlessEncryptedStream, EndsOfStream) {
  // Before any header byte: a clean end.
  Pair clean = make_pair(16, [](auto&) { return std::vector<Bytes>{}; });
  Bytes buf(64);
  EXPECT_EQ(run(clean.stream->poll_read(buf)).value(), 0u);
  // Two header bytes, then the end.
  Pair cut = make_pair(16, [](auto&) { return std::vector<Bytes>{{0x17, 0x03}}; });
  auto got = run(cut.stream->poll_read(buf));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "VLESS encrypted stream ended mid-record");
  EXPECT_EQ(got.error().kind(), IoErrorKind::UnexpectedEof);
  // Inside the server's padding block.
  vless_crypto::AeadState unused(kContextDown, Bytes(96, 7), false);
  auto conn = std::make_unique<ScriptedConn>(std::vector<Bytes>{Bytes(10, 0)});
  EncryptedStream short_padding(std::move(conn), test_keys(), 40);
  got = run(short_padding.poll_read(buf));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "VLESS encrypted stream ended mid-record");
}

TEST(VlessEncryptedStream, SmallReadsServeOneRecord) {
  Bytes plain(100);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  // The record arrives in one piece; the lower stream then has nothing.
  Pair p = make_pair(30, [&](vless_crypto::AeadState& down) { return std::vector<Bytes>{record(down, plain)}; });
  Bytes got;
  std::array<std::uint8_t, 1> one;
  for (int i = 0; i < 100; ++i) {
    auto n = run(p.stream->poll_read(one));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
    got.push_back(one[0]);
  }
  EXPECT_EQ(got, plain);
  EXPECT_EQ(run(p.stream->poll_read(one)).value(), 0u);
}

TEST(VlessEncryptedStream, TamperedRecordFailsToOpen) {
  Pair p = make_pair(30, [&](vless_crypto::AeadState& down) {
    Bytes r = record(down, Bytes(10, 1));
    r.back() ^= 1;
    return std::vector<Bytes>{r};
  });
  Bytes buf(64);
  auto got = run(p.stream->poll_read(buf));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "VLESS AEAD open failed");
}

// A counter at all FF wraps for one more record, whose header and body then
// key the direction afresh (both ways).
TEST(VlessEncryptedStream, RekeysWhenTheCounterWraps) {
  const Bytes ck(96, 7);
  vless_crypto::AeadState down(kContextDown, ck, false);
  down.nonce().fill(0xFF);
  down.nonce()[11] = 0xFE;
  const Bytes padding = *down.seal(Bytes(4, 0), {});  // nonce FF..FF
  const Bytes first = record(down, Bytes(3, 0x31));    // wraps to 0
  vless_crypto::AeadState down2(first, ck, false);
  const Bytes second = record(down2, Bytes(4, 0x32));
  StreamKeys keys = test_keys();
  keys.send.nonce().fill(0xFF);
  keys.receive->nonce() = vless_crypto::Nonce{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  auto conn = std::make_unique<ScriptedConn>(std::vector<Bytes>{padding, first, second});
  auto writes = conn->writes;
  EncryptedStream s(std::move(conn), std::move(keys), padding.size());
  Bytes buf(64);
  ASSERT_EQ(run(s.poll_read(buf)).value(), 3u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), Bytes(3, 0x31));
  ASSERT_EQ(run(s.poll_read(buf)).value(), 4u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Bytes(4, 0x32));

  EXPECT_EQ(run(s.poll_write(Bytes(5, 0x41))).value(), 5u);
  EXPECT_EQ(run(s.poll_write(Bytes(6, 0x42))).value(), 6u);
  ASSERT_EQ(writes->size(), 2u);
  vless_crypto::AeadState up(kContextUp, ck, false);
  const vless_crypto::Nonce zero{};
  const Bytes& w1 = (*writes)[0];
  auto p1 = up.open_with_nonce(ConstByteSpan(w1).subspan(5), ConstByteSpan(w1).first(5), zero);
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, Bytes(5, 0x41));
  vless_crypto::AeadState up2(w1, ck, false);
  vless_crypto::Nonce one{};
  one[11] = 1;
  const Bytes& w2 = (*writes)[1];
  auto p2 = up2.open_with_nonce(ConstByteSpan(w2).subspan(5), ConstByteSpan(w2).first(5), one);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, Bytes(6, 0x42));
}

// A 0-RTT stream: its hello goes in front of the first record only, and a
// first header that does not parse drops the ticket it used, but not a
// newer one.
TEST(VlessEncryptedStream, ZeroRttPrefixAndTicketRefusal) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    auto store = std::make_shared<TicketStore>();
    const Bytes pfs(64, 9);
    const Bytes ticket(16, 4);
    store->pfs_key = pfs;
    store->ticket = ticket;
    store->expiry = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const Bytes hello(70, 0xEE);
    Bytes answer(16, 0x55);  // the server's random
    answer.insert(answer.end(), {0x00, 0x01, 0x02, 0x03, 0x04});
    auto conn = std::make_unique<ScriptedConn>(std::vector<Bytes>{answer});
    auto writes = conn->writes;
    StreamKeys keys = test_keys();
    keys.receive.reset();
    EncryptedStream s(std::move(conn), std::move(keys), hello, store, pfs, ticket);
    EXPECT_EQ(run(s.poll_write(Bytes(5, 1))).value(), 5u);
    EXPECT_EQ(run(s.poll_write(Bytes(5, 2))).value(), 5u);
    ASSERT_EQ(writes->size(), 2u);
    EXPECT_EQ((*writes)[0].size(), 70u + 5u + 21u);
    EXPECT_EQ(Bytes((*writes)[0].begin(), (*writes)[0].begin() + 70), hello);
    EXPECT_EQ((*writes)[1].size(), 5u + 21u);
    if (replaced) {
      std::lock_guard lock(store->mutex);
      store->ticket = Bytes(16, 5);
    }
    Bytes buf(64);
    auto got = run(s.poll_read(buf));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "VLESS 0-RTT ticket rejected; new handshake needed: invalid VLESS encrypted record header [0, 1, 2, 3, "
              "4]");
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->expiry.has_value(), replaced);
    EXPECT_EQ(store->ticket.empty(), !replaced);
  }
}

// ---- End to end ---------------------------------------------------------------------

std::string fetch_error(ProxyAdapter& proxy, const NginxPeer& site) {
  try {
    return run(proxy_test::fetch_blob(proxy, origin(site.port()), site.blob()));
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string entry(std::uint16_t port, const std::string& value) {
  return "name: enc\ntype: vless\nserver: 127.0.0.1\nport: " + std::to_string(port) + "\nuuid: " +
         proxy_test::kVlessUuid + "\nencryption: " + value + "\n";
}

TEST(VlessEncryptionLive, EveryModeOneAndZeroRtt) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(256 * 1024);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  for (const char* mode : {"native", "xorpub", "random"}) {
    for (const char* rtt : {"1rtt", "0rtt"}) {
      SCOPED_TRACE(std::string(mode) + " " + rtt);
      VlessEncTestServer server(
          {.keys = {VlessEncTestServer::x25519_key()}, .mode = mode, .backend_port = v2ray.plain()});
      // Short configured padding with one gap keeps the hello in two pieces.
      ProxyPtr proxy = build_proxy(entry(server.port(), server.client_value(rtt, "100-40-60.100-1-5.100-20-30")));
      for (int round = 0; round < 3; ++round) EXPECT_EQ(fetch_error(*proxy, site), "ok");
      const bool zero = std::string(rtt) == "0rtt";
      EXPECT_EQ(server.full_handshakes(), zero ? 1u : 3u);
      EXPECT_EQ(server.resumed(), zero ? 2u : 0u);
      // IV, one X25519 layer, the sealed key exchange and 40..59 + 20..29 bytes of padding.
      EXPECT_GE(server.last_hello_size(), 16u + 32u + 1250u + 60u);
      EXPECT_LT(server.last_hello_size(), 16u + 32u + 1250u + 89u);
    }
  }
}

TEST(VlessEncryptionLive, TicketRefusedAfterRestartThenFullHandshake) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(64 * 1024);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  VlessEncTestServer server({.keys = {VlessEncTestServer::mlkem_key()}, .backend_port = v2ray.plain()});
  ProxyPtr proxy = build_proxy(entry(server.port(), server.client_value("0rtt")));
  EXPECT_EQ(fetch_error(*proxy, site), "ok");
  EXPECT_EQ(fetch_error(*proxy, site), "ok");
  EXPECT_EQ(server.resumed(), 1u);
  server.restart();
  EXPECT_EQ(fetch_error(*proxy, site),
            "read: VLESS 0-RTT ticket rejected; new handshake needed: invalid VLESS encrypted record header "
            "[0, 0, 0, 0, 0]");
  EXPECT_EQ(server.rejected(), 1u);
  EXPECT_EQ(fetch_error(*proxy, site), "ok");
  EXPECT_EQ(server.full_handshakes(), 2u);
  EXPECT_EQ(fetch_error(*proxy, site), "ok");
  EXPECT_EQ(server.resumed(), 2u);
}

TEST(VlessEncryptionLive, RelayChainAndNoTicketGranted) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  NginxPeer site(1 << 20);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  for (const char* mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    // Lifetime 0: no ticket is stored even with 0rtt, so every dial is full.
    VlessEncTestServer server({.keys = {VlessEncTestServer::x25519_key(), VlessEncTestServer::mlkem_key(),
                                        VlessEncTestServer::x25519_key()},
                               .mode = mode,
                               .ticket_lifetime = 0,
                               .backend_port = v2ray.plain()});
    ProxyPtr proxy = build_proxy(entry(server.port(), server.client_value("0rtt")));
    EXPECT_EQ(fetch_error(*proxy, site), "ok");
    EXPECT_EQ(fetch_error(*proxy, site), "ok");
    EXPECT_EQ(server.full_handshakes(), 2u);
    EXPECT_EQ(server.resumed(), 0u);
  }
}

// UDP (standard and XUDP) and Mux.Cool connections run the handshake too.
TEST(VlessEncryptionLive, UdpAndMuxCoolOverEncryption) {
  QUARN_REQUIRE_PROGRAM(V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  QUARN_REQUIRE_PROGRAM(proxy_test::SocatUdpEcho::kPath);
  NginxPeer site(64 * 1024);
  V2rayPeer v2ray(V2rayPeer::Protocol::Vless);
  proxy_test::SocatUdpEcho echo;
  VlessEncTestServer server({.keys = {VlessEncTestServer::x25519_key()}, .mode = "random",
                             .backend_port = v2ray.plain()});
  const std::string base = entry(server.port(), server.client_value("0rtt")) + "udp: true\n";
  for (const char* extra : {"packet-encoding: standard\n", ""}) {
    SCOPED_TRACE(extra);
    ProxyPtr proxy = build_proxy(base + extra);
    EXPECT_EQ(run(proxy_test::echo_datagrams(*proxy, proxy_test::loopback4(echo.port()), {1, 100, 1400})), "ok");
  }
  ProxyPtr mux = build_proxy(base + "mux: {enabled: true}\n");
  for (int round = 0; round < 2; ++round) EXPECT_EQ(fetch_error(*mux, site), "ok");
  // Each proxy has a ticket store of its own: one full handshake each (both
  // Mux.Cool sessions ride one connection).
  EXPECT_EQ(server.full_handshakes(), 3u);
  EXPECT_EQ(server.resumed(), 0u);
}

// A server that never answers holds the dial no longer than the dial
// timeout; a relay key of low order fails before anything is sent.
TEST(VlessEncryptionLive, HandshakeBoundsAndLowOrderKey) {
  const RuntimeTuning saved = runtime_tuning();
  RuntimeTuning tuning = saved;
  tuning.dial_timeout = std::chrono::milliseconds(300);
  configure_runtime_tuning(tuning);
  std::atomic<std::size_t> received{0};
  test_support::LoopbackAcceptor silent(
      [&](int fd) {
        std::array<char, 4096> b;
        for (ssize_t n; (n = ::recv(fd, b.data(), b.size(), 0)) > 0;) received += static_cast<std::size_t>(n);
      },
      "silent server");
  const auto dial = [&](const std::string& value) {
    ProxyPtr proxy = build_proxy(entry(silent.port(), value));
    auto got = run(proxy->dial_tcp(origin(80), DialContext{}));
    return got ? std::string("connected") : got.error().to_string();
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dial("mlkem768x25519plus.native.1rtt." + x25519_text(32)),
            "Proxy error: io: stream layers not ready after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(test_support::wait_until([&] { return received.load() > 1200; }, std::chrono::seconds(5)));
  const std::size_t before = received.load();
  EXPECT_EQ(dial("mlkem768x25519plus.native.1rtt." + base64_url_encode_nopad(Bytes(32, 0))),
            "Proxy error: io: VLESS encryption contains a low-order X25519 public key");
  configure_runtime_tuning(saved);
  EXPECT_EQ(received.load(), before);
}

}  // namespace
}  // namespace quarn
