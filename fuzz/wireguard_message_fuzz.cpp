// WireGuard messages from the network on arbitrary bytes. The first byte
// picks what the rest becomes (its value modulo 5, the message types):
// 0: the bytes as they came, and with each message type put in front, to a
//    tunnel that has a session with its peer and one that has none;
// 1: a handshake initiation (type and length fixed) carrying a valid MAC1
//    for the receiving tunnels, and a valid MAC2 under a cookie when the
//    top bit of the first byte is set, so the handshake is decoded past the
//    MAC checks;
// 2: a handshake response with a valid MAC1 to a tunnel whose initiation is
//    in flight, addressed to that initiation when bit 6 is set;
// 3: a cookie reply to that tunnel, its cookie sealed under the right key
//    with the initiation's MAC1 as additional data, so the cookie opens;
// 4: a transport data message whose payload is the bytes, encrypted with
//    the session's keys by its peer, both ways, so the inner packet is read.
// No crash, no failure other than an error result; what comes out fits the
// buffer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "proxy/wireguard/crypto.h"
#include "proxy/wireguard/tunnel.h"

namespace {

using namespace quarn::wg;

class FixedClock final : public TunnelClock {
 public:
  Nanos now() override { return 1000 * kSecond; }
  std::array<std::uint8_t, 12> tai64n() override { return {0x40, 0, 0, 0, 0x65, 0, 0, 0, 0, 0, 0, 1}; }
};

Bytes label(std::string_view text) { return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

struct Fixture {
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  Key a_priv{}, b_priv{};
  // a and b share a session; fresh knows a but has none; pending (a's key,
  // talking to b) has its initiation in flight.
  std::unique_ptr<Tunnel> a, b, fresh, pending;
  Hash mac1_to_b{}, mac1_to_a{};  // MAC1 keys of messages b and a receive
  Key cookie_key_for_a{};         // what seals cookie replies a's tunnels open
  std::array<std::uint8_t, 4> pending_index{};
  Mac pending_mac1{};
  Mac cookie{};
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65600);
  std::vector<std::uint8_t> msg = std::vector<std::uint8_t>(65600);

  Fixture() {
    for (int i = 0; i < 32; ++i) {
      a_priv[i] = static_cast<std::uint8_t>(i + 1);
      b_priv[i] = static_cast<std::uint8_t>(i + 101);
      cookie[i % 16] = static_cast<std::uint8_t>(i * 7);
    }
    const Key a_pub = x25519_public(a_priv), b_pub = x25519_public(b_priv);
    a = std::make_unique<Tunnel>(TunnelConfig{a_priv, b_pub, std::nullopt, std::nullopt, 1, 1420}, clock);
    b = std::make_unique<Tunnel>(TunnelConfig{b_priv, a_pub, std::nullopt, std::nullopt, 2, 1420}, clock);
    fresh = std::make_unique<Tunnel>(TunnelConfig{b_priv, a_pub, std::nullopt, std::nullopt, 3, 1420}, clock);
    pending = std::make_unique<Tunnel>(TunnelConfig{a_priv, b_pub, std::nullopt, std::nullopt, 4, 1420}, clock);
    mac1_to_b = blake2s(label("mac1----"), b_pub);
    mac1_to_a = blake2s(label("mac1----"), a_pub);
    cookie_key_for_a = blake2s(label("cookie--"), b_pub);
    std::vector<std::uint8_t> packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    auto init = a->encapsulate(packet, out);
    std::vector<std::uint8_t> m(init.data.begin(), init.data.end());
    std::vector<std::uint8_t> out2(65600);
    auto resp = b->decapsulate(m, out2);
    std::vector<std::uint8_t> r(resp.data.begin(), resp.data.end());
    // a answers with the packet that waited: b confirms the session on it.
    auto first = a->decapsulate(r, out);
    std::vector<std::uint8_t> d(first.data.begin(), first.data.end());
    b->decapsulate(d, out2);
    auto pending_init = pending->encapsulate(packet, out);
    if (pending_init.data.size() == kInitiationLen) {
      std::memcpy(pending_index.data(), pending_init.data.data() + 4, 4);
      std::memcpy(pending_mac1.data(), pending_init.data.data() + 116, 16);
    }
  }

  void check(const TunnelResult& r) const {
    if (r.kind != TunnelResult::Kind::Error && r.data.size() > out.size()) std::abort();
  }

  // A handshake message of `length` bytes of `type` from the input, with
  // MAC1 under `mac1_key` and, when `with_mac2`, MAC2 under the cookie.
  std::span<std::uint8_t> handshake(Bytes in, std::uint8_t type, std::size_t length, const Hash& mac1_key,
                                    bool with_mac2) {
    std::fill(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(length), 0);
    std::memcpy(msg.data(), in.data(), std::min(in.size(), length));
    msg[0] = type;
    const std::span<std::uint8_t> m(msg.data(), length);
    const Mac mac1 = blake2s_mac(mac1_key, m.first(length - 32));
    std::memcpy(m.data() + length - 32, mac1.data(), 16);
    if (with_mac2) {
      const Mac mac2 = blake2s_mac(cookie, m.first(length - 16));
      std::memcpy(m.data() + length - 16, mac2.data(), 16);
    }
    return m;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const Bytes in(data + 1, size - 1);
  switch (mode % 5) {
    case 0:
      for (Tunnel* t : {f.a.get(), f.b.get(), f.fresh.get()}) {
        for (int type = 0; type <= 4; ++type) {
          std::vector<std::uint8_t> m(in.begin(), in.end());
          if (type > 0 && !m.empty()) m[0] = static_cast<std::uint8_t>(type);
          f.check(t->decapsulate(m, f.out));
        }
      }
      break;
    case 1: {
      const auto m = f.handshake(in, 1, kInitiationLen, f.mac1_to_b, (mode & 0x80) != 0);
      const std::vector<std::uint8_t> copy(m.begin(), m.end());
      f.check(f.fresh->decapsulate(copy, f.out));
      f.check(f.b->decapsulate(copy, f.out));
      break;
    }
    case 2: {
      const auto m = f.handshake(in, 2, kResponseLen, f.mac1_to_a, (mode & 0x80) != 0);
      if (mode & 0x40) {
        std::memcpy(m.data() + 8, f.pending_index.data(), 4);
        const Mac mac1 = blake2s_mac(f.mac1_to_a, m.first(kResponseLen - 32));
        std::memcpy(m.data() + kResponseLen - 32, mac1.data(), 16);
      }
      f.check(f.pending->decapsulate(m, f.out));
      break;
    }
    case 3: {
      // Receiver index, nonce and cookie from the input; the sealed cookie
      // opens under the key and additional data the tunnel expects.
      std::array<std::uint8_t, kCookieReplyLen> reply{};
      std::memcpy(reply.data(), in.data(), std::min(in.size(), reply.size()));
      reply[0] = 3;
      if ((mode & 0x40) == 0) std::memcpy(reply.data() + 4, f.pending_index.data(), 4);
      std::array<std::uint8_t, 24> nonce;
      std::memcpy(nonce.data(), reply.data() + 8, 24);
      std::array<std::uint8_t, 16> plain;
      std::memcpy(plain.data(), reply.data() + 32, 16);
      xaead_seal(f.cookie_key_for_a, nonce, plain, f.pending_mac1, std::span(reply.data() + 32, 32));
      f.check(f.pending->decapsulate(reply, f.out));
      break;
    }
    case 4: {
      // The payload as the inner packet, sealed by one end, opened by the other.
      for (auto [from, to] : {std::pair{f.a.get(), f.b.get()}, std::pair{f.b.get(), f.a.get()}}) {
        const TunnelResult sealed = from->encapsulate(in, f.msg);
        f.check(sealed);
        if (sealed.kind != TunnelResult::Kind::WriteToNetwork) continue;
        const std::vector<std::uint8_t> wire(sealed.data.begin(), sealed.data.end());
        f.check(to->decapsulate(wire, f.out));
      }
      break;
    }
  }
  return 0;
}
