// The WireGuard protocol against wireguard-go: a wireguard-go interface in
// a namespace the test creates (configured with wg), our tunnel on a UDP
// socket of the same namespace. Handshakes started by either side, with and
// without a pre-shared key, ICMP echoes over IPv4 and IPv6 inside.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "netstack/wire.h"
#include "proxy/wireguard/tunnel.h"
#include "tests/platform/netns.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"
#include "tests/proxy/wireguard/go_peer.h"

namespace quarn::wg {
namespace {

// An ICMP (v4) or ICMPv6 echo packet.
std::vector<std::uint8_t> echo_packet(const IpAddr& src, const IpAddr& dst, bool request, std::uint16_t id,
                                      std::uint16_t seq, std::size_t payload) {
  // The family of `src` decides the whole layout, so `src` and `dst` must be of the same one.
  const bool v4 = src.is_v4();
  const std::size_t hl = v4 ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  const std::size_t ml = 8 + payload;
  std::vector<std::uint8_t> p(hl + ml, 0);
  if (v4) {
    wire::Ipv4Header h;
    // IPv4 counts its own header in the length and IPv6 below does not: with a payload of 356
    // bytes this is 20 + 8 + 356 = 384, while `payload_len` is 364.
    h.total_len = static_cast<std::uint16_t>(p.size());
    h.protocol = wire::kProtoIcmp;
    h.src = src;
    h.dst = dst;
    wire::write_ipv4_header(p, h);
  } else {
    wire::Ipv6Header h;
    h.payload_len = static_cast<std::uint16_t>(ml);
    h.next_header = wire::kProtoIcmpv6;
    h.src = src;
    h.dst = dst;
    wire::write_ipv6_header(p, h);
  }
  std::uint8_t* m = p.data() + hl;
  // Echo request and reply are types 8 and 0 in ICMP, 128 and 129 in ICMPv6. The code byte after
  // it stays 0 from the zero fill.
  m[0] = v4 ? (request ? 8 : 0) : (request ? 128 : 129);
  wire::put16(m + 4, id);
  wire::put16(m + 6, seq);
  for (std::size_t i = 0; i < payload; ++i) m[8 + i] = static_cast<std::uint8_t>(i);
  const std::span<const std::uint8_t> msg(m, ml);
  // This comes last, because the checksum covers the finished message with its own field still
  // zero. ICMPv6 also sums a pseudo-header, hence the addresses.
  wire::put16(m + 2, v4 ? wire::internet_checksum(msg) : wire::icmpv6_checksum(msg, src, dst));
  return p;
}

// Our end: a UDP socket on 127.0.0.1 and one tunnel.
struct OurEnd {
  int fd = -1;
  Tunnel tunnel;
  // Shared by every tunnel call here, so a result has to be sent or copied before the next call is
  // made.
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65600);
  // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so recv cuts nothing off.
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(65600);

  OurEnd(const TunnelConfig& c) : tunnel(c, system_tunnel_clock()) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(kOurPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A recv with no traffic gives up after 200 ms, which lets run() come back to its timers,
    // `done` and the deadline.
    const timeval limit{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~OurEnd() { ::close(fd); }

  void send(std::span<const std::uint8_t> d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kGoPort);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // Receives and handles datagrams until `done` holds or `limit` passes;
  // each decrypted packet goes to `on_packet`, which may answer.
  bool run(const std::function<void(std::span<const std::uint8_t>)>& on_packet, const std::function<bool()>& done,
           std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` is looked at before the deadline, so a condition met by the last datagram counts even
    // if the time has just run out.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The tunnel has no thread of its own here: its timers advance only through this call, once
      // per round.
      auto t = tunnel.update_timers(out);
      if (t.kind == TunnelResult::Kind::WriteToNetwork) send(t.data);
      const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n <= 0) continue;
      auto r = tunnel.decapsulate(std::span<const std::uint8_t>(in.data(), std::size_t(n)), out);
      // One datagram may leave several to send. Empty input asks the tunnel for the next one,
      // until the result is of another kind.
      while (r.kind == TunnelResult::Kind::WriteToNetwork) {
        send(r.data);
        r = tunnel.decapsulate({}, out);
      }
      if (r.kind == TunnelResult::Kind::WriteToTunnel) {
        // Copied because `on_packet` may call send_packet(), which hands the same `out` to the
        // tunnel again.
        const std::vector<std::uint8_t> packet(r.data.begin(), r.data.end());
        on_packet(packet);
      }
    }
    return true;
  }

  void send_packet(std::span<const std::uint8_t> packet) {
    // Without a session, what goes out here is a handshake message and not the packet. Results of
    // other kinds send nothing.
    auto r = tunnel.encapsulate(packet, out);
    if (r.kind == TunnelResult::Kind::WriteToNetwork) send(r.data);
  }
};

// The echo reply in `packet` to a request of ours, if it is one.
bool is_reply(std::span<const std::uint8_t> packet, const IpAddr& from, std::uint16_t seq) {
  const bool v4 = (packet[0] >> 4) == 4;
  // Fixed header lengths, for packets without IPv4 options or IPv6 extension headers.
  const std::size_t hl = v4 ? 20 : 40;
  if (packet.size() < hl + 8) return false;
  const std::uint8_t type = packet[hl];
  const IpAddr src = v4 ? IpAddr::v4(packet[12], packet[13], packet[14], packet[15]) : [&] {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), packet.data() + 8, 16);
    return IpAddr::v6(a);
  }();
  // The sequence numbers 1 to 3 are used for both families, so the source address is what tells an
  // IPv4 reply from an IPv6 one.
  return src == from && type == (v4 ? 0 : 129) && wire::get16(packet.data() + hl + 6) == seq;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return.
void engine_initiates(bool with_psk) {
  const Key ours = x25519_generate();
  std::optional<Key> psk;
  // A pre-shared key is just 32 random bytes, so the key generator serves for it too. Both ends
  // get the same one.
  if (with_psk) psk = x25519_generate();
  GoPeer go(x25519_public(ours), psk, false);
  ASSERT_TRUE(go.up()) << go.log();
  OurEnd end(TunnelConfig{ours, go.public_key(), psk, std::nullopt, 0x123456, 1420});
  // The first echo waits for the handshake our tunnel starts.
  int replies = 0;
  for (const auto& [src, dst] : {std::pair{kOurV4, kGoV4}, std::pair{kOurV6, kGoV6}}) {
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
      // The payloads are 356, 656 and 956 bytes, so the largest packet, over IPv6, has 40 + 8 +
      // 956 = 1004.
      end.send_packet(echo_packet(src, dst, true, 77, seq, 56 + seq * 300));
      bool got = false;
      // `dst` is a structured binding, which not every compiler lets a plain [&] capture; the
      // init-capture makes it an ordinary reference.
      EXPECT_TRUE(end.run([&, &dst = dst](std::span<const std::uint8_t> p) { got = got || is_reply(p, dst, seq); },
                          [&] { return got; }))
          << seq << " " << go.log();
      replies += got;
    }
  }
  // Three echoes for each of the two address families.
  EXPECT_EQ(replies, 6);
  EXPECT_TRUE(end.tunnel.has_session());
}

TEST(WireGuardGo, EngineInitiatesAndEchoesFlow) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] { engine_initiates(false); }, std::chrono::seconds(60));
}

TEST(WireGuardGo, EngineInitiatesWithAPreSharedKey) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_IN_NETNS([] { engine_initiates(true); }, std::chrono::seconds(60));
}

// wireguard-go knows our endpoint and starts the handshake when the kernel
// pings our tunnel address; we answer every echo request.
TEST(WireGuardGo, PeerInitiates) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");
  QUARN_IN_NETNS([] {
    const Key ours = x25519_generate();
    GoPeer go(x25519_public(ours), std::nullopt, true);
    ASSERT_TRUE(go.up()) << go.log();
    OurEnd end(TunnelConfig{ours, go.public_key(), std::nullopt, std::nullopt, 0x654321, 1420});
    // -1 means ping is still running; an exit code of 0 or more ends run() below.
    std::atomic<int> ping_exit{-1};
    // run_command blocks until ping ends, and ping needs answers from this thread meanwhile. The
    // tunnel stays with this thread; only `ping_exit` is shared, so it is atomic.
    std::thread ping([&] {
      ping_exit = test_support::run_command("/usr/bin/ping -c 3 -i 0.2 -W 5 10.99.0.2").exit_code;
    });
    int requests = 0;
    // A failed EXPECT carries on to the join below; leaving early would destroy a joinable thread,
    // which terminates the process.
    EXPECT_TRUE(end.run(
        [&](std::span<const std::uint8_t> p) {
          // 28 is the IPv4 header (20) plus the ICMP header (8), and byte 20 is the ICMP type.
          // Whatever else the kernel sends into the tunnel, IPv6 included, is ignored.
          if (p.size() < 28 || (p[0] >> 4) != 4 || p[20] != 8) return;
          ++requests;
          // The reply: addresses swapped, type 0, the rest as it came.
          const auto reply = echo_packet(kOurV4, kGoV4, false, wire::get16(p.data() + 24), wire::get16(p.data() + 26),
                                         p.size() - 28);
          std::vector<std::uint8_t> r = reply;
          // echo_packet() filled in its own byte pattern, but an echo reply must carry the
          // request's data, so ping's bytes replace it and the checksum has to be made anew.
          std::memcpy(r.data() + 28, p.data() + 28, p.size() - 28);
          std::uint8_t* m = r.data() + 20;
          // The old checksum would otherwise be summed into the new one.
          m[2] = m[3] = 0;
          wire::put16(m + 2, wire::internet_checksum(std::span<const std::uint8_t>(m, r.size() - 20)));
          end.send_packet(r);
        },
        [&] { return ping_exit.load() >= 0; }, std::chrono::seconds(30)));
    ping.join();
    EXPECT_EQ(ping_exit.load(), 0) << go.log();
    // ping already exits with 0 when a single reply has come, so the count is what shows that all
    // three requests arrived.
    EXPECT_EQ(requests, 3);
    EXPECT_TRUE(end.tunnel.has_session());
  }, std::chrono::seconds(60));
}

}  // namespace
}  // namespace quarn::wg
