#include "config/build_tuning.h"

#include <fmt/format.h>

namespace quarn::config {

namespace {

using ms = std::chrono::milliseconds;
using secs = std::chrono::seconds;

struct ProfileDefaults {
  std::uint64_t dns_burst, egress_batch, reply_pool, flow_queue, reply_queue;
  std::uint32_t stream_window, conn_window;
  std::uint64_t datagram_buf, socket_buf;
  std::uint32_t rcv_wnd_mss, snd_buf_mss;
};

constexpr ProfileDefaults kLowMemory{32, 32, 32, 64, 128, 4194304, 10485760, 524288, 3670016, 32, 16};
constexpr ProfileDefaults kBalanced{64, 64, 64, 1024, 1024, 8388608, 20971520, 1048576, 7340032, 512, 512};
constexpr ProfileDefaults kThroughput{256, 128, 128, 1024, 1024, 8388608, 20971520, 1048576, 7340032, 512, 512};

}  // namespace

BuildResult<Duration> duration_ms(std::string_view key, std::optional<std::uint64_t> value, ms fallback,
                                  std::uint64_t min, std::uint64_t max) {
  const std::uint64_t v = value ? *value : static_cast<std::uint64_t>(fallback.count());
  if (v < min || v > max) return chain_fail(fmt::format("{} must be between {} and {} ms", key, min, max));
  return Duration(ms(v));
}

std::uint64_t max_duration_count(TimeUnit unit) noexcept {
  constexpr Duration kLongest = Duration::max() / 2;
  switch (unit) {
    case TimeUnit::Milliseconds: return std::chrono::duration_cast<ms>(kLongest).count();
    case TimeUnit::Seconds: return std::chrono::duration_cast<secs>(kLongest).count();
    case TimeUnit::Hours: return std::chrono::duration_cast<std::chrono::hours>(kLongest).count();
  }
  return 0;
}

BuildResult<void> check_duration_limit(std::string_view key, std::optional<std::uint64_t> value, TimeUnit unit) {
  const std::uint64_t max = max_duration_count(unit);
  if (!value || *value <= max) return {};
  const std::string_view name = unit == TimeUnit::Milliseconds ? "ms" : unit == TimeUnit::Seconds ? "seconds" : "hours";
  return chain_fail(fmt::format("{} must not exceed {} {}", key, max, name));
}

BuildResult<void> check_duration_keys(const RawConfig& raw) {
  using enum TimeUnit;
#define QUARN_CHECK(key, value, unit)                                      \
  do {                                                                     \
    if (auto r = check_duration_limit((key), (value), (unit)); !r) return r; \
  } while (0)
  if (raw.connlimit) QUARN_CHECK("connlimit.idle", raw.connlimit->idle, Seconds);
  if (raw.geodata) {
    const auto& hours = raw.geodata->auto_update_interval;
    QUARN_CHECK("geodata.auto-update-interval", hours ? std::optional<std::uint64_t>(*hours) : std::nullopt, Hours);
  }
  if (raw.tun) QUARN_CHECK("tun.icmp-timeout", raw.tun->icmp_timeout, Seconds);
  if (raw.proxy_groups) {
    for (std::size_t i = 0; i < raw.proxy_groups->size(); ++i)
      QUARN_CHECK(fmt::format("proxy-groups[{}].interval", i), (*raw.proxy_groups)[i].interval, Seconds);
  }
  if (raw.proxy_providers) {
    for (const auto& [name, p] : *raw.proxy_providers) {
      QUARN_CHECK(fmt::format("proxy-providers.{}.interval", name), p.interval, Seconds);
      if (p.health_check) {
        QUARN_CHECK(fmt::format("proxy-providers.{}.health-check.interval", name), p.health_check->interval, Seconds);
        QUARN_CHECK(fmt::format("proxy-providers.{}.health-check.timeout", name), p.health_check->timeout,
                    Milliseconds);
      }
    }
  }
  if (raw.rule_providers) {
    for (const auto& [name, p] : *raw.rule_providers)
      QUARN_CHECK(fmt::format("rule-providers.{}.interval", name), p.interval, Seconds);
  }
  if (raw.subscriptions) {
    for (std::size_t i = 0; i < raw.subscriptions->size(); ++i)
      QUARN_CHECK(fmt::format("subscriptions[{}].interval", i), (*raw.subscriptions)[i].interval, Seconds);
  }
#undef QUARN_CHECK
  return {};
}

BuildResult<std::uint64_t> bounded_usize(std::optional<std::uint64_t> value, std::uint64_t fallback,
                                         std::string_view key, std::uint64_t min, std::uint64_t max) {
  const std::uint64_t v = value.value_or(fallback);
  if (v < min || v > max) return chain_fail(fmt::format("{} must be between {} and {}", key, min, max));
  return v;
}

#define QUARN_TRY_ASSIGN(lhs, expr)       \
  do {                                     \
    auto _r = (expr);                      \
    if (!_r) return unexpected(_r.error()); \
    lhs = *_r;                             \
  } while (0)

BuildResult<RuntimeTuning> parse_runtime_tuning(const RawConfig& raw) {
  RuntimeTuning t;

  // 1. dial-timeout-ms: absent or 0 means none.
  if (raw.dial_timeout_ms && *raw.dial_timeout_ms != 0) {
    QUARN_TRY_ASSIGN(t.dial_timeout, duration_ms("dial-timeout-ms", raw.dial_timeout_ms, ms(0), 100, 120000));
  } else {
    t.dial_timeout.reset();
  }

  // 2. tcp
  {
    const RawTcpTuning tcp = raw.tcp.value_or(RawTcpTuning{});
    QUARN_TRY_ASSIGN(t.half_close_timeout,
                     duration_ms("tcp.half-close-timeout-ms", tcp.half_close_timeout_ms, ms(30000), 1000, 300000));
    t.direct_nodelay = tcp.direct_nodelay.value_or(true);
    LinuxDirectSplice mode = LinuxDirectSplice::Off;
    if (tcp.linux_direct_splice) {
      const std::string& s = *tcp.linux_direct_splice;
      if (s == "off") mode = LinuxDirectSplice::Off;
      else if (s == "bidirectional") mode = LinuxDirectSplice::Bidirectional;
      else if (s == "download") mode = LinuxDirectSplice::Download;
      else return chain_fail("tcp.linux-direct-splice must be off, bidirectional, or download");
    }
    t.linux_direct_splice = mode;
    if (mode == LinuxDirectSplice::Off) {
      if (tcp.linux_direct_splice_poll_budget_kib)
        return chain_fail("tcp.linux-direct-splice-poll-budget-kib requires an active splice mode");
      t.splice_poll_budget_bytes = 0;
    } else {
      std::uint64_t kib = 1024;
      if (tcp.linux_direct_splice_poll_budget_kib) {
        kib = *tcp.linux_direct_splice_poll_budget_kib;
        if (kib != 0 && kib > 16384)
          return chain_fail("tcp.linux-direct-splice-poll-budget-kib must be between 1 and 16384");
      }
      t.splice_poll_budget_bytes = static_cast<std::size_t>(kib * 1024);
    }
  }

  // 3. healthcheck (tuning part)
  {
    const RawHealthCheckConcurrency hc = raw.healthcheck.value_or(RawHealthCheckConcurrency{});
    if (hc.startup_probe_url) {
      const std::string& u = *hc.startup_probe_url;
      if (!u.starts_with("http://") && !u.starts_with("https://"))
        return chain_fail("healthcheck.startup-probe-url must use http:// or https://");
    }
    QUARN_TRY_ASSIGN(t.health_probe_timeout,
                     duration_ms("healthcheck.probe-timeout-ms", hc.probe_timeout_ms, ms(5000), 100, 120000));
    QUARN_TRY_ASSIGN(t.health_result_freshness,
                     duration_ms("healthcheck.result-freshness-ms", hc.result_freshness_ms, ms(10000), 0, 300000));
    QUARN_TRY_ASSIGN(t.health_resolve_concurrency,
                     bounded_usize(hc.resolve_concurrency, 4, "healthcheck.resolve-concurrency", 1, 64));
    t.health_startup_warmup = hc.startup_warmup.value_or(true);
  }

  // 4. dns (tuning part)
  const RawDns dns = raw.dns.value_or(RawDns{});
  {
    QUARN_TRY_ASSIGN(t.dns_query_timeout,
                     duration_ms("dns.query-timeout-ms", dns.query_timeout_ms, ms(5000), 100, 60000));
    QUARN_TRY_ASSIGN(t.dns_bootstrap_timeout,
                     duration_ms("dns.bootstrap-timeout-ms", dns.bootstrap_timeout_ms, ms(3000), 100, 60000));
    QUARN_TRY_ASSIGN(t.dns_cache_size, bounded_usize(dns.cache_size, 4096, "dns.cache-size", 16, 65536));
    QUARN_TRY_ASSIGN(t.dns_proxy_cache_size,
                     bounded_usize(dns.proxy_cache_size, 256, "dns.proxy-cache-size", 16, 4096));
    const std::uint64_t min_ttl = dns.min_ttl.value_or(10);
    const std::uint64_t max_ttl = dns.max_ttl.value_or(3600);
    if (min_ttl > max_ttl) return chain_fail("dns.min-ttl must not exceed dns.max-ttl");
    if (max_ttl > 86400) return chain_fail("dns.max-ttl must not exceed 86400 seconds");
    t.dns_min_ttl = secs(min_ttl);
    t.dns_max_ttl = secs(max_ttl);
    const std::uint64_t reverse_ttl = dns.reverse_ttl.value_or(600);
    if (reverse_ttl > 86400) return chain_fail("dns.reverse-ttl must not exceed 86400 seconds");
    t.dns_reverse_ttl = secs(reverse_ttl);
    const std::uint64_t sys_dns = dns.system_dns_refresh_interval.value_or(300);
    if (sys_dns < 1 || sys_dns > 86400)
      return chain_fail("dns.system-dns-refresh-interval must be between 1 and 86400 seconds");
    t.system_dns_refresh_interval = secs(sys_dns);
    const std::uint64_t sys_hosts = dns.system_hosts_refresh_interval.value_or(5);
    if (sys_hosts < 1 || sys_hosts > 3600)
      return chain_fail("dns.system-hosts-refresh-interval must be between 1 and 3600 seconds");
    t.system_hosts_refresh_interval = secs(sys_hosts);
    const std::uint64_t fake_ttl = dns.fake_ip_ttl.value_or(1);
    if (fake_ttl < 1 || fake_ttl > 3600) return chain_fail("dns.fake-ip-ttl must be between 1 and 3600 seconds");
    t.fake_ip_ttl = secs(fake_ttl);
  }

  const RawResourceTuning res = raw.resources.value_or(RawResourceTuning{});

  // 5. DNS head start, under either of two keys.
  if (dns.headstart_ms && res.dns_headstart_ms)
    return chain_fail("dns.headstart-ms and resources.dns-headstart-ms cannot both be set");
  if (dns.headstart_ms) {
    QUARN_TRY_ASSIGN(t.dns_headstart, duration_ms("dns.headstart-ms", dns.headstart_ms, ms(50), 0, 1000));
  } else if (res.dns_headstart_ms) {
    QUARN_TRY_ASSIGN(t.dns_headstart,
                     duration_ms("resources.dns-headstart-ms", res.dns_headstart_ms, ms(50), 0, 1000));
  } else {
    t.dns_headstart = ms(50);
  }

  // 6. diagnostics
  {
    const RawDiagnosticsTuning d = raw.diagnostics.value_or(RawDiagnosticsTuning{});
    QUARN_TRY_ASSIGN(t.request_history_limit, bounded_usize(d.request_history_limit, 256,
                                                            "diagnostics.request-history-limit", 1, 100000));
    QUARN_TRY_ASSIGN(t.latency_history_limit, bounded_usize(d.latency_history_limit, 2048,
                                                            "diagnostics.latency-history-limit", 1, 100000));
    QUARN_TRY_ASSIGN(t.android_log_buffer_limit, bounded_usize(d.android_log_buffer_limit, 2000,
                                                               "diagnostics.android-log-buffer-limit", 100, 100000));
  }

  // 7. downloads
  {
    const RawDownloadTuning d = raw.downloads.value_or(RawDownloadTuning{});
    QUARN_TRY_ASSIGN(t.subscription_timeout, duration_ms("downloads.subscription-timeout-ms",
                                                         d.subscription_timeout_ms, ms(30000), 1000, 300000));
    QUARN_TRY_ASSIGN(t.provider_timeout,
                     duration_ms("downloads.provider-timeout-ms", d.provider_timeout_ms, ms(30000), 1000, 300000));
    QUARN_TRY_ASSIGN(t.geodata_timeout,
                     duration_ms("downloads.geodata-timeout-ms", d.geodata_timeout_ms, ms(60000), 1000, 300000));
    QUARN_TRY_ASSIGN(t.download_read_timeout,
                     duration_ms("downloads.read-timeout-ms", d.read_timeout_ms, ms(60000), 1000, 300000));
    QUARN_TRY_ASSIGN(t.subscription_poll_interval,
                     duration_ms("downloads.subscription-poll-interval-ms", d.subscription_poll_interval_ms,
                                 ms(60000), 1000, 86400000));
    const std::uint8_t redirects = d.max_redirects.value_or(5);
    if (redirects > 10) return chain_fail("downloads.max-redirects must not exceed 10");
    t.download_max_redirects = redirects;
    QUARN_TRY_ASSIGN(t.download_max_body_bytes, bounded_usize(d.max_body_bytes, 268435456,
                                                              "downloads.max-body-bytes", 1048576, 268435456));
  }

  // 8. resources
  {
    const ProfileDefaults* p = &kBalanced;
    t.resource_profile = ResourceProfile::Balanced;
    if (res.profile) {
      if (*res.profile == "low-memory") {
        p = &kLowMemory;
        t.resource_profile = ResourceProfile::LowMemory;
      } else if (*res.profile == "balanced") {
        p = &kBalanced;
      } else if (*res.profile == "throughput") {
        p = &kThroughput;
        t.resource_profile = ResourceProfile::Throughput;
      } else {
        return chain_fail(
            fmt::format("resources.profile must be low-memory, balanced, or throughput; got '{}'", *res.profile));
      }
    }
    QUARN_TRY_ASSIGN(t.dns_burst_capacity, bounded_usize(res.dns_burst_capacity, p->dns_burst,
                                                         "resources.dns-burst-capacity", 16, 1024));
    QUARN_TRY_ASSIGN(t.lwip_pbuf_pool_size,
                     bounded_usize(res.lwip_pbuf_pool_size, 512, "resources.lwip-pbuf-pool-size", 32, 512));
    QUARN_TRY_ASSIGN(t.egress_batch_size,
                     bounded_usize(res.egress_batch_size, p->egress_batch, "resources.egress-batch-size", 1, 1024));
    QUARN_TRY_ASSIGN(t.dns_task_timeout,
                     duration_ms("resources.dns-task-timeout-ms", res.dns_task_timeout_ms, ms(7000), 100, 60000));
    QUARN_TRY_ASSIGN(t.udp_flow_queue_capacity, bounded_usize(res.udp_flow_queue_capacity, p->flow_queue,
                                                              "resources.udp-flow-queue-capacity", 16, 4096));
    QUARN_TRY_ASSIGN(t.udp_reply_queue_capacity, bounded_usize(res.udp_reply_queue_capacity, p->reply_queue,
                                                               "resources.udp-reply-queue-capacity", 16, 8192));
    QUARN_TRY_ASSIGN(t.udp_reply_packet_max_bytes, bounded_usize(res.udp_reply_packet_max_bytes, 4096,
                                                                 "resources.udp-reply-packet-max-bytes", 1200, 65535));
    QUARN_TRY_ASSIGN(t.udp_flow_queue_idle, duration_ms("resources.udp-flow-queue-idle-ms",
                                                        res.udp_flow_queue_idle_ms, ms(1000), 100, 60000));
    QUARN_TRY_ASSIGN(t.udp_reply_buffer_pool_capacity,
                     bounded_usize(res.udp_reply_buffer_pool_capacity, p->reply_pool,
                                   "resources.udp-reply-buffer-pool-capacity", 0, 4096));
    QUARN_TRY_ASSIGN(t.icmp_session_capacity, bounded_usize(res.icmp_session_capacity, 1024,
                                                            "resources.icmp-session-capacity", 16, 8192));
    QUARN_TRY_ASSIGN(t.icmp_request_capacity, bounded_usize(res.icmp_request_capacity, 1024,
                                                            "resources.icmp-request-capacity", 16, 8192));
    const std::uint32_t stream = res.quic_stream_receive_window.value_or(p->stream_window);
    if (stream < 65536 || stream > 67108864)
      return chain_fail("resources.quic-stream-receive-window must be between 65536 and 67108864");
    t.quic_stream_receive_window = stream;
    const std::uint32_t conn = res.quic_connection_receive_window.value_or(p->conn_window);
    if (conn < stream || conn > 167772160)
      return chain_fail("resources.quic-connection-receive-window must be at least the stream window and at most 167772160");
    t.quic_connection_receive_window = conn;
    QUARN_TRY_ASSIGN(t.quic_datagram_buffer_size, bounded_usize(res.quic_datagram_buffer_size, p->datagram_buf,
                                                                "resources.quic-datagram-buffer-size", 65536, 16777216));
    QUARN_TRY_ASSIGN(t.quic_socket_buffer_size, bounded_usize(res.quic_socket_buffer_size, p->socket_buf,
                                                              "resources.quic-socket-buffer-size", 262144, 33554432));
    const std::uint32_t rcv = res.lwip_tcp_rcv_wnd_mss.value_or(p->rcv_wnd_mss);
    if (rcv < 2 || rcv > 2872) return chain_fail("resources.lwip-tcp-rcv-wnd-mss must be between 2 and 2872 MSS");
    t.lwip_tcp_rcv_wnd_mss = rcv;
    const std::uint32_t snd = res.lwip_tcp_snd_buf_mss.value_or(p->snd_buf_mss);
    if (snd < 4 || snd > 512) return chain_fail("resources.lwip-tcp-snd-buf-mss must be between 4 and 512 MSS");
    t.lwip_tcp_snd_buf_mss = snd;
  }

  // 9. memory-valve
  if (raw.memory_valve) return chain_fail("memory-valve was removed because in-process engine recycle increases iOS footprint");

  // 10. protocols
  {
    const RawProtocolTuning pr = raw.protocols.value_or(RawProtocolTuning{});
    QUARN_TRY_ASSIGN(t.hysteria2_connect_timeout, duration_ms("protocols.hysteria2-connect-timeout-ms",
                                                              pr.hysteria2_connect_timeout_ms, ms(10000), 100, 120000));
    QUARN_TRY_ASSIGN(t.hysteria2_keep_alive_interval,
                     duration_ms("protocols.hysteria2-keep-alive-interval-ms", pr.hysteria2_keep_alive_interval_ms,
                                 ms(10000), 1000, 120000));
    QUARN_TRY_ASSIGN(t.hysteria2_max_idle_timeout,
                     duration_ms("protocols.hysteria2-max-idle-timeout-ms", pr.hysteria2_max_idle_timeout_ms,
                                 ms(30000), 1000, 300000));
    if (t.hysteria2_max_idle_timeout <= t.hysteria2_keep_alive_interval)
      return chain_fail("protocols.hysteria2-max-idle-timeout-ms must exceed the keepalive interval");
    const std::uint32_t streams = pr.hysteria2_max_concurrent_streams.value_or(1024);
    if (streams < 1 || streams > 4096)
      return chain_fail("protocols.hysteria2-max-concurrent-streams must be between 1 and 4096");
    t.hysteria2_max_concurrent_streams = streams;
    QUARN_TRY_ASSIGN(t.wireguard_connect_timeout, duration_ms("protocols.wireguard-connect-timeout-ms",
                                                              pr.wireguard_connect_timeout_ms, ms(10000), 100, 120000));
    QUARN_TRY_ASSIGN(t.wireguard_dns_timeout, duration_ms("protocols.wireguard-dns-timeout-ms",
                                                          pr.wireguard_dns_timeout_ms, ms(5000), 100, 60000));
  }
  return t;
}

#undef QUARN_TRY_ASSIGN

BuildResult<FindProcessMode> parse_find_process_mode(const std::optional<std::string>& text) {
  if (!text) return FindProcessMode::Strict;
  const std::string mode = ascii_lower(trim(*text));
  if (mode.empty() || mode == "strict") return FindProcessMode::Strict;
  if (mode == "always") return FindProcessMode::Always;
  if (mode == "off") return FindProcessMode::Off;
  return chain_fail(fmt::format("find-process-mode must be one of strict, always, or off; got '{}'", mode));
}

BuildResult<ConnLimits> parse_connlimit(const std::optional<RawConnLimit>& raw) {
  ConnLimits out;
  if (!raw) return out;
  const std::uint64_t tcp = raw->tcp.value_or(0);
  if (tcp != 0 && tcp < 8) return chain_fail("connlimit.tcp must be 0 or at least 8");
  out.tcp = tcp;
  const std::uint64_t udp = raw->udp.value_or(0);
  if (udp != 0 && udp < 8) return chain_fail("connlimit.udp must be 0 or at least 8");
  if (udp >= (std::uint64_t{1} << 61)) return chain_fail("connlimit.udp must not exceed 2305843009213693951");
  out.udp = udp;
  const std::uint64_t idle = raw->idle.value_or(180);
  if (idle == 0) return chain_fail("connlimit.idle must be greater than 0");
  if (auto r = check_duration_limit("connlimit.idle", idle, TimeUnit::Seconds); !r) return unexpected(r.error());
  out.idle = std::chrono::seconds(static_cast<std::int64_t>(idle));
  return out;
}

BuildResult<std::optional<HealthcheckConcurrency>> parse_healthcheck_concurrency(
    const std::optional<RawHealthCheckConcurrency>& raw) {
  if (!raw) return std::optional<HealthcheckConcurrency>{};
  const auto& g = raw->max_concurrent_groups;
  const auto& p = raw->max_concurrent_proxies_per_group;
  if (!g && !p) return std::optional<HealthcheckConcurrency>{};
  if (!g) return chain_fail("healthcheck.max-concurrent-groups is required");
  if (!p) return chain_fail("healthcheck.max-concurrent-proxies-per-group is required");
  if (*g < 1 || *g > 64) return chain_fail("healthcheck.max-concurrent-groups must be between 1 and 64");
  if (*p < 1 || *p > 256) return chain_fail("healthcheck.max-concurrent-proxies-per-group must be between 1 and 256");
  return std::optional<HealthcheckConcurrency>(
      HealthcheckConcurrency{static_cast<std::size_t>(*g), static_cast<std::size_t>(*p)});
}

}  // namespace quarn::config
