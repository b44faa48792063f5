#include "config/raw_tuning.h"

#include <utility>

namespace quarn::config {

// ---------------------------------------------------------------------------
// connlimit

ReadResult<RawConnLimit> RawConnLimit::deserialize(const Cursor& c) { return read_fields<RawConnLimit>(c); }

ReadStatus RawConnLimit::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_usize(tcp);
    case 1: return v.opt_usize(udp);
    default: return v.opt_u64(idle);
  }
}

yaml::Node RawConnLimit::serialize() const {
  MapBuilder b;
  b.put_if("tcp", tcp).put_if("udp", udp).put_if("idle", idle);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// healthcheck

ReadResult<RawHealthCheckConcurrency> RawHealthCheckConcurrency::deserialize(const Cursor& c) {
  return read_fields<RawHealthCheckConcurrency>(c);
}

ReadStatus RawHealthCheckConcurrency::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_usize(max_concurrent_groups);
    case 1: return v.opt_usize(max_concurrent_proxies_per_group);
    case 2: return v.opt_u64(probe_timeout_ms);
    case 3: return v.opt_u64(result_freshness_ms);
    case 4: return v.opt_bool(startup_warmup);
    case 5: return v.opt_string(startup_probe_url);
    default: return v.opt_usize(resolve_concurrency);
  }
}

yaml::Node RawHealthCheckConcurrency::serialize() const {
  MapBuilder b;
  b.put_if("max-concurrent-groups", max_concurrent_groups)
      .put_if("max-concurrent-proxies-per-group", max_concurrent_proxies_per_group)
      .put_if("probe-timeout-ms", probe_timeout_ms)
      .put_if("result-freshness-ms", result_freshness_ms)
      .put_if("startup-warmup", startup_warmup)
      .put_if("startup-probe-url", startup_probe_url)
      .put_if("resolve-concurrency", resolve_concurrency);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// tcp

ReadResult<RawTcpTuning> RawTcpTuning::deserialize(const Cursor& c) { return read_fields<RawTcpTuning>(c); }

ReadStatus RawTcpTuning::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_u64(half_close_timeout_ms);
    case 1: return v.opt_bool(direct_nodelay);
    case 2: return v.opt_string(linux_direct_splice);
    default: return v.opt_usize(linux_direct_splice_poll_budget_kib);
  }
}

yaml::Node RawTcpTuning::serialize() const {
  MapBuilder b;
  b.put_if("half-close-timeout-ms", half_close_timeout_ms)
      .put_if("direct-nodelay", direct_nodelay)
      .put_if("linux-direct-splice", linux_direct_splice)
      .put_if("linux-direct-splice-poll-budget-kib", linux_direct_splice_poll_budget_kib);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// diagnostics

ReadResult<RawDiagnosticsTuning> RawDiagnosticsTuning::deserialize(const Cursor& c) {
  return read_fields<RawDiagnosticsTuning>(c);
}

ReadStatus RawDiagnosticsTuning::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_usize(request_history_limit);
    case 1: return v.opt_usize(latency_history_limit);
    default: return v.opt_usize(android_log_buffer_limit);
  }
}

yaml::Node RawDiagnosticsTuning::serialize() const {
  MapBuilder b;
  b.put("request-history-limit", request_history_limit)
      .put("latency-history-limit", latency_history_limit)
      .put("android-log-buffer-limit", android_log_buffer_limit);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// downloads

ReadResult<RawDownloadTuning> RawDownloadTuning::deserialize(const Cursor& c) {
  return read_fields<RawDownloadTuning>(c);
}

ReadStatus RawDownloadTuning::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_u64(subscription_timeout_ms);
    case 1: return v.opt_u64(provider_timeout_ms);
    case 2: return v.opt_u64(geodata_timeout_ms);
    case 3: return v.opt_u64(read_timeout_ms);
    case 4: return v.opt_u64(subscription_poll_interval_ms);
    case 5: return v.opt_u8(max_redirects);
    default: return v.opt_usize(max_body_bytes);
  }
}

yaml::Node RawDownloadTuning::serialize() const {
  MapBuilder b;
  b.put("subscription-timeout-ms", subscription_timeout_ms)
      .put("provider-timeout-ms", provider_timeout_ms)
      .put("geodata-timeout-ms", geodata_timeout_ms)
      .put("read-timeout-ms", read_timeout_ms)
      .put("subscription-poll-interval-ms", subscription_poll_interval_ms)
      .put("max-redirects", max_redirects)
      .put("max-body-bytes", max_body_bytes);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// resources

ReadResult<RawResourceTuning> RawResourceTuning::deserialize(const Cursor& c) {
  return read_fields<RawResourceTuning>(c);
}

ReadStatus RawResourceTuning::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_string(profile);
    case 1: return v.opt_usize(dns_burst_capacity);
    case 2: return v.opt_u64(dns_headstart_ms);
    case 3: return v.opt_usize(lwip_pbuf_pool_size);
    case 4: return v.opt_usize(egress_batch_size);
    case 5: return v.opt_u64(dns_task_timeout_ms);
    case 6: return v.opt_usize(udp_flow_queue_capacity);
    case 7: return v.opt_usize(udp_reply_queue_capacity);
    case 8: return v.opt_usize(udp_reply_packet_max_bytes);
    case 9: return v.opt_u64(udp_flow_queue_idle_ms);
    case 10: return v.opt_usize(udp_reply_buffer_pool_capacity);
    case 11: return v.opt_usize(icmp_session_capacity);
    case 12: return v.opt_usize(icmp_request_capacity);
    case 13: return v.opt_u32(quic_stream_receive_window);
    case 14: return v.opt_u32(quic_connection_receive_window);
    case 15: return v.opt_usize(quic_datagram_buffer_size);
    case 16: return v.opt_usize(quic_socket_buffer_size);
    case 17: return v.opt_u32(lwip_tcp_rcv_wnd_mss);
    default: return v.opt_u32(lwip_tcp_snd_buf_mss);
  }
}

yaml::Node RawResourceTuning::serialize() const {
  MapBuilder b;
  b.put("profile", profile)
      .put("dns-burst-capacity", dns_burst_capacity)
      .put("dns-headstart-ms", dns_headstart_ms)
      .put("lwip-pbuf-pool-size", lwip_pbuf_pool_size)
      .put("egress-batch-size", egress_batch_size)
      .put("dns-task-timeout-ms", dns_task_timeout_ms)
      .put("udp-flow-queue-capacity", udp_flow_queue_capacity)
      .put("udp-reply-queue-capacity", udp_reply_queue_capacity)
      .put("udp-reply-packet-max-bytes", udp_reply_packet_max_bytes)
      .put("udp-flow-queue-idle-ms", udp_flow_queue_idle_ms)
      .put("udp-reply-buffer-pool-capacity", udp_reply_buffer_pool_capacity)
      .put("icmp-session-capacity", icmp_session_capacity)
      .put("icmp-request-capacity", icmp_request_capacity)
      .put("quic-stream-receive-window", quic_stream_receive_window)
      .put("quic-connection-receive-window", quic_connection_receive_window)
      .put("quic-datagram-buffer-size", quic_datagram_buffer_size)
      .put("quic-socket-buffer-size", quic_socket_buffer_size)
      .put("lwip-tcp-rcv-wnd-mss", lwip_tcp_rcv_wnd_mss)
      .put("lwip-tcp-snd-buf-mss", lwip_tcp_snd_buf_mss);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// protocols

ReadResult<RawProtocolTuning> RawProtocolTuning::deserialize(const Cursor& c) {
  return read_fields<RawProtocolTuning>(c);
}

ReadStatus RawProtocolTuning::read_field(std::size_t index, const Cursor& v, const Cursor&) {
  switch (index) {
    case 0: return v.opt_u64(hysteria2_connect_timeout_ms);
    case 1: return v.opt_u64(hysteria2_keep_alive_interval_ms);
    case 2: return v.opt_u64(hysteria2_max_idle_timeout_ms);
    case 3: return v.opt_u32(hysteria2_max_concurrent_streams);
    case 4: return v.opt_u64(wireguard_connect_timeout_ms);
    default: return v.opt_u64(wireguard_dns_timeout_ms);
  }
}

yaml::Node RawProtocolTuning::serialize() const {
  MapBuilder b;
  b.put("hysteria2-connect-timeout-ms", hysteria2_connect_timeout_ms)
      .put("hysteria2-keep-alive-interval-ms", hysteria2_keep_alive_interval_ms)
      .put("hysteria2-max-idle-timeout-ms", hysteria2_max_idle_timeout_ms)
      .put("hysteria2-max-concurrent-streams", hysteria2_max_concurrent_streams)
      .put("wireguard-connect-timeout-ms", wireguard_connect_timeout_ms)
      .put("wireguard-dns-timeout-ms", wireguard_dns_timeout_ms);
  return std::move(b).take();
}

}  // namespace quarn::config
