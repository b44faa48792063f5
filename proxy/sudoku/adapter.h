#pragma once
// The Sudoku outbound. Every connection is one protocol stream to the
// server (plain TCP, optionally after the legacy HTTP mask request; a
// WebSocket or a split HTTP mask tunnel, http_mask.h; or the stream of a
// preceding hop), then the client handshake inside the record
// codec: a KIP client hello with an X25519 key share, the server hello that
// echoes its nonce, and the switch to session keys. Then exactly one KIP
// message says what the stream carries: one TCP connection (0x10 with the
// destination), multiplexer frames (0x11) or UDP frames (0x12).
//
// KIP message: "kip", type, 16-bit big-endian length, payload.
// UDP frame: address length, payload length (both 16-bit big-endian), the
// address (0x01 IPv4 or 0x04 IPv6, octets, port), the payload.
//
// The handshake, up to the server hello, is bounded by `dial-timeout-ms`
// (10 s when unset), so a silent server fails the dial instead of holding it.
// Neither the key nor anything derived from it appears in logs or errors.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/health.h"
#include "common/metadata.h"
#include "common/proxy.h"
#include "common/short_str.h"
#include "common/async_lock.h"
#include "proxy/sudoku/codec.h"
#include "proxy/sudoku/http_mask.h"
#include "proxy/sudoku/mux.h"
#include "proxy/sudoku/tables.h"
#include "transport/transport.h"

namespace quarn::sudoku {

struct SudokuOptions {
  std::string table_type = "prefer_entropy";
  std::string http_mask_host;
  std::string path_root;
  std::string http_mask_multiplex = "off";
  std::string custom_table;
  std::vector<std::string> custom_tables;
  bool enable_pure_downlink = true;
  bool http_mask = true;
  bool http_mask_tls = false;
  AeadMethod aead_method = AeadMethod::ChaCha20Poly1305;
  HttpMaskMode http_mask_mode = HttpMaskMode::Legacy;
  std::uint8_t padding_min = 10;
  std::uint8_t padding_max = 30;
};

inline constexpr std::uint8_t kKipClientHello = 0x01;
inline constexpr std::uint8_t kKipServerHello = 0x02;
inline constexpr std::uint8_t kKipTcp = 0x10;
inline constexpr std::uint8_t kKipMux = 0x11;
inline constexpr std::uint8_t kKipUdp = 0x12;

// The destination of a TCP message or multiplexer Open frame.
QResult<std::vector<std::uint8_t>> encode_metadata_address(const Metadata& metadata);
// The legacy mask request for a server, port and path root.
std::string legacy_mask_request(std::string_view server, std::uint16_t port, std::string_view path_root);
// The UDP association over a session that announced UDP frames. A refused
// address or a datagram larger than the buffer drops the rest of its
// frame, so the next read starts on the next frame.
PacketConnPtr make_udp_session(ConnPtr stream);

// Writes one KIP message (not flushed).
Task<QResult<void>> write_kip(ProxyConn& conn, std::uint8_t type, ConstByteSpan payload);

class SudokuAdapter final : public ProxyAdapter {
 public:
  static QResult<std::shared_ptr<SudokuAdapter>> create(std::string name, std::string server, std::uint16_t port,
                                                        std::string_view key, SudokuOptions options);

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::Sudoku; }
  std::string_view addr() const override { return addr_.view(); }
  bool support_udp() const override { return true; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  bool support_udp_over_stream() const override {
    return !options_.http_mask || options_.http_mask_mode == HttpMaskMode::Legacy;
  }
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  const SudokuOptions& options() const noexcept { return options_; }
  std::string_view canonical_key() const noexcept { return canonical_key_; }
  const std::vector<std::shared_ptr<const TablePair>>& table_pairs() const noexcept { return table_pairs_; }

  // The adapter's multiplexed session, opened when none is running; dials
  // that come meanwhile wait for it.
  Task<QResult<std::shared_ptr<MuxSession>>> get_or_create_mux_session(const DialContext& ctx);

  // The client handshake over a protocol stream; the legacy request first
  // when `legacy`.
  Task<QResult<std::unique_ptr<CodecConn>>> upgrade(ConnPtr stream, bool legacy) const;

 private:
  SudokuAdapter() = default;
  bool legacy_mask() const noexcept {
    return options_.http_mask && options_.http_mask_mode == HttpMaskMode::Legacy;
  }
  // Fails for the mask modes that need connections of their own.
  QResult<void> check_over_stream() const;
  Task<QResult<ConnPtr>> dial_protocol_stream(const DialContext& ctx) const;
  Task<QResult<std::unique_ptr<CodecConn>>> handshake(ConnPtr stream, bool legacy) const;
  // The settings every request of one masked dial shares.
  std::shared_ptr<HttpMaskRuntime> http_mask_runtime(HttpMaskMode mode, const DialContext& ctx) const;
  // The split tunnel of stream, poll or auto mode.
  Task<QResult<ConnPtr>> open_split_tunnel(const DialContext& ctx) const;
  Task<QResult<ConnPtr>> open_websocket(const DialContext& ctx) const;
  Task<QResult<ConnPtr>> dial_mux_tcp(const Metadata& metadata, const DialContext& ctx);

  ShortStr name_;
  std::string server_;
  ShortStr addr_;
  std::string key_;
  std::string canonical_key_;
  std::vector<std::shared_ptr<const TablePair>> table_pairs_;
  SudokuOptions options_;
  std::string mask_host_header_;
  // The mask's TLS, built once with the adapter.
  std::shared_ptr<const transport::Transport> mask_tls_;
  mutable ProxyHealth health_;
  AsyncMutex mux_lock_;
  std::shared_ptr<MuxSession> mux_;  // under mux_lock_
  std::uint16_t port_ = 0;
};

}  // namespace quarn::sudoku
