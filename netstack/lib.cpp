#include "netstack/lib.h"

#include <cstdlib>
#include <limits>

#include "common/unicode.h"

namespace quarn::netstack {

namespace {

bool lib_is_one_of(std::string_view v, std::string_view a, std::string_view b, std::string_view c) noexcept {
  return v == a || v == b || v == c;
}

std::uint64_t kib_to_bytes_saturating(std::uint64_t kib) noexcept {
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
  return kib * 1024;
}

std::optional<std::uint64_t> env_unsigned(const char* name, unsigned bits, Trim trim) noexcept {
  const auto v = env_value(name);
  if (!v) return std::nullopt;
  return parse_unsigned(*v, bits, trim);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept { return trim_unicode_space(text); }

bool switch_on_by_default(std::optional<std::string_view> value) noexcept {
  return !(value && lib_is_one_of(*value, "false", "off", "0"));
}

bool switch_off_by_default(std::optional<std::string_view> value) noexcept {
  return value && lib_is_one_of(*value, "true", "on", "1");
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits, Trim trim) noexcept {
  if (trim == Trim::Yes) text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t(1) << bits) - 1;
  std::uint64_t v = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) noexcept {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_unsigned(text, 64, Trim::No);
  if (!magnitude || (!text.empty() && text.front() == '+')) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (*magnitude > limit) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::string_view> env_value(const char* name) noexcept {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  if (check_utf8(s)) return std::nullopt;
  return s;
}

namespace config {

std::optional<std::uint64_t> env_capacity_kib(const char* name, std::uint64_t cap) noexcept {
  const auto kib = env_unsigned(name, 64, Trim::Yes);
  if (!kib || *kib == 0) return std::nullopt;
  const std::uint64_t bytes = kib_to_bytes_saturating(*kib);
  return bytes < cap ? bytes : cap;
}

std::optional<std::uint64_t> receive_capacity_base() noexcept {
  static const auto cell = env_capacity_kib("QUARN_NETSTACK_RECEIVE_CAPACITY_BASE_KIB", 4'194'304);
  return cell;
}
std::optional<std::uint64_t> receive_capacity_limit() noexcept {
  static const auto cell = env_capacity_kib("QUARN_NETSTACK_RECEIVE_CAPACITY_KIB", 4'194'304);
  return cell;
}
std::optional<std::uint64_t> transmit_capacity_limit() noexcept {
  static const auto cell = env_capacity_kib("QUARN_NETSTACK_TRANSMIT_CAPACITY_KIB", 2'097'152);
  return cell;
}

}  // namespace config

std::uint32_t read_spin_polls() noexcept {
  return static_cast<std::uint32_t>(env_unsigned("QUARN_NETSTACK_SPIN_POLLS", 32, Trim::Yes).value_or(0));
}

std::uint64_t read_inline_burst() noexcept {
  const auto kib = env_unsigned("QUARN_NETSTACK_INLINE_BURST_KIB", 64, Trim::No);
  if (!kib || *kib == 0) return 262'144;
  // Counts past 2^54 KiB are outside the designed range: they saturate.
  return kib_to_bytes_saturating(*kib);
}

std::uint64_t read_gather_limit() noexcept {
  const auto kib = env_unsigned("QUARN_NETSTACK_GATHER_LIMIT_KIB", 64, Trim::No);
  if (!kib || *kib == 0) return 1'048'576;
  const std::uint64_t bytes = kib_to_bytes_saturating(*kib);
  return bytes < 1'048'576 ? bytes : 1'048'576;
}

std::int64_t read_receive_moderate_floor_us() noexcept {
  const auto v = env_value("QUARN_NETSTACK_RECEIVE_MODERATE_FLOOR_US");
  const auto n = v ? parse_signed(*v) : std::nullopt;
  if (!n || *n < 0) return 1'000;
  return *n;
}

std::uint64_t read_ack_every_frames() noexcept {
  return env_unsigned("QUARN_NETSTACK_ACK_EVERY_FRAMES", 64, Trim::Yes).value_or(0);
}

std::uint64_t read_ack_coalesce_min_flows() noexcept {
  const auto n = env_unsigned("QUARN_NETSTACK_ACK_COALESCE_MIN_FLOWS", 64, Trim::Yes);
  return n && *n != 0 ? *n : 2;
}

std::uint32_t spin_polls() noexcept {
  static const std::uint32_t cell = read_spin_polls();
  return cell;
}

namespace conn {
std::uint64_t engine_inline_burst() noexcept {
  static const std::uint64_t ENGINE_INLINE_BURST_BYTES = read_inline_burst();
  return ENGINE_INLINE_BURST_BYTES;
}
bool engine_inline_transmit() noexcept {
  static const bool ENGINE_INLINE_TRANSMIT_FLAG =
      switch_on_by_default(env_value("QUARN_NETSTACK_INLINE_TRANSMIT"));
  return ENGINE_INLINE_TRANSMIT_FLAG;
}
bool engine_burst_reader_wake() noexcept {
  static const bool ENGINE_BURST_READER_WAKE = switch_on_by_default(env_value("QUARN_NETSTACK_BURST_READER_WAKE"));
  return ENGINE_BURST_READER_WAKE;
}
}  // namespace conn

namespace stats {
bool enabled() noexcept {
  static const bool cell = switch_off_by_default(env_value("QUARN_NETSTACK_CYCLE_STATS"));
  return cell;
}
}  // namespace stats

namespace engine {
bool trim_on_empty() noexcept {
  static const bool cell = switch_off_by_default(env_value("QUARN_NETSTACK_TRIM_ON_EMPTY"));
  return cell;
}
bool deadline_wake_enabled() noexcept {
  static const bool cell = switch_on_by_default(env_value("QUARN_NETSTACK_DEADLINE_WAKE"));
  return cell;
}
std::uint64_t ack_every_frames() noexcept {
  static const std::uint64_t cell = read_ack_every_frames();
  return cell;
}
std::uint64_t ack_coalesce_min_flows() noexcept {
  static const std::uint64_t cell = read_ack_coalesce_min_flows();
  return cell;
}
}  // namespace engine

namespace tcp_input {
std::int64_t receive_moderate_floor_us() noexcept {
  static const std::int64_t cell = read_receive_moderate_floor_us();
  return cell;
}
}  // namespace tcp_input

namespace splice {
bool splice_enabled() noexcept {
  static const bool cell = switch_on_by_default(env_value("QUARN_NETSTACK_SPLICE"));
  return cell;
}
}  // namespace splice

namespace stream {
std::uint64_t gather_limit() noexcept {
  static const std::uint64_t cell = read_gather_limit();
  return cell;
}
}  // namespace stream

std::uint64_t receive_budget_frames() noexcept {
  std::uint64_t instances = INSTANCE_COUNT.load(std::memory_order_relaxed);
  if (instances == 0) instances = 1;
  const std::uint64_t frames = DEVICE_QUEUE_FRAMES.load(std::memory_order_relaxed) * 3 / 4 / instances;
  return frames > 16 ? frames : 16;
}

std::uint64_t pool_low_water(std::uint64_t base, std::uint64_t floor) noexcept {
  const auto split = env_value("QUARN_NETSTACK_POOL_SPLIT");
  if (!switch_on_by_default(split)) return base > floor ? base : floor;
  std::uint64_t instances = INSTANCE_COUNT.load();
  if (instances == 0) instances = 1;
  const std::uint64_t share = base / instances;
  return share > floor ? share : floor;
}

bool direct_egress_enabled() noexcept {
  const auto v = env_value("QUARN_NETSTACK_DIRECT_EGRESS");
  if (!v) return true;
  return switch_on_by_default(trim_white_space(*v));
}

std::optional<std::int64_t> moderate_us() noexcept {
  const auto v = env_value("QUARN_NETSTACK_MODERATE_US");
  const auto n = v ? parse_signed(*v) : std::nullopt;
  if (!n || *n < 1) return std::nullopt;
  return n;
}

std::uint64_t moderate_max_frames() noexcept {
  return env_unsigned("QUARN_NETSTACK_MODERATE_MAX_FRAMES", 64, Trim::Yes).value_or(2);
}

}  // namespace quarn::netstack
