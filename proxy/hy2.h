#pragma once
// The Hysteria2 outbound: TCP streams as bidirectional QUIC streams and UDP
// as QUIC datagrams on authenticated connections to one server
// (proxy/hy2_client.h).
//
// A TCP stream starts with the request naming its target; with fast open
// (the default) the request goes out with the first bytes written, else
// while dialing. The server's response is read by the first read; a read
// that finds the request still unsent sends it without data first, so
// protocols where the server speaks first (SMTP, FTP) start at once.
//
// A UDP association is a session id on the primary connection; packets
// larger than a datagram are cut into fragments, received fragments are
// joined (at most 256 incomplete packets per session, the oldest dropped).
//
// The password never appears in a log line or an error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/health.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/short_str.h"

namespace quarn::proxy::hy2 {
struct Config;
class ReconnectableClient;
}  // namespace quarn::proxy::hy2

namespace quarn {

inline constexpr std::string_view kHy2LogTarget = "quarn_proxy::hysteria2";

struct Hy2Options {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  bool udp = true;
  std::uint64_t up = 0;    // bytes per second; carried only
  std::uint64_t down = 0;  // bytes per second, 0: unset
  bool salamander = false;  // obfs: salamander
  std::optional<std::string> obfs_password;
  std::optional<std::string> ports;  // port hopping set, trimmed
  std::optional<std::pair<std::uint64_t, std::uint64_t>> hop_interval;  // whole seconds
  std::optional<std::string> fingerprint;
  bool fast_open = true;
  std::uint32_t cwnd = 0;
  std::uint64_t udp_mtu = 0;
};

class Hy2Adapter final : public ProxyAdapter {
 public:
  // "hysteria2[<name>]: password must not be empty", "hysteria2[<name>]:
  // port must be non-zero". Nothing touches the network here.
  static Result<std::shared_ptr<Hy2Adapter>, std::string> create(Hy2Options options);

  Hy2Adapter(Hy2Options options, std::string addr);
  ~Hy2Adapter() override;

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::Hysteria2; }
  // The server address: "1.2.3.4:443", "[2001:db8::1]:443", "host:443".
  std::string_view addr() const override { return addr_; }
  bool support_udp() const override { return udp_; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  // NotSupported "Hysteria2 UDP is disabled for this proxy" when `udp` is
  // off; "hysteria2 udp associate: protocol: UDP disabled by hysteria2
  // server" when the server does not relay UDP.
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  // Over another proxy's UDP association (`dialer-proxy`): each call sets
  // up its own QUIC connection on the caller's runtime, never pooled, that
  // lives as long as the stream or packet connection it carries. Errors:
  // "hysteria2 packet-transport tcp connect: ..." / "... udp associate: ...".
  Task<QResult<ConnPtr>> connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                             const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                       const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  proxy::hy2::ReconnectableClient& client() const noexcept { return *client_; }

  // The target text sent to the server: "host:port", an IP destination in
  // socket-address form; Proxy errors "hysteria2: metadata has no
  // destination port" and "hysteria2: metadata has no destination".
  static QResult<std::string> target_from_metadata(const Metadata& metadata);

 private:
  ShortStr name_;
  std::string addr_;
  bool udp_;
  bool fast_open_;
  std::shared_ptr<proxy::hy2::ReconnectableClient> client_;
  mutable ProxyHealth health_;
};

}  // namespace quarn
