#pragma once
// The engine's tuning switches. The engine has no configuration keys of its
// own; nineteen QUARN_NETSTACK_ variables tune it. None is required, none
// stops start-up and none logs: a value that does not parse gives the
// default. Most are read once, on first use, into a set-once cell and kept
// for the life of the process; a few are read on every use (marked below).
//
// The parse helpers are exposed so that their rules can be tested without
// touching the cached cells.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::netstack {

// ---- parse rules ------------------------------------------------------------

enum class Trim : bool { No, Yes };

// Switch on by default: only "false", "off" and "0" (byte for byte) turn it
// off. An absent value leaves it on.
bool switch_on_by_default(std::optional<std::string_view> value) noexcept;
// Switch off by default: only "true", "on" and "1" turn it on.
bool switch_off_by_default(std::optional<std::string_view> value) noexcept;
// An unsigned decimal of `bits` (32 or 64) bits with at most one leading
// '+'; absent when it does not parse.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits, Trim trim) noexcept;
// A signed 64-bit decimal with at most one leading '+' or '-' (trimmed).
std::optional<std::int64_t> parse_signed(std::string_view text) noexcept;
// Leading and trailing white space (the Unicode white-space set) removed.
std::string_view trim_white_space(std::string_view text) noexcept;

// The raw value of an environment variable; absent when unset or not
// valid UTF-8.
std::optional<std::string_view> env_value(const char* name) noexcept;

// ---- the variables, computed uncached (tests and the cells below) -----------

namespace config {
// Count of KiB (trimmed) times 1024 clamped to `cap`; absent when unset,
// unparsable or 0. A product past 64 bits gives the cap.
std::optional<std::uint64_t> env_capacity_kib(const char* name, std::uint64_t cap) noexcept;

inline constexpr std::uint64_t kReceiveCapacityBaseDefault = 65'536;
inline constexpr std::uint64_t kReceiveCapacityLimitDefault = 4'194'304;
inline constexpr std::uint64_t kTransmitCapacityLimitDefault = 2'097'152;

std::optional<std::uint64_t> receive_capacity_base() noexcept;
std::optional<std::uint64_t> receive_capacity_limit() noexcept;
std::optional<std::uint64_t> transmit_capacity_limit() noexcept;
}  // namespace config

std::uint32_t read_spin_polls() noexcept;
std::uint64_t read_inline_burst() noexcept;
std::uint64_t read_gather_limit() noexcept;
std::int64_t read_receive_moderate_floor_us() noexcept;
std::uint64_t read_ack_every_frames() noexcept;
std::uint64_t read_ack_coalesce_min_flows() noexcept;

// ---- cached accessors ---------------------------------------------------------

std::uint32_t spin_polls() noexcept;

namespace conn {
std::uint64_t engine_inline_burst() noexcept;
bool engine_inline_transmit() noexcept;
bool engine_burst_reader_wake() noexcept;
}  // namespace conn

namespace stats {
bool enabled() noexcept;
}  // namespace stats

namespace engine {
bool trim_on_empty() noexcept;
bool deadline_wake_enabled() noexcept;
std::uint64_t ack_every_frames() noexcept;
std::uint64_t ack_coalesce_min_flows() noexcept;
}  // namespace engine

namespace tcp_input {
std::int64_t receive_moderate_floor_us() noexcept;
}  // namespace tcp_input

namespace splice {
bool splice_enabled() noexcept;
}  // namespace splice

namespace stream {
std::uint64_t gather_limit() noexcept;
}  // namespace stream

// ---- read on each use -----------------------------------------------------------

// Number of engine stack instances, published by the packet-stack runner
// (1 to 16) before it builds the stacks.
inline std::atomic<std::uint64_t> INSTANCE_COUNT{1};

// Frames the TUN device queues towards the engine before it drops them (its
// transmit queue length), published by the device reader that configures
// the queue; Linux's default for a TUN device until then.
inline std::atomic<std::uint64_t> DEVICE_QUEUE_FRAMES{500};

// The frames of open receive window one engine instance may advertise over
// all its receiving flows together: three quarters of the device queue (the
// rest is room for ACKs and other traffic in the same queue), split among
// the instances, at least 16.
std::uint64_t receive_budget_frames() noexcept;
// A receiving flow's window share never falls below this many segments.
inline constexpr std::uint64_t kMinShareSegments = 4;

// base / INSTANCE_COUNT, at least floor; base itself (at least floor) when
// QUARN_NETSTACK_POOL_SPLIT is "false", "off" or "0".
std::uint64_t pool_low_water(std::uint64_t base, std::uint64_t floor) noexcept;

// QUARN_NETSTACK_DIRECT_EGRESS (trimmed), read by every direct-writer
// installation.
bool direct_egress_enabled() noexcept;

// Receive interrupt moderation of an engine thread, read when the thread
// starts: the pause in microseconds (absent: moderation off) and the
// largest burst that counts as small.
std::optional<std::int64_t> moderate_us() noexcept;
std::uint64_t moderate_max_frames() noexcept;

}  // namespace quarn::netstack
