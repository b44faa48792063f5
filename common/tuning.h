#pragma once
// The process-wide runtime tuning record and the home-directory override.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quarn {

using Duration = std::chrono::nanoseconds;

enum class LinuxDirectSplice : std::uint8_t { Off = 0, Bidirectional = 1, Download = 2 };
enum class ResourceProfile : std::uint8_t { LowMemory = 0, Balanced = 1, Throughput = 2 };

// Timeouts, cache sizes, queue capacities, buffer sizes and protocol limits.
// A plain value, copied whole. The defaults are the balanced profile's.
struct RuntimeTuning {
  using ms = std::chrono::milliseconds;
  using s = std::chrono::seconds;

  std::optional<Duration> dial_timeout;
  Duration half_close_timeout = s(30);
  bool direct_nodelay = true;
  LinuxDirectSplice linux_direct_splice = LinuxDirectSplice::Off;
  std::size_t splice_poll_budget_bytes = 0;
  Duration health_probe_timeout = s(5);
  Duration health_result_freshness = s(10);
  std::size_t health_resolve_concurrency = 4;
  bool health_startup_warmup = true;
  Duration dns_query_timeout = s(5);
  Duration dns_bootstrap_timeout = s(3);
  std::size_t dns_cache_size = 4096;
  std::size_t dns_proxy_cache_size = 256;
  Duration dns_headstart = ms(50);
  Duration dns_min_ttl = s(10);
  Duration dns_max_ttl = s(3600);
  Duration dns_reverse_ttl = s(600);
  Duration system_dns_refresh_interval = s(300);
  Duration system_hosts_refresh_interval = s(5);
  Duration fake_ip_ttl = s(1);
  std::size_t request_history_limit = 256;
  std::size_t latency_history_limit = 2048;
  std::size_t android_log_buffer_limit = 2000;
  Duration subscription_timeout = s(30);
  Duration provider_timeout = s(30);
  Duration geodata_timeout = s(60);
  Duration download_read_timeout = s(60);
  Duration subscription_poll_interval = s(60);
  std::uint64_t download_max_body_bytes = 268435456;
  std::uint8_t download_max_redirects = 5;
  ResourceProfile resource_profile = ResourceProfile::Balanced;
  std::size_t dns_burst_capacity = 64;
  std::size_t lwip_pbuf_pool_size = 512;
  std::size_t egress_batch_size = 64;
  Duration dns_task_timeout = s(7);
  std::size_t udp_flow_queue_capacity = 1024;
  std::size_t udp_reply_queue_capacity = 1024;
  std::size_t udp_reply_packet_max_bytes = 4096;
  Duration udp_flow_queue_idle = s(1);
  std::size_t udp_reply_buffer_pool_capacity = 64;
  std::size_t icmp_session_capacity = 1024;
  std::size_t icmp_request_capacity = 1024;
  std::uint32_t quic_stream_receive_window = 8388608;
  std::uint32_t quic_connection_receive_window = 20971520;
  std::size_t quic_datagram_buffer_size = 1048576;
  std::size_t quic_socket_buffer_size = 7340032;
  std::optional<std::uint32_t> lwip_tcp_rcv_wnd_mss = 512;
  std::optional<std::uint32_t> lwip_tcp_snd_buf_mss = 512;
  Duration hysteria2_connect_timeout = s(10);
  Duration hysteria2_keep_alive_interval = s(10);
  Duration hysteria2_max_idle_timeout = s(30);
  std::uint32_t hysteria2_max_concurrent_streams = 1024;
  std::uint64_t hysteria2_throughput_threshold = 3500000000ULL;  // bits per second; no key sets it
  Duration wireguard_connect_timeout = s(10);
  Duration wireguard_dns_timeout = s(5);

  friend bool operator==(const RuntimeTuning&, const RuntimeTuning&) = default;
};

// A copy of the current record (the built-in defaults until one is configured).
RuntimeTuning runtime_tuning();
// Replaces the whole record.
void configure_runtime_tuning(RuntimeTuning tuning);
// Reads one field under the read lock without copying the whole record,
// e.g. runtime_tuning_field(&RuntimeTuning::half_close_timeout).
template <class T>
T runtime_tuning_field(T RuntimeTuning::*field);

// Stores the home directory the first time it is called; later calls keep the
// first path.
void set_home_dir(std::filesystem::path path);
// The stored home directory, or nothing when none was set.
std::optional<std::filesystem::path> home_dir();

namespace detail {
const RuntimeTuning& tuning_lock_shared();
void tuning_unlock_shared();
}  // namespace detail

template <class T>
T runtime_tuning_field(T RuntimeTuning::*field) {
  const RuntimeTuning& t = detail::tuning_lock_shared();
  T value = t.*field;
  detail::tuning_unlock_shared();
  return value;
}

}  // namespace quarn
