#pragma once
// The tuning sections of the configuration document: `connlimit`,
// `healthcheck`, `tcp`, `diagnostics`, `downloads`, `resources` and
// `protocols`.
//
// Each record holds exactly what the document says: every key optional,
// no defaults and no ranges (the configuration build applies those when it
// fills the runtime tuning). The readers check value types, repeated keys
// and unknown keys; every one of these sections refuses a key outside its
// table with "unknown field `k`, expected one of `a`, `b`, ...".
//
// Writers: `connlimit`, `healthcheck` and `tcp` leave absent fields out (a
// present section with nothing set is an empty mapping); `diagnostics`,
// `downloads`, `resources` and `protocols` write every key, null when
// absent. Word-sized fields ("usize" in errors) are 64-bit.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/codec.h"
#include "config/section_codec.h"

namespace quarn::config {

// `connlimit`: limits on TCP connections and UDP sessions.
struct RawConnLimit {
  std::optional<std::uint64_t> tcp;   // usize
  std::optional<std::uint64_t> udp;   // usize
  std::optional<std::uint64_t> idle;  // seconds

  static constexpr std::string_view kStructName = "struct RawConnLimit";
  static constexpr std::array<std::string_view, 3> kKeys = {"tcp", "udp", "idle"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawConnLimit> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawConnLimit&) const = default;
};

// `healthcheck`: how the health checks of proxy groups run.
struct RawHealthCheckConcurrency {
  std::optional<std::uint64_t> max_concurrent_groups;             // usize
  std::optional<std::uint64_t> max_concurrent_proxies_per_group;  // usize
  std::optional<std::uint64_t> probe_timeout_ms;
  std::optional<std::uint64_t> result_freshness_ms;
  std::optional<bool> startup_warmup;
  std::optional<std::string> startup_probe_url;
  std::optional<std::uint64_t> resolve_concurrency;  // usize

  static constexpr std::string_view kStructName = "struct RawHealthCheckConcurrency";
  static constexpr std::array<std::string_view, 7> kKeys = {"max-concurrent-groups", "max-concurrent-proxies-per-group",
                                                            "probe-timeout-ms",      "result-freshness-ms",
                                                            "startup-warmup",        "startup-probe-url",
                                                            "resolve-concurrency"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawHealthCheckConcurrency> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawHealthCheckConcurrency&) const = default;
};

// `tcp`: TCP relaying and direct TCP sockets.
struct RawTcpTuning {
  std::optional<std::uint64_t> half_close_timeout_ms;
  std::optional<bool> direct_nodelay;
  std::optional<std::string> linux_direct_splice;
  std::optional<std::uint64_t> linux_direct_splice_poll_budget_kib;  // usize

  static constexpr std::string_view kStructName = "struct RawTcpTuning";
  static constexpr std::array<std::string_view, 4> kKeys = {
      "half-close-timeout-ms", "direct-nodelay", "linux-direct-splice", "linux-direct-splice-poll-budget-kib"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawTcpTuning> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawTcpTuning&) const = default;
};

// `diagnostics`: sizes of the in-memory histories.
struct RawDiagnosticsTuning {
  std::optional<std::uint64_t> request_history_limit;     // usize
  std::optional<std::uint64_t> latency_history_limit;     // usize
  std::optional<std::uint64_t> android_log_buffer_limit;  // usize

  static constexpr std::string_view kStructName = "struct RawDiagnosticsTuning";
  static constexpr std::array<std::string_view, 3> kKeys = {"request-history-limit", "latency-history-limit",
                                                            "android-log-buffer-limit"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawDiagnosticsTuning> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawDiagnosticsTuning&) const = default;
};

// `downloads`: time-outs and limits of the engine's own downloads.
struct RawDownloadTuning {
  std::optional<std::uint64_t> subscription_timeout_ms;
  std::optional<std::uint64_t> provider_timeout_ms;
  std::optional<std::uint64_t> geodata_timeout_ms;
  std::optional<std::uint64_t> read_timeout_ms;
  std::optional<std::uint64_t> subscription_poll_interval_ms;
  std::optional<std::uint8_t> max_redirects;
  std::optional<std::uint64_t> max_body_bytes;  // usize

  static constexpr std::string_view kStructName = "struct RawDownloadTuning";
  static constexpr std::array<std::string_view, 7> kKeys = {
      "subscription-timeout-ms",       "provider-timeout-ms", "geodata-timeout-ms", "read-timeout-ms",
      "subscription-poll-interval-ms", "max-redirects",       "max-body-bytes"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawDownloadTuning> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawDownloadTuning&) const = default;
};

// `resources`: the resource profile and the capacities, batch and buffer
// sizes, windows and time-outs of the TUN packet path, the lwIP stack and
// the QUIC-based outbounds.
struct RawResourceTuning {
  std::optional<std::string> profile;
  std::optional<std::uint64_t> dns_burst_capacity;  // usize
  std::optional<std::uint64_t> dns_headstart_ms;
  std::optional<std::uint64_t> lwip_pbuf_pool_size;  // usize
  std::optional<std::uint64_t> egress_batch_size;    // usize
  std::optional<std::uint64_t> dns_task_timeout_ms;
  std::optional<std::uint64_t> udp_flow_queue_capacity;     // usize
  std::optional<std::uint64_t> udp_reply_queue_capacity;    // usize
  std::optional<std::uint64_t> udp_reply_packet_max_bytes;  // usize
  std::optional<std::uint64_t> udp_flow_queue_idle_ms;
  std::optional<std::uint64_t> udp_reply_buffer_pool_capacity;  // usize
  std::optional<std::uint64_t> icmp_session_capacity;           // usize
  std::optional<std::uint64_t> icmp_request_capacity;           // usize
  std::optional<std::uint32_t> quic_stream_receive_window;
  std::optional<std::uint32_t> quic_connection_receive_window;
  std::optional<std::uint64_t> quic_datagram_buffer_size;  // usize
  std::optional<std::uint64_t> quic_socket_buffer_size;    // usize
  std::optional<std::uint32_t> lwip_tcp_rcv_wnd_mss;
  std::optional<std::uint32_t> lwip_tcp_snd_buf_mss;

  static constexpr std::string_view kStructName = "struct RawResourceTuning";
  static constexpr std::array<std::string_view, 19> kKeys = {"profile",
                                                             "dns-burst-capacity",
                                                             "dns-headstart-ms",
                                                             "lwip-pbuf-pool-size",
                                                             "egress-batch-size",
                                                             "dns-task-timeout-ms",
                                                             "udp-flow-queue-capacity",
                                                             "udp-reply-queue-capacity",
                                                             "udp-reply-packet-max-bytes",
                                                             "udp-flow-queue-idle-ms",
                                                             "udp-reply-buffer-pool-capacity",
                                                             "icmp-session-capacity",
                                                             "icmp-request-capacity",
                                                             "quic-stream-receive-window",
                                                             "quic-connection-receive-window",
                                                             "quic-datagram-buffer-size",
                                                             "quic-socket-buffer-size",
                                                             "lwip-tcp-rcv-wnd-mss",
                                                             "lwip-tcp-snd-buf-mss"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawResourceTuning> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawResourceTuning&) const = default;
};

// `protocols`: time-outs and a stream limit of the Hysteria2 and WireGuard
// outbounds.
struct RawProtocolTuning {
  std::optional<std::uint64_t> hysteria2_connect_timeout_ms;
  std::optional<std::uint64_t> hysteria2_keep_alive_interval_ms;
  std::optional<std::uint64_t> hysteria2_max_idle_timeout_ms;
  std::optional<std::uint32_t> hysteria2_max_concurrent_streams;
  std::optional<std::uint64_t> wireguard_connect_timeout_ms;
  std::optional<std::uint64_t> wireguard_dns_timeout_ms;

  static constexpr std::string_view kStructName = "struct RawProtocolTuning";
  static constexpr std::array<std::string_view, 6> kKeys = {
      "hysteria2-connect-timeout-ms",     "hysteria2-keep-alive-interval-ms", "hysteria2-max-idle-timeout-ms",
      "hysteria2-max-concurrent-streams", "wireguard-connect-timeout-ms",     "wireguard-dns-timeout-ms"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Refuse;
  static ReadResult<RawProtocolTuning> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  bool operator==(const RawProtocolTuning&) const = default;
};

}  // namespace quarn::config
