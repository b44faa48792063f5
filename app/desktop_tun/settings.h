#pragma once
// The switches of one desktop TUN start: the `tun` section and the QUARN_*
// variables of the TUN host turned into one record, in a fixed order, each
// step logging what it chose. The first bad value ends the start with its
// text (no stage tag: the controller tags it preflight). Variables are read
// anew on every start; only the process-wide relay values are fixed once.
//
// Keys of other platforms (the Windows ring and ingress keys, the lwIP
// direct egress and lock-chunk keys, `gso`) are accepted and only warned
// about; the lock chunk follows QUARN_DARWIN_LWIP_INGRESS_LOCK_CHUNK alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/raw_tun.h"
#include "tun/runner.h"

namespace quarn::desktop_tun {

inline constexpr std::string_view kHostTarget = "quarn::desktop_tun";

inline constexpr std::uint16_t kDefaultMtu = 15680;
inline constexpr std::uint16_t kMinMtu = 576;
inline constexpr std::size_t kDefaultLockChunk = 64;
inline constexpr std::size_t kMaxLockChunk = 256;
// Engine lanes each spawn a runtime and run one engine instance: never more
// than the packet-stack runner runs for the own engine, nor more than the
// online processors.
inline constexpr std::size_t kMaxEngineLanes = tun::kMaxEngineShards;

inline constexpr std::string_view kEgressVar = "QUARN_DARWIN_DIRECT_EGRESS";
inline constexpr std::string_view kLockChunkVar = "QUARN_DARWIN_LWIP_INGRESS_LOCK_CHUNK";
inline constexpr std::string_view kEngineThreadVar = "QUARN_TUN_ENGINE_THREAD";
inline constexpr std::string_view kShardsVar = "QUARN_TUN_LWIP_SHARDS";
inline constexpr std::string_view kShardWorkersVar = "QUARN_TUN_SHARD_WORKERS";
inline constexpr std::string_view kSystemRelayOrderVar = "QUARN_DARWIN_SYSTEM_RELAY_ORDER";

enum class ResolvedStack : std::uint8_t { Lwip, Quarn, Mixed, System };
// "lwip", "quarn", "mixed", "system".
std::string_view stack_name(ResolvedStack stack) noexcept;

enum class EgressMode : std::uint8_t { Direct, Channel };
std::string_view egress_name(EgressMode mode) noexcept;

struct TunSettings {
  EgressMode egress = EgressMode::Direct;
  // How hairpinned kernel-stack packets go back into the device.
  EgressMode inject = EgressMode::Channel;
  std::size_t lock_chunk = kDefaultLockChunk;
  std::string requested_stack = "quarn";
  ResolvedStack stack = ResolvedStack::Quarn;
  bool own_engine = true;
  bool kernel_tcp = false;
  bool kernel_udp = false;
  bool engine_thread = false;
  bool gso_rx = true;
  bool gso_tx = false;
  std::uint16_t mtu = kDefaultMtu;
  std::size_t shard_count = 1;
  // Engine-thread mode only; 1 otherwise.
  std::size_t engine_lanes = 1;

  // What the packet stack is told to run: the engine lanes in engine-thread
  // mode, else the shard count.
  std::size_t stack_shards() const noexcept { return engine_thread ? engine_lanes : shard_count; }
};

// Where the resolution reads the process's state; tests give their own.
struct SettingsSources {
  // One variable's raw bytes; nothing when unset.
  std::function<std::optional<std::string>(std::string_view)> env;
  // Online processors (0: unknown).
  std::function<unsigned()> processors;
  // Whether the packet-stack runner may drive engine threads; without them
  // engine-thread mode gives way to the queue path.
  bool engine_threads_available = true;
  // Leaves the process-wide relay values (fairness, splice default) alone.
  bool touch_process_values = true;

  static SettingsSources system();
};

// The first steps of a start: platform warnings, egress, relay fairness,
// lock chunk, stack, engine-thread mode and the engine splice default, the
// kernel-stack values, gso, the lwIP keys, the MTU, the shard count and the
// engine lanes; plus the route and exclusion entries of `tun`, each of which
// must be a network while routes are installed.
Result<TunSettings, std::string> resolve_tun_settings(const config::RawTun& tun, const SettingsSources& sources);

// The lock chunk of QUARN_DARWIN_LWIP_INGRESS_LOCK_CHUNK (`raw`: its bytes,
// nothing when unset): 64 when unset, else a canonical decimal in 1..=256.
struct LockChunk {
  std::size_t packets = kDefaultLockChunk;
  bool from_environment = false;
};
Result<LockChunk, std::string> parse_lock_chunk(const std::optional<std::string>& raw);

// The byte budgets and depths of the two packet queues, sized for the MTU
// (at least 1500): batches of 32 packets in 4..=64, packets in 32..=256.
struct QueueDepths {
  std::size_t ingress_budget = 0;
  std::size_t egress_budget = 0;
  std::size_t ingress_depth = 0;
  std::size_t egress_depth = 0;
};
Result<QueueDepths, std::string> resolve_queue_depths(const config::RawTun& tun, std::uint16_t mtu);

}  // namespace quarn::desktop_tun
