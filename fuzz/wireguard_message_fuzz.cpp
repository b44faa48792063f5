// WireGuard messages from the network on arbitrary bytes: a tunnel that
// has a session with its peer (and one that has none) decapsulates the
// input as it came and with each message type put in front. No crash, no
// failure other than an error result; what comes out fits the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "proxy/wireguard/tunnel.h"

namespace {

using namespace quarn::wg;

class FixedClock final : public TunnelClock {
 public:
  Nanos now() override { return 1000 * kSecond; }
  std::array<std::uint8_t, 12> tai64n() override { return {0x40, 0, 0, 0, 0x65, 0, 0, 0, 0, 0, 0, 1}; }
};

struct Fixture {
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  Key a_priv{}, b_priv{};
  std::unique_ptr<Tunnel> a, b, fresh;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65600);

  Fixture() {
    for (int i = 0; i < 32; ++i) {
      a_priv[i] = static_cast<std::uint8_t>(i + 1);
      b_priv[i] = static_cast<std::uint8_t>(i + 101);
    }
    a = std::make_unique<Tunnel>(TunnelConfig{a_priv, x25519_public(b_priv), std::nullopt, std::nullopt, 1, 1420}, clock);
    b = std::make_unique<Tunnel>(TunnelConfig{b_priv, x25519_public(a_priv), std::nullopt, std::nullopt, 2, 1420}, clock);
    fresh = std::make_unique<Tunnel>(TunnelConfig{b_priv, x25519_public(a_priv), std::nullopt, std::nullopt, 3, 1420}, clock);
    std::vector<std::uint8_t> packet(40, 0);
    packet[0] = 0x45;
    packet[3] = 40;
    auto init = a->encapsulate(packet, out);
    std::vector<std::uint8_t> m(init.data.begin(), init.data.end());
    std::vector<std::uint8_t> out2(65600);
    auto resp = b->decapsulate(m, out2);
    std::vector<std::uint8_t> r(resp.data.begin(), resp.data.end());
    a->decapsulate(r, out);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  std::vector<std::uint8_t> in(data, data + size);
  for (Tunnel* t : {f.a.get(), f.b.get(), f.fresh.get()}) {
    for (int type = 0; type <= 4; ++type) {
      std::vector<std::uint8_t> msg = in;
      if (type > 0 && !msg.empty()) msg[0] = static_cast<std::uint8_t>(type);
      const TunnelResult r = t->decapsulate(msg, f.out);
      if (r.kind != TunnelResult::Kind::Error && r.data.size() > f.out.size()) std::abort();
    }
  }
  return 0;
}
