// The WireGuard protocol of one peer on an injected clock: handshakes both
// ways, transport data, the replay window, the timers and message limits,
// and refusals of foreign and replayed messages.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/wireguard/tunnel.h"
#include "tests/proxy/wireguard/fake_clock.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"

namespace quarn::wg {
namespace {

// An IPv4 packet of `len` bytes from `src` (a UDP-less header and a body).
std::vector<std::uint8_t> ipv4_packet(std::size_t len, std::uint8_t src_last, std::uint8_t fill) {
  std::vector<std::uint8_t> p(len, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[9] = 17;
  const std::uint8_t src[4] = {10, 0, 0, src_last};
  const std::uint8_t dst[4] = {10, 0, 0, 99};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

using Kind = TunnelResult::Kind;

struct Pair {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Key a_priv = x25519_generate(), b_priv = x25519_generate();
  std::unique_ptr<Tunnel> a, b;  // a initiates
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65600);
  std::vector<std::uint8_t> buf2 = std::vector<std::uint8_t>(65600);

  explicit Pair(std::optional<Key> psk = std::nullopt, std::optional<std::uint16_t> keepalive = std::nullopt) {
    TunnelConfig ca{a_priv, x25519_public(b_priv), psk, keepalive, 0x000a01, 1408};
    TunnelConfig cb{b_priv, x25519_public(a_priv), psk, std::nullopt, 0x000b02, 1408};
    a = std::make_unique<Tunnel>(ca, clock);
    b = std::make_unique<Tunnel>(cb, clock);
  }

  // Hands `r`'s datagram to `to`, returns the result (into buf2).
  TunnelResult deliver(const TunnelResult& r, Tunnel& to) {
    std::vector<std::uint8_t> copy(r.data.begin(), r.data.end());
    return to.decapsulate(copy, buf2);
  }

  // A full handshake started by a's packet; b receives that packet.
  void handshake() {
    const auto pkt = ipv4_packet(60, 1, 0x11);
    auto init = a->encapsulate(pkt, buf);
    ASSERT_EQ(init.kind, Kind::WriteToNetwork);
    ASSERT_EQ(init.data.size(), kInitiationLen);
    EXPECT_EQ(init.data[0], 1);
    EXPECT_EQ(a->queued(), 1u);
    auto resp = deliver(init, *b);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
    ASSERT_EQ(resp.data.size(), kResponseLen);
    EXPECT_EQ(resp.data[0], 2);
    std::vector<std::uint8_t> r(resp.data.begin(), resp.data.end());
    auto first = a->decapsulate(r, buf);  // the waiting packet, encrypted
    ASSERT_EQ(first.kind, Kind::WriteToNetwork);
    EXPECT_EQ(first.data[0], 4);
    EXPECT_TRUE(a->has_session());
    EXPECT_FALSE(b->has_session());  // not confirmed yet
    auto got = deliver(first, *b);
    ASSERT_EQ(got.kind, Kind::WriteToTunnel);
    EXPECT_EQ(std::vector<std::uint8_t>(got.data.begin(), got.data.end()), pkt);
    EXPECT_EQ(got.source, IpAddr::v4(10, 0, 0, 1));
    EXPECT_TRUE(b->has_session());
  }
};

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> script(const std::string& args) {
  const auto r = test_support::run_command(std::string("/usr/bin/python3 ") + QUARN_WG_COOKIE_SCRIPT + " " + args, true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The primitives agree with Python's hashlib and hmac.
TEST(WireGuardCrypto, MatchesPython) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_REQUIRE_PYTHON_MODULE("cryptography");
  const auto lines = script("vectors");
  ASSERT_EQ(lines.size(), 3u);
  const std::string_view abc = "abc", wg = "wireguard", chaining = "chaining";
  auto bytes = [](std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(blake2s(bytes(abc))), lines[0]);
  EXPECT_EQ(hex(blake2s_mac(k, bytes(wg))), lines[1]);
  EXPECT_EQ(hex(hmac_blake2s(k, bytes(chaining))), lines[2]);
  // RFC 7693's BLAKE2s-256 of "abc".
  EXPECT_EQ(lines[0], "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// A responder under load answers our initiation with a cookie reply (built
// by a Python script); our next initiation carries mac2 made with the
// cookie, which the script checks, until the cookie is two minutes old.
TEST(WireGuardTunnel, CookieReplyFromAPythonResponder) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_REQUIRE_PYTHON_MODULE("cryptography");
  Pair p;
  auto init = p.a->encapsulate(ipv4_packet(40, 1, 1), p.buf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  const std::string first = hex(init.data);
  const std::string priv = hex(p.b_priv);
  EXPECT_EQ(script("check " + priv + " " + std::string(32, '0') + " " + first),
            (std::vector<std::string>{"mac1 ok", "mac2 bad"}));
  const auto reply = script("reply " + priv + " " + first);
  ASSERT_EQ(reply.size(), 2u);
  const auto cookie_reply = unhex(reply[0]);
  ASSERT_EQ(cookie_reply.size(), kCookieReplyLen);
  // A reply with one bit flipped is refused and leaves no cookie.
  auto flipped = cookie_reply;
  flipped[40] ^= 1;
  EXPECT_EQ(p.a->decapsulate(flipped, p.buf2).error, TunnelError::InvalidAead);
  EXPECT_EQ(p.a->decapsulate(cookie_reply, p.buf2).kind, Kind::Done);
  // The retry after the rekey time-out carries mac2.
  p.clock->advance(kRekeyTimeout + kSecond);
  auto retry = p.a->update_timers(p.buf);
  ASSERT_EQ(retry.kind, Kind::WriteToNetwork);
  EXPECT_EQ(script("check " + priv + " " + reply[1] + " " + hex(retry.data)),
            (std::vector<std::string>{"mac1 ok", "mac2 ok"}));
  // The responder still answers the retried initiation.
  EXPECT_EQ(p.deliver(retry, *p.b).kind, Kind::WriteToNetwork);
  // Two minutes on, the attempt was given up and the cookie is gone: the
  // next packet's initiation has no mac2.
  p.clock->advance(kCookieLifetime);
  EXPECT_EQ(p.a->update_timers(p.buf).error, TunnelError::ConnectionExpired);
  auto late = p.a->encapsulate(ipv4_packet(40, 1, 2), p.buf);
  ASSERT_EQ(late.kind, Kind::WriteToNetwork);
  EXPECT_EQ(script("check " + priv + " " + reply[1] + " " + hex(late.data)),
            (std::vector<std::string>{"mac1 ok", "mac2 bad"}));
}

TEST(WireGuardTunnel, HandshakeThenDataBothWays) {
  for (const bool with_psk : {false, true}) {
    Pair p(with_psk ? std::optional<Key>(x25519_generate()) : std::nullopt);
    p.handshake();
    for (const std::size_t len : {20u, 21u, 100u, 1400u}) {
      const auto pkt = ipv4_packet(len, 2, 0x22);
      auto sealed = p.b->encapsulate(pkt, p.buf);
      ASSERT_EQ(sealed.kind, Kind::WriteToNetwork);
      // Padded to 16 within the MTU, plus header and tag.
      const std::size_t padded = std::min<std::size_t>((len + 15) / 16 * 16, 1408);
      EXPECT_EQ(sealed.data.size(), 16 + padded + 16) << len;
      auto opened = p.deliver(sealed, *p.a);
      ASSERT_EQ(opened.kind, Kind::WriteToTunnel);
      EXPECT_EQ(std::vector<std::uint8_t>(opened.data.begin(), opened.data.end()), pkt);  // padding cut
    }
  }
}

TEST(WireGuardTunnel, MismatchedPreSharedKeysNeverHandshake) {
  Pair p;
  TunnelConfig cb{p.b_priv, x25519_public(p.a_priv), x25519_generate(), std::nullopt, 0x000b02, 1408};
  p.b = std::make_unique<Tunnel>(cb, p.clock);
  auto init = p.a->encapsulate(ipv4_packet(40, 1, 1), p.buf);
  auto resp = p.deliver(init, *p.b);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  std::vector<std::uint8_t> r(resp.data.begin(), resp.data.end());
  auto fin = p.a->decapsulate(r, p.buf);
  EXPECT_EQ(fin.kind, Kind::Error);
  EXPECT_EQ(fin.error, TunnelError::InvalidAead);
  EXPECT_FALSE(p.a->has_session());
}

TEST(WireGuardTunnel, ForeignAndReplayedMessagesAreRefused) {
  Pair p;
  auto init = p.a->encapsulate(ipv4_packet(40, 1, 1), p.buf);
  std::vector<std::uint8_t> first(init.data.begin(), init.data.end());
  // A third tunnel that expects another peer's key.
  TunnelConfig cc{p.b_priv, x25519_public(x25519_generate()), std::nullopt, std::nullopt, 0x000c03, 1408};
  Tunnel c(cc, p.clock);
  auto foreign = c.decapsulate(first, p.buf2);
  EXPECT_EQ(foreign.kind, Kind::Error);
  EXPECT_EQ(foreign.error, TunnelError::WrongKey);
  // A flipped mac1 fails before anything else.
  auto bad = first;
  bad[120] ^= 1;
  EXPECT_EQ(p.b->decapsulate(bad, p.buf2).error, TunnelError::InvalidMac);
  EXPECT_EQ(p.b->decapsulate(first, p.buf2).kind, Kind::WriteToNetwork);
  // The same initiation again: its timestamp is not newer.
  p.clock->advance(kSecond);
  auto again = p.b->decapsulate(first, p.buf2);
  EXPECT_EQ(again.kind, Kind::Error);
  EXPECT_EQ(again.error, TunnelError::ReplayedTimestamp);
  // Short and unknown messages.
  const std::vector<std::uint8_t> junk = {9, 0, 0, 0, 1, 2};
  EXPECT_EQ(p.b->decapsulate(junk, p.buf2).error, TunnelError::InvalidPacket);
  const std::vector<std::uint8_t> short_data = {4, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(p.b->decapsulate(short_data, p.buf2).error, TunnelError::InvalidPacket);
}

TEST(WireGuardTunnel, ReplayedDataIsRefused) {
  Pair p;
  p.handshake();
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 5; ++i) {
    auto s = p.a->encapsulate(ipv4_packet(40, 1, std::uint8_t(i)), p.buf);
    sent.emplace_back(s.data.begin(), s.data.end());
  }
  // Out of order is fine, twice is not.
  for (int i : {3, 1, 4, 0, 2}) EXPECT_EQ(p.b->decapsulate(sent[i], p.buf2).kind, Kind::WriteToTunnel) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.b->decapsulate(sent[i], p.buf2).error, TunnelError::DuplicateCounter) << i;
  // A forged tag does not move the window.
  auto forged = sent[4];
  forged[8] = 200;  // counter 200
  EXPECT_EQ(p.b->decapsulate(forged, p.buf2).error, TunnelError::InvalidAead);
}

TEST(ReplayWindow, Table) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {0, true},     {0, false},    {1, true},    {2047, true},  {100, true},  {100, false},
      {5, false},    // 2,042 below the highest: the window's last word is being reused
      {3000, true},  {2046, true},  // 954 below: still inside
      {900, false},  // 2,100 below the highest: gone
      {2999, true},  {3000, false}, {1'000'000, true}, {999'999, true}, {3001, false},
      {kRejectAfterMessages, false}, {kRejectAfterMessages - 1, true},
  };
  ReplayWindow w;
  for (const Step& s : steps) {
    const bool ok = w.may_take(s.counter);
    EXPECT_EQ(ok, s.accepted) << s.counter;
    if (ok) w.take(s.counter);
  }
  // Every counter of the 1,983 below the highest, taken in reverse, is new once.
  ReplayWindow r;
  r.take(10'000);
  for (std::uint64_t c = 9'999; c > 10'000 - 1'984; --c) {
    ASSERT_TRUE(r.may_take(c)) << c;
    r.take(c);
    ASSERT_FALSE(r.may_take(c)) << c;
  }
}

TEST(WireGuardTunnel, InitiationRetriesThenGivesUp) {
  Pair p;
  auto init = p.a->encapsulate(ipv4_packet(40, 1, 1), p.buf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  // More packets wait; no second initiation within the rekey time-out.
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(40, 1, 2), p.buf).kind, Kind::Done);
  EXPECT_EQ(p.a->queued(), 2u);
  int initiations = 1;
  Nanos elapsed = 0;
  for (; elapsed < 100 * kSecond; elapsed += kSecond / 4) {
    p.clock->advance(kSecond / 4);
    auto r = p.a->update_timers(p.buf);
    if (r.kind == Kind::WriteToNetwork) {
      EXPECT_EQ(r.data[0], 1);
      ++initiations;
    }
    if (r.kind == Kind::Error) {
      EXPECT_EQ(r.error, TunnelError::ConnectionExpired);
      break;
    }
  }
  // Every 5 s (plus up to a third of a second) for 90 s, then nothing.
  EXPECT_GE(initiations, 16);
  EXPECT_LE(initiations, 18);
  EXPECT_GE(elapsed, 90 * kSecond - kSecond);
  EXPECT_LE(elapsed, 91 * kSecond);
  EXPECT_EQ(p.a->queued(), 0u);
}

TEST(WireGuardTunnel, KeepaliveAfterReceivedDataAndRekeyByTheInitiator) {
  Pair p;
  p.handshake();
  // b heard data and sent nothing: after 10 s it sends a keepalive.
  Nanos t = 0;
  bool keepalive = false;
  for (; t < 12 * kSecond && !keepalive; t += kSecond / 4) {
    p.clock->advance(kSecond / 4);
    auto r = p.b->update_timers(p.buf);
    if (r.kind == Kind::WriteToNetwork) {
      keepalive = true;
      EXPECT_EQ(r.data.size(), 32u);  // header and tag: no payload
      EXPECT_EQ(p.deliver(r, *p.a).kind, Kind::Done);
    }
  }
  EXPECT_TRUE(keepalive);
  EXPECT_GE(t, 10 * kSecond);
  // The initiator's keys get old: its next packet waits for a new handshake.
  p.clock->advance(kRekeyAfterTime);
  auto r = p.a->encapsulate(ipv4_packet(40, 1, 9), p.buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data[0], 1);
  auto resp = p.deliver(r, *p.b);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  std::vector<std::uint8_t> rb(resp.data.begin(), resp.data.end());
  auto first = p.a->decapsulate(rb, p.buf);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  EXPECT_EQ(p.deliver(first, *p.b).kind, Kind::WriteToTunnel);
  // Keys past the reject time are not used: a packet waits for a handshake.
  p.clock->advance(kRejectAfterTime);
  auto late = p.b->encapsulate(ipv4_packet(40, 2, 9), p.buf);
  EXPECT_EQ(late.kind, Kind::WriteToNetwork);
  EXPECT_EQ(late.data[0], 1);  // b initiates now
}

TEST(WireGuardTunnel, UnansweredDataStartsANewHandshake) {
  Pair p;
  p.handshake();
  auto r = p.b->encapsulate(ipv4_packet(40, 2, 1), p.buf);  // b sends; a never answers
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  Nanos t = 0;
  TunnelResult due;
  for (; t < 20 * kSecond && due.kind == Kind::Done; t += kSecond / 4) {
    p.clock->advance(kSecond / 4);
    p.b->encapsulate(ipv4_packet(40, 2, 2), p.buf);  // more data does not restart the wait
    due = p.b->update_timers(p.buf);
  }
  ASSERT_EQ(due.kind, Kind::WriteToNetwork);
  EXPECT_EQ(due.data[0], 1);
  EXPECT_GE(t, 15 * kSecond - kSecond / 4);
  EXPECT_LE(t, 15 * kSecond + kSecond / 4);
}

TEST(WireGuardTunnel, PersistentKeepalive) {
  Pair p(std::nullopt, 25);
  // With no session, the keepalive starts a handshake.
  auto r = p.a->update_timers(p.buf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.data[0], 1);
  auto resp = p.deliver(r, *p.b);
  std::vector<std::uint8_t> rb(resp.data.begin(), resp.data.end());
  auto confirm = p.a->decapsulate(rb, p.buf);  // nothing waits: a keepalive
  ASSERT_EQ(confirm.kind, Kind::WriteToNetwork);
  EXPECT_EQ(confirm.data.size(), 32u);
  EXPECT_EQ(p.deliver(confirm, *p.b).kind, Kind::Done);
  EXPECT_TRUE(p.b->has_session());
  int keepalives = 0;
  for (int i = 0; i < 4 * 60; ++i) {
    p.clock->advance(kSecond / 4);
    auto k = p.a->update_timers(p.buf);
    if (k.kind == Kind::WriteToNetwork) {
      EXPECT_EQ(k.data.size(), 32u);
      ++keepalives;
    }
  }
  EXPECT_EQ(keepalives, 2);  // at 25 s and 50 s
}

TEST(WireGuardTunnel, EmptyDatagramSendsWaitingPacketsOneByOne) {
  Pair p;
  auto init = p.a->encapsulate(ipv4_packet(40, 1, 1), p.buf);
  p.a->encapsulate(ipv4_packet(41, 1, 2), p.buf);
  p.a->encapsulate(ipv4_packet(42, 1, 3), p.buf);
  auto resp = p.deliver(init, *p.b);
  std::vector<std::uint8_t> rb(resp.data.begin(), resp.data.end());
  std::vector<std::size_t> lengths;
  auto r = p.a->decapsulate(rb, p.buf);
  while (r.kind == Kind::WriteToNetwork) {
    auto got = p.deliver(r, *p.b);
    EXPECT_EQ(got.kind, Kind::WriteToTunnel);
    lengths.push_back(got.data.size());
    r = p.a->decapsulate({}, p.buf);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{40, 41, 42}));
  EXPECT_EQ(r.kind, Kind::Done);
}

TEST(WireGuardTunnel, SenderIndicesCarryTheTunnelIndex) {
  Pair p;
  p.handshake();
  EXPECT_EQ(*p.a->session_index() >> 8, 0x000a01u);
  EXPECT_EQ(*p.b->session_index() >> 8, 0x000b02u);
}

TEST(WireGuardTunnel, SmallOutputBufferIsAnError) {
  Pair p;
  std::vector<std::uint8_t> small(100);
  auto r = p.a->encapsulate(ipv4_packet(40, 1, 1), small);
  EXPECT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.error, TunnelError::DestinationBufferTooSmall);
}

}  // namespace
}  // namespace quarn::wg
