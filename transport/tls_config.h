#pragma once
// The TLS client layer of the transport stack: its settings (TlsConfig), the
// validation done once when an outbound is built, the choice of backend and
// the general backend's client configuration (protocol versions, suites,
// ALPN, certificate verification, extra roots, client certificate) with the
// process-wide cache that lets outbounds with the same settings share one
// configuration and its session-resumption state.
//
// Backends:
//   General  - OpenSSL 3 with web-PKI verification; built here.
//   Boring   - the browser-fingerprint backend (fingerprint or ECH asked for,
//              or REALITY over that engine). Selected and validated here; the
//              backend itself plugs in at TlsLayer::connect.
//   Reality  - the native REALITY client. Same.
// The handshake and the stream of the general backend are in tls_stream.h.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/result.h"
#include "transport/error.h"

namespace quarn::transport {

// Log target of the TLS layer.
inline constexpr std::string_view kTlsLogTarget = "quarn_transport::tls";

struct ClientCertConfig {
  std::string cert_pem;  // the certificate chain, leaf first
  std::string key_pem;   // the private key (PKCS #1, PKCS #8 or SEC 1)
};

enum class RealityEngine : std::uint8_t { Native, Boring };

struct SpiderRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
  friend bool operator==(const SpiderRange&, const SpiderRange&) = default;
};

// The REALITY settings a TlsConfig can carry (their meaning on the wire
// belongs to the REALITY client).
struct RealityConfig {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::uint32_t client_version = 0;
  std::optional<std::vector<std::uint8_t>> mldsa65_verify;  // 1,952 bytes when present
  std::string spider_x = "/";
  // p, c, t, i, r
  std::array<SpiderRange, 5> spider_ranges{};
  RealityEngine engine = RealityEngine::Native;
  bool support_x25519mlkem768 = false;
};

// The TLS settings of one outbound.
struct TlsConfig {
  // Server name sent in SNI and checked against the certificate; required.
  std::optional<std::string> sni;
  // ALPN protocol names in preference order; empty offers no ALPN.
  std::vector<std::string> alpn;
  // Accept any server certificate.
  bool skip_cert_verify = false;
  // SHA-256 of the DER of one certificate of the server's chain.
  std::optional<std::array<std::uint8_t, 32>> pin;
  // Extra trusted CA certificates, DER.
  std::vector<std::vector<std::uint8_t>> additional_roots;
  std::optional<ClientCertConfig> client_cert;
  // Browser fingerprint name (fingerprint backend).
  std::optional<std::string> fingerprint;
  // Encrypted Client Hello configuration list (fingerprint backend).
  std::optional<std::vector<std::uint8_t>> ech;
  std::optional<RealityConfig> reality;
};

// A server name as the general backend uses it: a DNS name (sent as SNI and
// matched against the certificate's names) or an IP address (not sent as
// SNI, matched against the certificate's IP addresses).
class ServerName {
 public:
  // A syntactically valid DNS name, else an IPv4 literal, else an IPv6
  // literal; the error is the name-validation reason.
  static Result<ServerName, std::string> parse(std::string_view text);

  bool is_ip() const noexcept { return ip_.has_value(); }
  const std::string& dns_name() const noexcept { return dns_; }
  const std::optional<IpAddr>& ip() const noexcept { return ip_; }
  // The DNS name, or the address text.
  std::string to_string() const;

  friend bool operator==(const ServerName&, const ServerName&) = default;

 private:
  std::string dns_;
  std::optional<IpAddr> ip_;
};

// Whether `text` is a syntactically valid DNS name for certificate matching
// (labels of letters, digits, '-' and '_', at most 63 bytes each, no label
// starting or ending with '-', last label not all digits, at most 253 bytes,
// one trailing dot allowed).
bool is_valid_dns_name(std::string_view text) noexcept;

// Stable reorder of an OpenSSL suite list moving the AES-256-GCM suites
// behind all others.
std::string prefer_aes128_gcm(std::string_view suites);

// The ALPN list in wire form (each name after its one-byte length); a name
// that is empty or longer than 255 bytes is a Config error.
TResult<std::vector<std::uint8_t>> alpn_wire(const std::vector<std::string>& alpn);

class GeneralTlsConfig;  // tls_internal.h

// Builds the general backend's client configuration from the settings
// (ignores `sni`, `fingerprint`, `ech` and `reality`).
TResult<std::shared_ptr<const GeneralTlsConfig>> build_general_tls_config(const TlsConfig& config);

enum class TlsBackend : std::uint8_t { General, Boring, Reality };
std::string_view tls_backend_name(TlsBackend backend) noexcept;

// The general backend: the parsed server name and the shared configuration.
struct GeneralTlsInner {
  ServerName server_name;
  std::shared_ptr<const GeneralTlsConfig> config;
};

class LazyBoringInner;  // boring_tls.h

// The fingerprint backend, holding its settings until first use; copies of
// the layer share the once-only build.
struct BoringTlsPending {
  TlsConfig config;
  std::shared_ptr<LazyBoringInner> lazy;
};

// The native REALITY client's settings, checked and completed here.
struct RealityTlsPending {
  TlsConfig config;
  std::string server_name;
  std::vector<std::string> alpn;  // "h2", "http/1.1" when none was set
};

// The TLS layer of one outbound: immutable, shared by all its connections.
class TlsLayer {
 public:
  using Inner = std::variant<GeneralTlsInner, BoringTlsPending, RealityTlsPending>;

  // Validates the settings and picks the backend. Every failure is a Config
  // error with the texts of the checks, except the library failures of the
  // general configuration (protocol versions, client certificate), which
  // are Tls errors.
  static TResult<TlsLayer> create(TlsConfig config);

  TlsBackend backend() const noexcept { return static_cast<TlsBackend>(inner_.index()); }
  const Inner& inner() const noexcept { return inner_; }
  // The general backend's configuration (null for the other backends);
  // layers with equal cache keys share one.
  const std::shared_ptr<const GeneralTlsConfig>& general_config() const noexcept;

  // Runs the TLS client handshake over `lower` (owned from then on) and
  // returns the TLS stream. A failure drops `lower`. The layer must stay
  // alive until the returned task completes (await it at once); the stream
  // itself keeps what it needs of the layer.
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const;

 private:
  explicit TlsLayer(Inner inner) : inner_(std::move(inner)) {}
  Inner inner_;
};

// The process-wide configuration cache: entries held, and how many of them
// still refer to a configuration in use (the others go at the next sweep).
struct TlsConfigCacheStats {
  std::size_t entries = 0;
  std::size_t alive = 0;
};
TlsConfigCacheStats general_tls_config_cache_stats();

}  // namespace quarn::transport
