/*
 * Turns the raw TUN configuration and process environment into one checked settings record, and
 * separately sizes the two packet queues for an MTU. The main resolver hands a single record by
 * reference through small helpers, each of which fills its own fields, and returns the first
 * error, so a caller never sees a half-filled record. Later steps read what earlier ones stored:
 * the stack choice decides the kernel and engine flags, those decide engine-thread mode, and that
 * mode decides how lanes are counted. Environment lookups and the processor count made here go
 * through the injected sources, which lets a caller replace them.
 */
#include "app/desktop_tun/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "platform/route_table.h"
#include "tunnel/relay.h"
#include "tunnel/tunnel.h"

namespace quarn::desktop_tun {

namespace {

// Byte budgets for one packet queue: 4 MiB when the key is unset, and otherwise an accepted range
// of 64 KiB to 64 MiB, both ends included.
constexpr std::size_t kDefaultQueueBytes = 4194304;
constexpr std::size_t kMinQueueBytes = 65536;
constexpr std::size_t kMaxQueueBytes = 67108864;
// Packets per ingress batch. Ingress depth counts batches while egress depth counts packets, so
// this factor enters only the ingress division.
constexpr std::size_t kIngressBatch = 32;

// An empty env function is treated as if no variable were set, because calling an empty
// std::function would throw.
std::optional<std::string> get(const SettingsSources& sources, std::string_view name) {
  return sources.env ? sources.env(name) : std::nullopt;
}

bool is_utf8(std::string_view bytes) noexcept { return !check_utf8(bytes).has_value(); }

// An unsigned decimal with one optional leading plus sign; nothing when the
// text is anything else (or not UTF-8).
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& raw) {
  // Unset and malformed input give the same empty result, so a caller cannot tell them apart. For
  // the shard variable this means a typo falls back to the configuration value instead of failing
  // the start.
  if (!raw || !is_utf8(*raw)) return std::nullopt;
  const auto n = parse_int<std::uint64_t>(*raw);
  if (!n) return std::nullopt;
  return *n;
}

void warn_windows_only(std::string_view field) {
  log::emit(log::Level::Warn, kHostTarget, "advanced parameter is Windows-only and was ignored",
            {log::field("field", field), log::field("platform", "linux")});
}

void warn_unsupported(std::string_view field, std::string requested, ResolvedStack stack) {
  log::emit(log::Level::Warn, kHostTarget, "advanced parameter is not supported by the active packet stack and was ignored",
            {log::field("field", field), log::Field{"requested", std::move(requested), log::FieldKind::Value},
             log::field("resolved_stack", stack_name(stack)), log::field("reason", "requires Linux")});
}

// Sets both the egress and the inject mode from one variable. Matching is exact: unlike the stack
// name, the value is neither trimmed nor lower-cased, so "Direct" is an error.
Result<EgressMode, std::string> resolve_egress(const SettingsSources& sources, TunSettings& out) {
  const auto raw = get(sources, kEgressVar);
  if (!raw) {
    // Unset is not the same as "direct": egress is direct in both cases, but injection goes
    // through the channel here and is direct only when the variable asks for it.
    out.egress = EgressMode::Direct;
    out.inject = EgressMode::Channel;
  } else if (!is_utf8(*raw)) {
    return unexpected(fmt::format("{} must contain valid UTF-8", kEgressVar));
  } else if (*raw == "direct") {
    out.egress = out.inject = EgressMode::Direct;
  } else if (*raw == "channel") {
    out.egress = out.inject = EgressMode::Channel;
  } else {
    return unexpected(fmt::format("{} must be channel or direct, got {}", kEgressVar, quote_debug(*raw)));
  }
  log::emit(log::Level::Info, kHostTarget, "configured Linux TUN egress",
            {log::field("mode", egress_name(out.egress)), log::field("system_inject_mode", egress_name(out.inject)),
             log::field("variable", kEgressVar)});
  return out.egress;
}

// Picks the stack, then derives the three capability flags from it. Later steps mostly test the
// flags rather than the stack, so a new stack value has to be reflected in them too.
Result<void, std::string> resolve_stack(const config::RawTun& tun, TunSettings& out) {
  if (!tun.stack) {
    out.requested_stack = "quarn";
    out.stack = ResolvedStack::Quarn;
  } else {
    // The requested name is kept exactly as configured for the logs, while matching uses a
    // trimmed, lower-cased copy. " gVisor " is therefore recorded as written and resolves to Lwip.
    out.requested_stack = *tun.stack;
    const std::string_view trimmed = trim(*tun.stack);
    const std::string word = ascii_lower(trimmed);
    if (word == "lwip" || word == "gvisor") {
      out.stack = ResolvedStack::Lwip;
    } else if (word == "quarn") {
      out.stack = ResolvedStack::Quarn;
    } else if (word == "mixed") {
      out.stack = ResolvedStack::Mixed;
    } else if (word == "system") {
      out.stack = ResolvedStack::System;
    } else {
      return unexpected(fmt::format(
          "desktop TUN stack '{}' is unsupported; expected lwip, quarn, mixed, system, or gvisor", trimmed));
    }
  }
  // Mixed gives only TCP to the kernel and System gives it both TCP and UDP, so kernel_udp implies
  // kernel_tcp. With Lwip all three flags are false.
  out.own_engine = out.stack == ResolvedStack::Quarn;
  out.kernel_tcp = out.stack == ResolvedStack::Mixed || out.stack == ResolvedStack::System;
  out.kernel_udp = out.stack == ResolvedStack::System;
  return {};
}

// Needs own_engine and stack to be resolved already. The variable can only switch the mode off: a
// value such as "1", an unknown word or invalid UTF-8 leaves the choice to the stack and to
// whether engine threads are available.
void resolve_engine_thread(const SettingsSources& sources, TunSettings& out) {
  bool switched_off = false;
  if (const auto raw = get(sources, kEngineThreadVar); raw && is_utf8(*raw)) {
    const std::string word = ascii_lower(trim(*raw));
    switched_off = word == "0" || word == "no" || word == "off" || word == "false";
  }
  if (switched_off) {
    out.engine_thread = false;
    log::emit(log::Level::Info, kHostTarget,
              "engine-thread mode switched off by the environment; keeping the queue-driven packet stack",
              {log::field("variable", kEngineThreadVar)});
  } else {
    out.engine_thread = out.own_engine;
    if (!out.own_engine) {
      log::emit(log::Level::Info, kHostTarget,
                "engine-thread mode exists only for the quarn packet stack; keeping the queue-driven packet stack",
                {log::field("resolved_stack", stack_name(out.stack))});
    } else if (!sources.engine_threads_available) {
      out.engine_thread = false;
      log::emit(log::Level::Info, kHostTarget,
                "engine-thread mode is not available here; keeping the queue-driven packet stack",
                {log::field("resolved_stack", stack_name(out.stack))});
    }
  }
  // This default belongs to the whole process, not to the record being built, so a caller that
  // must not disturb other users of it clears touch_process_values.
  if (sources.touch_process_values) tunnel::set_engine_splice_default(out.engine_thread);
  log::emit(log::Level::Info, kHostTarget, "engine socket relay default follows the engine-thread mode",
            {log::field("default", out.engine_thread), log::field("variable", "QUARN_ENGINE_SPLICE")});
}

// Accepts either a plain bool or an rx/tx pair. The bool governs rx alone, so `true` still leaves
// tx off; tx has to be requested through the pair.
Result<void, std::string> resolve_gso(const config::RawTun& tun, TunSettings& out) {
  out.gso_rx = true;
  out.gso_tx = false;
  if (tun.gso) {
    if (const bool* b = std::get_if<bool>(&tun.gso->value)) {
      out.gso_rx = *b;
    } else {
      const auto& split = std::get<config::RawTunGso::Split>(tun.gso->value);
      // Missing halves take the defaults before the check below runs. A pair with only tx = true
      // becomes rx = true, tx = true and passes, while rx = false, tx = true is refused.
      out.gso_rx = split.rx.value_or(true);
      out.gso_tx = split.tx.value_or(false);
      if (out.gso_tx && !out.gso_rx) {
        return unexpected(std::string(
            "tun.gso: tx requires rx — the virtio-net header is a property of the whole TUN fd, so TSO writes "
            "cannot be enabled on a plain fd"));
      }
    }
  }
  return {};
}

// Used only when neither the environment nor the configuration gives a count. Stacks with kernel
// TCP get one shard; the others get one per online processor up to four, so 2 processors give 2,
// 16 give 4, and an unknown count gives 1.
std::size_t default_shards(const SettingsSources& sources, ResolvedStack stack) {
  if (stack == ResolvedStack::Mixed || stack == ResolvedStack::System) return 1;
  const unsigned cpus = sources.processors ? sources.processors() : 0;
  if (cpus == 0) return 1;
  return std::min<std::size_t>(cpus, 4);
}

// Every route and exclusion entry must be a network, so that a typo fails
// the start before a device exists instead of half-way through the routes.
Result<void, std::string> check_route_entries(const config::RawTun& tun) {
  // With automatic routing turned off the entries are not checked, so a malformed one does not
  // stop the start.
  if (tun.auto_route == false) return {};
  // Holds pointers so the lists are not copied, paired with the key names that let an error point
  // at the exact entry, such as tun.route-address[2].
  const std::pair<std::string_view, const std::optional<std::vector<std::string>>*> lists[] = {
      {"tun.route-address", &tun.route_address},
      {"tun.route-address6", &tun.route_address6},
      {"tun.route-exclude-address", &tun.route_exclude_address},
      {"tun.route-exclude-address6", &tun.route_exclude_address6},
  };
  for (const auto& [key, list] : lists) {
    if (!*list) continue;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const std::string& entry = (**list)[i];
      if (!platform::parse_route_network(entry)) {
        return unexpected(
            fmt::format("{}[{}] must be a network written address/prefix, got {}", key, i, quote_debug(entry)));
      }
    }
  }
  return {};
}

}  // namespace

std::string_view stack_name(ResolvedStack stack) noexcept {
  switch (stack) {
    case ResolvedStack::Lwip:
      return "lwip";
    case ResolvedStack::Quarn:
      return "quarn";
    case ResolvedStack::Mixed:
      return "mixed";
    case ResolvedStack::System:
      return "system";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when a new stack is added without a name.
  return "quarn";
}

std::string_view egress_name(EgressMode mode) noexcept { return mode == EgressMode::Direct ? "direct" : "channel"; }

SettingsSources SettingsSources::system() {
  SettingsSources s;
  s.env = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string. A variable set to nothing comes back as an empty string, not as unset.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.processors = [] {
    // sysconf reports failure as -1, which is mapped to 0, the value callers read as an unknown
    // count.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0u;
  };
  return s;
}

Result<LockChunk, std::string> parse_lock_chunk(const std::optional<std::string>& raw) {
  if (!raw) return LockChunk{};
  if (!is_utf8(*raw)) return unexpected(fmt::format("{} must be valid UTF-8", kLockChunkVar));
  const std::string& text = *raw;
  auto refuse = [&] {
    return unexpected(fmt::format("{} must be a canonical decimal integer in 1..={}, got {}", kLockChunkVar,
                                  kMaxLockChunk, quote_debug(text)));
  };
  // Leading zeros are refused so that each number has one spelling: "064" fails here, while a lone
  // "0" passes and is caught by the range check below.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return refuse();
  // Checking for digits first rejects signs and spaces, such as "+64", before the number parser
  // sees them. After this loop, the parser can fail only because the digits do not fit in 64 bits.
  for (char c : text) {
    if (c < '0' || c > '9') return refuse();
  }
  const auto n = parse_int<std::uint64_t>(text);
  if (!n || *n < 1 || *n > kMaxLockChunk) return refuse();
  return LockChunk{static_cast<std::size_t>(*n), true};
}

// The order of steps matters, both because later ones read fields set by earlier ones and because
// it decides which of several bad values is reported. Process-wide values set by an early step
// stay set when a later step fails.
Result<TunSettings, std::string> resolve_tun_settings(const config::RawTun& tun, const SettingsSources& sources) {
  TunSettings out;

  // Keys of other platforms.
  if (tun.windows_wintun_ring_mib) warn_windows_only("tun.windows-wintun-ring-mib");
  if (tun.windows_wintun_ingress) warn_windows_only("tun.windows-wintun-ingress");

  if (auto egress = resolve_egress(sources, out); !egress) return unexpected(std::move(egress).error());

  if (sources.touch_process_values) {
    if (auto fairness = tunnel::initialize_darwin_relay_fairness(); !fairness) {
      return unexpected(std::move(fairness).error());
    }
  }

  auto chunk = parse_lock_chunk(get(sources, kLockChunkVar));
  if (!chunk) return unexpected(std::move(chunk).error());
  out.lock_chunk = chunk->packets;
  log::emit(log::Level::Info, kHostTarget, "configured Linux lwIP ingress lock chunk",
            {log::field("lock_chunk_packets", out.lock_chunk), log::field("environment_variable", kLockChunkVar),
             log::field("source", chunk->from_environment ? "environment" : "default")});

  // Has to come before the engine-thread step, which reads own_engine and the stack name from the
  // record.
  if (auto stack = resolve_stack(tun, out); !stack) return unexpected(std::move(stack).error());
  resolve_engine_thread(sources, out);

  if (out.kernel_tcp) {
    if (sources.touch_process_values) {
      // Fixed by the first kernel-stack start that reads an acceptable value.
      if (!tunnel::darwin_system_relay_order()) {
        // The text is checked only while no relay order has been fixed; once one is, a malformed
        // variable no longer fails the start at this point.
        if (const auto raw = get(sources, kSystemRelayOrderVar); raw && !is_utf8(*raw)) {
          return unexpected(fmt::format("{} must contain valid UTF-8", kSystemRelayOrderVar));
        }
      }
      if (auto order = tunnel::initialize_darwin_system_relay_order(); !order) return unexpected(std::move(order).error());
    }
    if (auto sizes = tunnel::initialize_system_direct_relay_buffer_sizes(); !sizes) {
      return unexpected(std::move(sizes).error());
    }
    // ICMP (and with mixed, UDP) stays with the user-space stack, which on
    // this platform is the own engine.
    log::emit(log::Level::Info, kHostTarget, "desktop TUN TCP is handled by the host kernel; ICMP uses lwIP",
              {log::field("requested_stack", out.requested_stack),
               log::field("udp", out.kernel_udp ? "kernel" : "lwIP"), log::field("user_space_stack", "quarn")});
  } else {
    log::emit(log::Level::Info, kHostTarget,
              "desktop TUN packet stack runs in user space (lwip: the audited lwIP fork; quarn: the own engine "
              "quarn-netstack; gvisor is accepted as an alias of lwip for the configuration files of another proxy "
              "program)",
              {log::field("requested_stack", out.requested_stack), log::field("resolved_stack", stack_name(out.stack))});
  }

  if (auto gso = resolve_gso(tun, out); !gso) return unexpected(std::move(gso).error());

  if (tun.lwip_ingress_lock_chunk) {
    // The key is range-checked even though it has no effect, so 0 or 257 fails the start while 128
    // only warns. The value is not stored: lock_chunk keeps what the environment step chose.
    const std::uint64_t v = *tun.lwip_ingress_lock_chunk;
    if (v < 1 || v > kMaxLockChunk) {
      return unexpected(fmt::format("tun.lwip-ingress-lock-chunk must be between 1 and {}", kMaxLockChunk));
    }
    warn_unsupported("tun.lwip-ingress-lock-chunk", std::to_string(v), out.stack);
  }
  if (tun.lwip_direct_egress == true) warn_unsupported("tun.lwip-direct-egress", "true", out.stack);

  // Segmentation offload is this platform's own: the device carries the
  // virtio-net header, the own engine on its engine threads writes TCP
  // super-segments for the kernel to cut, and the kernel stacks' NAT writes
  // the listeners' super-segments back whole. lwIP, and the engine on the
  // queue path, write frames of the MTU: a tx request is ignored there, and
  // said so.
  if (out.gso_tx && !out.engine_thread && !out.kernel_tcp) {
    // Only a warning: gso_tx stays true in the record, so it reflects the request and not whether
    // super-segments will be written.
    log::emit(log::Level::Warn, kHostTarget,
              "advanced parameter is not supported by the active platform or packet stack and was ignored",
              {log::field("field", "tun.gso"), log::field("requested_rx", out.gso_rx),
               log::field("requested_tx", out.gso_tx), log::field("resolved_stack", stack_name(out.stack)),
               log::field("platform", "linux")});
  }

  out.mtu = tun.mtu.value_or(kDefaultMtu);
  if (out.mtu < kMinMtu) {
    return unexpected(fmt::format("desktop TUN MTU must be at least {}, got {}", kMinMtu, out.mtu));
  }

  // The environment wins over the configuration key, which wins over the computed default. An
  // explicit 0 from either source is raised to 1 below.
  const auto env_shards = parse_unsigned(get(sources, kShardsVar));
  if (env_shards) {
    out.shard_count = static_cast<std::size_t>(std::min<std::uint64_t>(*env_shards, std::numeric_limits<std::size_t>::max()));
  } else if (tun.lwip_shards) {
    out.shard_count = static_cast<std::size_t>(*tun.lwip_shards);
  } else {
    out.shard_count = default_shards(sources, out.stack);
  }
  if (out.shard_count == 0) out.shard_count = 1;

  if (out.engine_thread) {
    // Lanes follow the environment variable alone; the configured shard count and the
    // processor-based default do not add any. With 8 processors and nothing set, shard_count is 4
    // but engine_lanes is 1, and stack_shards() returns 1.
    out.engine_lanes = env_shards ? std::max<std::size_t>(1, static_cast<std::size_t>(*env_shards)) : 1;
    // Every lane past the first is a runtime with threads of its own.
    const unsigned cpus = sources.processors ? sources.processors() : 0;
    // An unknown processor count allows a single lane. Asking for too many is an error rather than
    // a silent cut: on 2 processors, a request for 3 fails the start.
    const std::size_t most = std::min<std::size_t>(cpus == 0 ? 1 : cpus, kMaxEngineLanes);
    if (out.engine_lanes > most) {
      return unexpected(fmt::format("{} asks for {} engine lanes; at most {} are allowed (the online processors, "
                                    "at most {})",
                                    kShardsVar, out.engine_lanes, most, kMaxEngineLanes));
    }
    log::emit(log::Level::Info, kHostTarget,
              "engine-thread mode on Linux: shard 0 reads the TUN device; extra shards would be injector-fed engines",
              {log::field("lwip_shards", out.shard_count), log::field("configured", out.engine_lanes)});
  }

  if (auto entries = check_route_entries(tun); !entries) return unexpected(std::move(entries).error());
  return out;
}

// Independent of the main resolver apart from the MTU it is given. Budgets outside the accepted
// range are errors, whereas the depths computed from them are clamped silently.
Result<QueueDepths, std::string> resolve_queue_depths(const config::RawTun& tun, std::uint16_t mtu) {
  QueueDepths q;
  q.ingress_budget = tun.ingress_queue_bytes ? static_cast<std::size_t>(*tun.ingress_queue_bytes) : kDefaultQueueBytes;
  q.egress_budget = tun.egress_queue_bytes ? static_cast<std::size_t>(*tun.egress_queue_bytes) : kDefaultQueueBytes;
  auto check = [](std::string_view key, std::size_t v) -> Result<void, std::string> {
    if (v < kMinQueueBytes || v > kMaxQueueBytes) {
      return unexpected(fmt::format("{} must be between {} and {} bytes", key, kMinQueueBytes, kMaxQueueBytes));
    }
    return {};
  };
  if (auto r = check("tun.ingress-queue-bytes", q.ingress_budget); !r) return unexpected(std::move(r).error());
  if (auto r = check("tun.egress-queue-bytes", q.egress_budget); !r) return unexpected(std::move(r).error());
  // The floor keeps a small MTU from inflating the depths: at 576, packets are still counted as
  // 1500 bytes.
  const std::size_t sizing = std::max<std::size_t>(mtu, 1500);
  // With the default budget and an MTU of 15680, a batch is 32 * 15680 = 501760 bytes, so 4194304
  // / 501760 gives 8 batches. Egress gives 4194304 / 15680 = 267 packets, clamped to 256. The
  // lower bounds can exceed a small budget: 65536 bytes at that MTU holds no full batch, yet the
  // ingress depth is still 4.
  q.ingress_depth = std::clamp<std::size_t>(q.ingress_budget / (kIngressBatch * sizing), 4, 64);
  q.egress_depth = std::clamp<std::size_t>(q.egress_budget / sizing, 32, 256);
  log::emit(log::Level::Debug, kHostTarget, "desktop TUN queue depths sized for MTU",
            {log::field("mtu", mtu), log::field("ingress_backlog_bytes", q.ingress_budget),
             log::field("egress_backlog_bytes", q.egress_budget), log::field("ingress_depth", q.ingress_depth),
             log::field("egress_depth", q.egress_depth)});
  return q;
}

}  // namespace quarn::desktop_tun
