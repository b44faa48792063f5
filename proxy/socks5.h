#pragma once
// The SOCKS5 outbound: TCP through an upstream SOCKS5 server with CONNECT,
// and UDP through it with UDP ASSOCIATE, optionally with username and
// password authentication and optionally over TLS to the server.
//
// TCP: each dial opens a connection to the server (or takes the previous
// hop's stream in a chain), negotiates the method, authenticates when
// credentials are set, sends CONNECT for the destination (by name when the
// metadata has a host, else by address) and hands back the stream positioned
// just after the server's reply.
//
// UDP: dial_udp opens a control connection, asks for an association for the
// unspecified address, and returns a packet connection whose local UDP
// socket is connected to the relay address the server named (the server's
// own address when it answered the unspecified address). Every datagram is
// wrapped in and unwrapped from the SOCKS5 UDP header. The control
// connection is held by a task of its own for as long as the packet
// connection lives; dropping the packet connection ends that task, which
// closes the control connection and so the association. The server closing
// the control connection does not close the packet connection.
//
// Packet-connection contract: a datagram from the relay that cannot be
// parsed (short, fragmented, truncated header, domain or unknown address
// type) makes that read_packet call fail with a Proxy error. As for every
// ProxyPacketConn, the caller treats a read error as the end of the session:
// it drops the packet connection (and with it its NAT entry) instead of
// reading on, so a flow is never left silently dead. The connection itself
// stays readable, so a caller that prefers to skip the datagram may.
//
// Credentials never appear in log lines or error texts. No step has a time
// limit of its own; a caller that needs one bounds the whole dial.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/error.h"
#include "common/health.h"
#include "common/metadata.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "common/short_str.h"
#include "transport/tls_config.h"

namespace quarn {

// Log target of the SOCKS5 outbound.
inline constexpr std::string_view kSocks5LogTarget = "quarn_proxy::socks5";

// RFC 1929 user name and password.
struct Socks5Credentials {
  std::string username;
  std::string password;
};

class Socks5Adapter final : public ProxyAdapter {
 public:
  struct Options {
    std::string name;
    std::string server;  // host name or IP literal
    std::uint16_t port = 0;
    std::optional<Socks5Credentials> credentials;
    std::optional<transport::TlsLayer> tls;  // TLS towards the server
    bool udp = false;                        // allow UDP ASSOCIATE
  };

  explicit Socks5Adapter(Options options);

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  // Server and port; an IPv6 literal server is written in brackets.
  std::string_view addr() const override { return addr_.view(); }
  bool support_udp() const override { return udp_; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  // Fails with NotSupported "socks5: UDP ASSOCIATE not enabled (set `udp:
  // true`)" when UDP is off. The metadata is not consulted.
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  // Runs TLS (when set) and the SOCKS5 exchange over the previous hop's
  // stream; no connection of its own is made.
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  std::string_view server() const noexcept { return server_.view(); }
  std::uint16_t port() const noexcept { return port_; }
  bool has_credentials() const noexcept { return credentials_.has_value(); }
  bool has_tls() const noexcept { return tls_.has_value(); }

  // ---- Steps shared by CONNECT and UDP ASSOCIATE ----

  // TCP to the server (failure: Io), then TLS when set (failure: Proxy with
  // the layer's error text).
  Task<QResult<ConnPtr>> dial_stream(const DialContext& ctx) const;
  // Method negotiation and, when the server picks it, username/password
  // authentication. Refusals: NoAcceptableMethod, ProxyAuthFailed, Proxy
  // texts for over-long credentials, a wrong version byte, or a server that
  // asks for credentials none of which are configured.
  Task<QResult<void>> negotiate_and_auth(ProxyConn& stream) const;
  // CONNECT for `host` (when non-empty) or `ip`, and the reply. `host` must
  // stay alive until the returned task completes.
  Task<QResult<void>> run_handshake(ProxyConn& stream, std::string_view host, std::optional<IpAddr> ip,
                                    std::uint16_t port) const;

 private:
  std::optional<Socks5Credentials> credentials_;
  std::optional<transport::TlsLayer> tls_;
  ShortStr name_;
  ShortStr server_;
  ShortStr addr_;
  mutable ProxyHealth health_;
  std::uint16_t port_ = 0;
  bool udp_ = false;
};

}  // namespace quarn
