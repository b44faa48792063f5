#pragma once
// The TUIC outbound (protocol versions 5 and 4): one QUIC session per proxy
// carries every TCP relay (a bidirectional stream each) and every UDP
// association (Packet commands in datagrams or unidirectional streams, or UDP
// over a relay stream).
//
// Executor safety: the session, its endpoint and its background tasks live on
// the event loop of the dial that created them; every QUIC operation runs on
// the connection's own strand (quic/connection.h), so dials may come from any
// executor.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxy.h"
#include "common/result.h"
#include "common/uuid.h"
#include "proxy/tuic_proto.h"

namespace quarn::quic {
struct ClientConfig;
}

namespace quarn::proxy::tuic {

enum class CongestionController : std::uint8_t { Bbr = 0, Cubic = 1, NewReno = 2 };

struct TuicOptions {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  bool is_v5 = true;
  UuidBytes uuid{};
  std::string password;
  std::optional<std::array<std::uint8_t, 32>> token_hash;
  std::vector<std::string> alpn;  // empty: "h3"
  std::optional<std::string> ip;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::chrono::milliseconds heartbeat_interval{10000};
  std::chrono::milliseconds request_timeout{8000};
  std::uint64_t max_udp_relay_packet_size = 1252;
  std::uint32_t max_open_streams = 100;
  std::uint32_t recv_window_conn = 0;  // per stream; the tuning's value at construction
  std::uint32_t recv_window = 0;       // whole connection; likewise
  bool skip_cert_verify = false;
  bool udp = true;
  bool udp_over_stream = false;
  bool udp_over_stream_v2 = false;
  bool udp_relay_quic = false;
  bool reduce_rtt = false;
  bool disable_sni = false;
  bool fast_open = false;
  bool disable_mtu_discovery = false;
  CongestionController congestion_controller = CongestionController::Bbr;

  // Version 5: authenticated by user id and password.
  static TuicOptions new_v5(std::string name, std::string server, std::uint16_t port, const UuidBytes& uuid,
                            std::string password);
  // Version 4: authenticated by the BLAKE3 hash of `token`.
  static TuicOptions new_v4(std::string name, std::string server, std::uint16_t port, std::string_view token);
};

// The certificate pin of a `fingerprint` text: nothing when blank; what
// follows the last '=' when there is one; colons and white space dropped;
// then exactly 64 hexadecimal digits, else "tuic fingerprint must be a
// SHA-256 hex digest".
QResult<std::optional<std::array<std::uint8_t, 32>>> parse_tuic_pin(std::string_view text);

// A duration in its short form: "8s", "1.5s", "500ms", "250µs".
std::string format_short_duration(std::chrono::nanoseconds d);

// The QUIC client settings of a proxy: ALPN, certificate checks, windows,
// stream budget L + ceil(L / 10), keep-alive, congestion controller, path MTU
// discovery. The server name is filled by the caller.
QResult<quic::ClientConfig> build_client_config(const TuicOptions& options);

// "1.2.3.4:443", "[::1]:443" or "host:443" for `ip` when set, else `server`.
std::string tuic_server_addr(const TuicOptions& options);

class TuicClient;

// Counters a test reads to see what the outbound did on the wire.
struct TuicCounters {
  std::uint64_t sessions = 0;        // QUIC sessions authenticated
  std::uint64_t heartbeats = 0;      // Heartbeat datagrams sent
  std::uint64_t dissociates = 0;     // Dissociate commands sent
  std::uint64_t dropped_frames = 0;  // received frames or packets dropped
};

class TuicAdapter final : public ProxyAdapter {
 public:
  // Checks the options ("tuic[name]: server must not be empty", ...) and
  // builds the adapter; nothing is opened before the first dial.
  static Result<std::shared_ptr<TuicAdapter>, std::string> create(TuicOptions options);
  ~TuicAdapter() override;

  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return AdapterType::Tuic; }
  std::string_view addr() const override { return addr_; }
  bool support_udp() const override { return udp_; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  ProxyHealth& health() const override { return *health_; }

  // A relay stream to `target`, Connect sent (and for version 4 without fast
  // open, the server's answer read).
  Task<QResult<ConnPtr>> dial_stream(TuicAddress target, const DialContext& ctx);

  const TuicOptions& options() const noexcept;
  TuicCounters counters() const noexcept;

 private:
  explicit TuicAdapter(std::shared_ptr<const TuicOptions> options);

  std::string name_;
  std::string addr_;
  bool udp_ = true;
  std::shared_ptr<TuicClient> client_;
  std::unique_ptr<ProxyHealth> health_;
};

}  // namespace quarn::proxy::tuic
