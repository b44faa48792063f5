#pragma once
// The VLESS outbound: TCP streams and UDP datagrams through a VLESS server
// over any stream transport.
//
// Every VLESS stream opens with a request header: version 0, the 16-byte
// user id, the addons (a protobuf naming the flow, only for XTLS Vision),
// the command (1 TCP, 2 UDP, 3 Mux) and, for TCP and UDP, the destination
// (port, then type 1 IPv4 / 2 name / 3 IPv6 and the address). The server
// answers with version 0 and its own addons, which the client skips; the
// answer is read lazily, on the first read, so a dial costs no round trip.
//
// UDP travels either as standard VLESS UDP (one fixed destination per
// stream, each datagram as a big-endian length and the payload) or as XUDP
// (a Mux stream whose frames address every datagram; XudpPacketConn).
// Every UDP association has its own stream.
//
// A destination name over 255 bytes, or no destination at all, refuses the
// dial before anything is sent: its length travels in one byte, and a cut
// name would reach another host.
//
// The user id is the credential: it appears in no log line and no error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/health.h"
#include "common/metadata.h"
#include "common/proxy.h"
#include "common/short_str.h"
#include "transport/transport.h"

namespace quarn {

// Log target of the VLESS outbound.
inline constexpr std::string_view kVlessLogTarget = "quarn_proxy::vless";

class MuxCoolPool;
class VlessEncryption;

namespace vless {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kCmdTcp = 0x01;
inline constexpr std::uint8_t kCmdUdp = 0x02;
inline constexpr std::uint8_t kCmdMux = 0x03;

// The flow word the header carries for both Vision flows.
inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

enum class Flow : std::uint8_t { None, Vision, VisionUdp443 };

// The destination of a connection, encoded as VLESS sends it (port, type,
// address): the metadata's host when it is not empty (an IP literal as an
// address), else its destination address. Fails with the Proxy errors
// "vless: destination domain longer than 255 bytes" and "vless: no
// destination".
QResult<std::vector<std::uint8_t>> encode_destination(const Metadata& metadata);

// The request header. `destination` (from encode_destination) is left out
// for the Mux command. The addons name the flow only when `vision`.
std::vector<std::uint8_t> request_header(const Uuid& user, bool vision, std::uint8_t command,
                                         std::span<const std::uint8_t> destination);

}  // namespace vless

// One VLESS stream: sends the request header before the first payload and
// strips the response header from the front of the server's bytes.
class VlessConn final : public ProxyConn {
 public:
  // With `defer`, the header goes out together with the first non-empty
  // write (a shutdown before any write sends nothing); without it, it is
  // written and flushed before the call returns.
  static Task<IoResult<std::unique_ptr<VlessConn>>> open(ConnPtr inner, std::vector<std::uint8_t> header,
                                                         bool defer);

  VlessConn(ConnPtr inner, std::vector<std::uint8_t> pending_header);

  // Reads the response header first (once): "vless: server closed before
  // response header" (UnexpectedEof), "vless: version mismatch: expected
  // 0x00, got 0x01" (InvalidData), "vless: EOF during addon discard".
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // The first non-empty write carries a deferred header; its count is the
  // caller's bytes only, reported once header and bytes are all out.
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override { return inner_->poll_flush(); }
  Task<IoResult<void>> poll_shutdown() override { return inner_->poll_shutdown(); }

  // The stream under VLESS (the transport chain's, or the encrypted one).
  ProxyConn& inner() noexcept { return *inner_; }
  bool header_pending() const noexcept { return !pending_header_.empty(); }
  bool response_done() const noexcept { return response_ == Response::Done; }

 private:
  enum class Response : std::uint8_t { Header, Addons, Done };
  Task<IoResult<void>> read_response_header();

  ConnPtr inner_;
  std::vector<std::uint8_t> pending_header_;
  std::array<std::uint8_t, 2> response_head_{};
  std::size_t response_count_ = 0;  // header bytes read, then addon bytes left
  Response response_ = Response::Header;
};

class VlessAdapter final : public ProxyAdapter {
 public:
  VlessAdapter(std::string name, std::string server, std::uint16_t port, const vless::Uuid& user, vless::Flow flow,
               bool udp, transport::TransportChain transport);
  ~VlessAdapter() override;

  // Settings the builder sets after creation.
  // VLESS encryption over the transport chain's stream, under its own
  // bound of the dial timeout.
  void set_encryption(std::shared_ptr<const VlessEncryption> encryption);
  void set_vision_raw_mode(bool allowed) noexcept { vision_raw_ = allowed; }
  void set_standard_packet_encoding(bool standard) noexcept { standard_udp_ = standard; }
  // Carries TCP as Mux.Cool sessions, at most `max_streams` on each of at
  // most `max_connections` connections (0 counts as 1); replaces any pool.
  void enable_mux(std::uint64_t max_connections, std::uint64_t max_streams);

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::Vless; }
  // Server and port joined by a colon (an IPv6 literal without brackets).
  std::string_view addr() const override { return addr_.view(); }
  bool support_udp() const override { return udp_; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  bool support_udp_over_stream() const override { return udp_; }
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  vless::Flow flow() const noexcept { return flow_; }
  bool vision_raw_mode() const noexcept { return vision_raw_; }
  bool standard_packet_encoding() const noexcept { return standard_udp_; }
  bool has_encryption() const noexcept { return encryption_ != nullptr; }
  const MuxCoolPool* mux() const noexcept { return mux_.get(); }
  const transport::TransportChain& transport() const noexcept { return transport_; }

 private:
  // TCP to the server, the transport chain, the encryption handshake.
  Task<QResult<ConnPtr>> dial_stream(const DialContext& ctx) const;
  // The same over the previous hop's stream.
  Task<QResult<ConnPtr>> secure_stream(ConnPtr stream, const DialContext& ctx) const;
  Task<QResult<ConnPtr>> open_over(ConnPtr stream, const Metadata& metadata) const;
  // Why UDP to this destination cannot be carried: a destination that
  // cannot be sent, or UDP/443 under xtls-rprx-vision.
  std::optional<QuarnError> refuse_udp(const Metadata& metadata) const;
  Task<QResult<PacketConnPtr>> open_udp_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) const;

  transport::TransportChain transport_;
  ShortStr name_;
  ShortStr server_;
  ShortStr addr_;
  vless::Uuid user_;
  std::shared_ptr<const VlessEncryption> encryption_;
  transport::TransportChain encryption_chain_;
  std::shared_ptr<MuxCoolPool> mux_;
  mutable ProxyHealth health_;
  std::uint16_t port_ = 0;
  vless::Flow flow_ = vless::Flow::None;
  bool udp_ = false;
  bool vision_raw_ = false;
  bool standard_udp_ = false;
};

}  // namespace quarn
