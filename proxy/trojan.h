#pragma once
// The Trojan outbound: TCP streams and UDP datagrams through a Trojan server
// over TLS.
//
// Every connection starts with a request header that the client writes and
// flushes before anything else: the 56-character lower-case hex SHA-224 of
// the password, CRLF, the command (CONNECT or UDP ASSOCIATE), the
// destination (type, address, port, as in SOCKS5) and CRLF. Nothing is read
// back: the stream carries payload at once. A server that does not know the
// password passes the connection on to its fallback site, so a wrong
// password shows as a stream that speaks another protocol, never as an error
// at dial time.
//
// UDP travels as frames on one such connection, back to back in both
// directions: type, address, port, payload length (big-endian), CRLF,
// payload.
//
// Packet-connection contract: a frame from the server that cannot be parsed
// (unknown address type, a name that is not UTF-8, no CRLF after the length)
// makes read_packet fail with a Proxy error. The stream is out of step with
// the frames from then on, so every later read_packet fails with the same
// error; the caller treats the read error as the end of the session and
// drops the packet connection (and with it its NAT entry) rather than
// leaving the flow silently dead. An end of stream inside a frame is an Io
// error of kind UnexpectedEof.
//
// Neither the password nor its digest appears in log lines or error texts.
// No step has a time limit of its own; a caller that needs one bounds the
// whole dial.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/error.h"
#include "common/health.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "common/short_str.h"
#include "transport/tls_config.h"
#include "transport/transport.h"

namespace quarn {

// Log target of the Trojan outbound.
inline constexpr std::string_view kTrojanLogTarget = "quarn_proxy::trojan";

namespace trojan {

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

inline constexpr std::size_t kKeyLen = 56;
// Key, CRLF, command, type, length byte, 255 name bytes, port, CRLF.
inline constexpr std::size_t kMaxHeaderLen = 56 + 2 + 1 + 1 + 1 + 255 + 2 + 2;
inline constexpr std::size_t kMaxUdpPayload = 65535;
// Type, length byte, 255 name bytes, port, length, CRLF.
inline constexpr std::size_t kMaxFrameHeadLen = 1 + 1 + 255 + 2 + 2 + 2;

// The lower-case hex SHA-224 digest of the password bytes.
std::string password_key(std::string_view password);

struct Header {
  std::array<std::uint8_t, kMaxHeaderLen> bytes{};
  std::size_t size = 0;
  ConstByteSpan view() const noexcept { return ConstByteSpan(bytes.data(), size); }
};

// Builds the request header for the metadata's destination: the host as a
// name when it is non-empty, else the destination address, else 0.0.0.0.
// A host over 255 bytes fails with "trojan: domain name too long ({} > 255)".
// `key` must be kKeyLen bytes.
QResult<Header> build_header(std::string_view key, const Metadata& metadata, std::uint8_t command);

// Writes the head of a UDP frame to `to` carrying `length` payload bytes;
// returns its size (11 or 23). `out` must hold kMaxFrameHeadLen bytes.
std::size_t encode_frame_head(std::uint8_t* out, const SocketAddr& to, std::uint16_t length) noexcept;

enum class FrameStatus : std::uint8_t { Done, NeedMore, Failed };

// A frame head parsed from the start of a buffer. A name that is an IP
// literal gives that address; any other name gives 0.0.0.0 with the port.
struct FrameHead {
  FrameStatus status = FrameStatus::NeedMore;
  std::size_t size = 0;  // Done: head length; NeedMore: total bytes needed
  SocketAddr from;
  std::uint16_t length = 0;
  QuarnError error;  // Failed
};
// Judges the parts in wire order, each as soon as its bytes are there: the
// address type ("trojan udp: unknown ATYP {:#x}"), the name's UTF-8 once the
// port is there ("trojan udp: bad domain utf8: {}"), then the CRLF after the
// length ("trojan udp: expected CRLF, got [a, b]").
FrameHead parse_frame_head(ConstByteSpan data);

}  // namespace trojan

class TrojanAdapter final : public ProxyAdapter {
 public:
  // `transport` is run over every connection to the server: TLS first,
  // then the network layer (WebSocket, gRPC, HTTP/2, ...) if any.
  static std::shared_ptr<TrojanAdapter> new_with_transport(std::string name, std::string server, std::uint16_t port,
                                                           std::string_view password, bool udp,
                                                           transport::TransportChain transport);
  // TLS alone.
  static std::shared_ptr<TrojanAdapter> new_with_transport(std::string name, std::string server, std::uint16_t port,
                                                           std::string_view password, bool udp,
                                                           transport::TlsLayer tls);

  TrojanAdapter(std::string name, std::string server, std::uint16_t port, std::string_view password, bool udp,
                transport::TransportChain transport);

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::Trojan; }
  // Server and port; an IPv6 literal server is written in brackets.
  std::string_view addr() const override { return addr_.view(); }
  bool support_udp() const override { return udp_; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  // Fails with NotSupported "Trojan UDP is disabled for this proxy (set
  // `udp: true`)" when UDP is off.
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  bool support_udp_over_stream() const override { return udp_; }
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  std::string_view server() const noexcept { return server_.view(); }
  std::uint16_t port() const noexcept { return port_; }

 private:
  // Header, TCP to the server, TLS, header written and flushed.
  Task<QResult<ConnPtr>> open_with_header(const Metadata& metadata, std::uint8_t command,
                                          const DialContext& ctx) const;
  // The same over the previous hop's stream.
  Task<QResult<ConnPtr>> open_over_with_header(ConnPtr stream, const Metadata& metadata,
                                               std::uint8_t command) const;
  Task<QResult<ConnPtr>> secure_and_send(ConnPtr stream, const trojan::Header& header) const;

  transport::TransportChain transport_;
  ShortStr name_;
  ShortStr server_;
  ShortStr addr_;
  std::string key_;
  mutable ProxyHealth health_;
  std::uint16_t port_ = 0;
  bool udp_ = false;
};

}  // namespace quarn
