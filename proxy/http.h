#pragma once
// The HTTP CONNECT outbound: carries TCP connections through an upstream
// HTTP proxy (HTTP/1.1 CONNECT), optionally over TLS to the proxy, with
// optional Basic proxy credentials and extra request headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/proxy.h"
#include "transport/tls_config.h"

namespace quarn {

// Log target of the HTTP CONNECT outbound.
inline constexpr std::string_view kHttpProxyLogTarget = "quarn_proxy::http";

struct HttpProxyCredentials {
  std::string user;
  std::string password;
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpAdapter final : public ProxyAdapter {
 public:
  // Longest response line accepted, CR LF included, and most header lines
  // accepted after the status line.
  static constexpr std::size_t kMaxLine = 8192;
  static constexpr std::size_t kMaxHeaders = 100;

  // Checks the extra headers (HTTP token names; values without NUL, CR or
  // LF) and builds the TLS layer when `tls` is given. Failures are Config
  // errors.
  static QResult<std::shared_ptr<HttpAdapter>> try_new(std::string name, std::string server, std::uint16_t port,
                                                       std::optional<HttpProxyCredentials> credentials,
                                                       std::optional<transport::TlsConfig> tls,
                                                       HttpHeaderList extra_headers);

  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return AdapterType::Http; }
  // "server:port" (an IPv6 server in square brackets).
  std::string_view addr() const override { return addr_; }
  bool support_udp() const override { return false; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  std::string_view server() const noexcept { return server_; }
  std::uint16_t port() const noexcept { return port_; }
  bool has_tls() const noexcept { return tls_.has_value(); }

  // The CONNECT request for a target (the whole header block); for tests.
  std::string connect_request(std::string_view target) const;

 private:
  HttpAdapter() = default;

  // TLS over the stream when configured, then the CONNECT exchange.
  Task<QResult<ConnPtr>> establish(ConnPtr stream, std::string target) const;

  HttpHeaderList extra_headers_;
  std::optional<HttpProxyCredentials> credentials_;
  std::optional<transport::TlsLayer> tls_;
  std::string name_;
  std::string server_;
  std::string addr_;
  mutable ProxyHealth health_;
  std::uint16_t port_ = 0;
};

// The CONNECT target of a destination: host and port (an IPv6 literal host
// in square brackets), else the address and port in socket-address form,
// else a colon and the port.
std::string http_connect_target(const Metadata& metadata);

// The exchange over a stream that reaches the proxy: writes `request` and
// reads the response header block. Returns the tunnel: the stream itself,
// or, when the proxy sent bytes past its head, a buffered stream that reads
// those first.
Task<QResult<ConnPtr>> run_http_connect(ConnPtr stream, std::string_view target, std::string_view request);

}  // namespace quarn
