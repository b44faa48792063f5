#pragma once
// The process-wide REALITY registry of the Cronet-API layer: connections that
// the network stack opens itself (the Naive outbound's tunnels) cannot be
// handed REALITY settings one by one, so the outbound registers them by
// server name and by authority (host and port), and the stack's TLS set-up
// applies a matching entry to each new connection: the authority entry when
// the connection is made (`apply_for_authority`), else the server-name entry
// when its ClientHello is built (`apply_for_server_name`); TCP connections
// then offer exactly "h2" and "http/1.1" (`offer_reality_alpn`), and the
// certificate check is the REALITY HMAC alone, with no fallback.
//
// Functions of this namespace, not global C symbols. The connection is the
// prefixed BoringSSL's `SSL` (struct ssl_st); no BoringSSL header is needed
// here. Every function returns 1 for success and 0 for failure, as the
// stack's C callers expect; a null key in a setter removes the entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;

namespace quarn::cronet {

struct RealityGlobalConfig {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 4> client_version{};  // X, Y, Z, 0
  friend bool operator==(const RealityGlobalConfig&, const RealityGlobalConfig&) = default;
};

// The client version the Naive outbound registers: 26.3.27.
inline constexpr std::uint32_t kCronetRealityClientVersion = 26 + 256 * 3 + 65536 * 27;

// The authority key: the host's bytes, one zero byte, the port (big-endian).
std::string reality_authority_key(std::string_view host, std::uint16_t port);

int set_reality_config_for_server_name(const char* server_name, const std::uint8_t* public_key,
                                       const std::uint8_t* short_id, std::size_t short_id_len,
                                       const std::uint32_t* client_version);
int set_reality_config_for_authority(const char* host, std::uint16_t port, const std::uint8_t* public_key,
                                     const std::uint8_t* short_id, std::size_t short_id_len,
                                     const std::uint32_t* client_version);

// Copies of the entries (under the shared lock).
std::optional<RealityGlobalConfig> reality_config_for_server_name(std::string_view server_name);
std::optional<RealityGlobalConfig> reality_config_for_authority(std::string_view host, std::uint16_t port);

// Turns REALITY on for `ssl` with the authority's entry; 1 and no change
// when there is none; 0 for bad arguments or a connection past its
// handshake.
int apply_for_authority(ssl_st* ssl, const char* host, std::uint16_t port);
// The same with the server-name entry (the ClientHello-time lookup); a
// connection that already has an entry applied keeps it.
int apply_for_server_name(ssl_st* ssl, const char* server_name);
// Sets the ALPN list of a REALITY TCP connection to "h2", "http/1.1".
int offer_reality_alpn(ssl_st* ssl);
// 1 when the server's leaf carries the REALITY signature of this handshake.
int reality_verify_peer_cert(const ssl_st* ssl);
// 1 once the connection's ClientHello was sealed for REALITY in the running
// handshake: a certificate callback's sign that the REALITY check, and no
// other, decides. 0 before the ClientHello is built, also with an entry
// applied.
int reality_is_enabled(const ssl_st* ssl);

}  // namespace quarn::cronet
