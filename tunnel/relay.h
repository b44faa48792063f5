#pragma once
// The byte pump of relayed TCP connections: both directions are copied at
// the same time inside the calling task with pooled buffers, a write budget
// per turn, half-close handling and byte counting through the traffic
// counting wrappers of tunnel/statistics.h. On Linux, when both ends are
// plain kernel sockets and `tcp.linux-direct-splice` allows it, bytes move
// with splice(2) through a pipe instead of through the buffers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"
#include "common/result.h"

namespace quarn::tunnel {

// Log target of the relay.
inline constexpr std::string_view kRelayLogTarget = "quarn_tunnel::relay";

// Sizes of the pooled buffer pairs.
inline constexpr std::size_t kFastRelayHalf = 65535;
inline constexpr std::size_t kFastRelayTotal = 2 * kFastRelayHalf;
inline constexpr std::size_t kCompactRelayHalf = 4096;
inline constexpr std::size_t kMaxFastRelayPairs = 16;
inline constexpr std::size_t kMaxIdleCompactBlocks = 32;
inline constexpr std::size_t kMaxSystemDirectRelayPairs = 16;
inline constexpr std::size_t kMaxIdleSystemDirectRelayPairs = 4;
// Writes one direction may make per turn in budgeted relays.
inline constexpr std::size_t kDefaultRelayWriteBudget = 8;

// One pooled pair of relay buffers (upload, download). Move-only; dropping
// it returns the memory to its pool.
class RelayBuffers {
 public:
  enum class Kind : std::uint8_t { Fast, SystemDirect, Compact, CheckedOut };

  // A fast pair from the pool (mapped while fewer than 16 exist), else a
  // compact 2 x 4096 pair. Never fails.
  static RelayBuffers acquire();
  // A system-DIRECT pair (sizes from initialize_system_direct_relay_buffer_sizes),
  // else acquire().
  static RelayBuffers acquire_system_direct();

  RelayBuffers() noexcept = default;  // checked out
  RelayBuffers(RelayBuffers&& other) noexcept;
  RelayBuffers& operator=(RelayBuffers&& other) noexcept;
  RelayBuffers(const RelayBuffers&) = delete;
  RelayBuffers& operator=(const RelayBuffers&) = delete;
  ~RelayBuffers();

  Kind kind() const noexcept { return kind_; }
  // (upload buffer, download buffer), valid while this value lives. A
  // checked-out value fails with "relay buffers are checked out".
  Result<std::pair<ByteSpan, ByteSpan>, std::string> split() noexcept;

 private:
  void release() noexcept;

  Kind kind_ = Kind::CheckedOut;
  std::uint8_t* base_ = nullptr;
  std::size_t total_len_ = 0;
  std::size_t upload_len_ = 0;
};

// One relay buffer lent to a relay direction for as long as it holds
// unwritten bytes, so that a relay waiting for its peers holds no memory and
// the fast pairs serve whichever relays are moving data: half of a fast pair
// (65535 bytes) while one is free or may still be mapped, else 4096 bytes of
// a compact block. The pools and their limits are the ones of RelayBuffers;
// a fast pair whose halves are both free again goes back to its pool whole.
// Move-only; dropping it gives it back.
class LentRelayBuffer {
 public:
  enum class Kind : std::uint8_t { None, FastHalf, Compact };

  // Never fails (a compact block when no fast half is to be had).
  static LentRelayBuffer borrow();

  LentRelayBuffer() noexcept = default;
  LentRelayBuffer(LentRelayBuffer&& other) noexcept;
  LentRelayBuffer& operator=(LentRelayBuffer&& other) noexcept;
  LentRelayBuffer(const LentRelayBuffer&) = delete;
  LentRelayBuffer& operator=(const LentRelayBuffer&) = delete;
  ~LentRelayBuffer() { give_back(); }

  void give_back() noexcept;
  Kind kind() const noexcept { return kind_; }
  explicit operator bool() const noexcept { return kind_ != Kind::None; }
  ByteSpan span() const noexcept { return ByteSpan(data_, size_); }

 private:
  Kind kind_ = Kind::None;
  std::uint8_t* block_ = nullptr;  // the pair or the compact block
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Buffers lent out now.
std::size_t lent_relay_buffers() noexcept;

// Empties every pool and returns the bytes released from them.
std::uint64_t trim_relay_buffer_pools();
// Pairs in existence (pooled or in use).
std::size_t allocated_fast_relay_buffer_pairs() noexcept;
// Fast pairs back in their pool (not in use).
std::size_t idle_fast_relay_buffer_pairs() noexcept;
std::size_t allocated_system_direct_relay_buffer_pairs() noexcept;

struct SystemDirectRelayBufferSizes {
  std::size_t upload = 0;
  std::size_t download = 0;
};
// Reads QUARN_DIRECT_RELAY_BUFFER_KIB and
// QUARN_DARWIN_SYSTEM_DIRECT_RELAY_UPLOAD_BUFFER_KIB once.
Result<SystemDirectRelayBufferSizes, std::string> initialize_system_direct_relay_buffer_sizes();
// A canonical KiB count from 4 through 1024, in bytes; absent gives the default.
Result<std::size_t, std::string> parse_system_direct_relay_buffer_kib(std::string_view variable,
                                                                      std::optional<std::string_view> value,
                                                                      std::size_t default_bytes);

// Poll order of TUN relays.
struct DarwinRelayFairness {
  enum class Mode : std::uint8_t { Current, Rotate, Alternate };
  Mode mode = Mode::Alternate;
  std::uint64_t quantum = 8;  // Alternate only
  friend bool operator==(const DarwinRelayFairness&, const DarwinRelayFairness&) = default;
};
Result<DarwinRelayFairness, std::string> parse_darwin_relay_fairness(std::string_view variable,
                                                                     std::optional<std::string_view> value);
Result<void, std::string> initialize_darwin_relay_fairness();
// The stored value, when initialised.
std::optional<DarwinRelayFairness> darwin_relay_fairness();

enum class DarwinSystemRelayOrder : std::uint8_t { Current = 0, UploadFirst = 1, Alternate = 2 };
Result<void, std::string> initialize_darwin_system_relay_order();
std::optional<DarwinSystemRelayOrder> darwin_system_relay_order();

// The direction served first alternates every turn; writes are budgeted.
struct AlternateRelaySchedule {
  bool download_first = true;
};
// Fixed or rotating first direction; no write budget.
struct UnboundedDarwinRelaySchedule {
  bool download_first = true;
  bool rotate = false;
};
using RelaySchedule = std::variant<AlternateRelaySchedule, UnboundedDarwinRelaySchedule>;

// The poll order and write budget of TUN relays: what the stored fairness
// value asks for, else the alternating schedule with the default budget.
struct RelayPolicy {
  RelaySchedule schedule = AlternateRelaySchedule{};
  std::size_t budget = kDefaultRelayWriteBudget;
};
RelayPolicy configured_relay_policy();

// One direction's progress.
struct RelayDirectionState {
  ByteSpan buffer;
  std::size_t position = 0;
  std::size_t filled = 0;
  std::uint64_t transferred = 0;
  bool read_finished = false;
  bool gather_allowed = true;
  bool flush_needed = false;
  bool done = false;
  // Monotonic nanoseconds of the last successful write (half-close timer).
  std::int64_t last_progress_ns = 0;
};

// Copies one direction until the reader ends and the writer was shut down,
// or an error. `budget` 0 means unbounded; with a budget the direction
// yields to the other tasks after that many writes. `gather` first offers
// the reader's pending data straight to the writer (poll_gather_write).
Task<IoResult<void>> poll_one_direction(RelayDirectionState& state, ProxyConn& reader, ProxyConn& writer,
                                        std::size_t budget, bool gather);

struct RelayTotals {
  std::uint64_t upload = 0;    // written to the outbound
  std::uint64_t download = 0;  // written to the client
};

// Relays client <-> outbound until both sides finished, the half-close
// timeout (`tcp.half-close-timeout-ms`) passed without progress after one
// side finished, or an error. The streams are normally TrafficCountingIo /
// OwnedTrafficCountingIo wrappers (tunnel/statistics.h); when both wrap plain
// kernel sockets and the runtime tuning's linux direct splice allows it, the
// copy runs through splice(2). Empty buffers let the relay take its own from
// the pools: lent per fill (LentRelayBuffer) when both ends are plain kernel
// sockets, else one RelayBuffers pair for the relay's lifetime. The relay never drops the streams and never
// throws: cancelling it gives a "relay cancelled" error. On an event loop
// run by several threads the caller must be on a strand.
Task<IoResult<RelayTotals>> copy_bidirectional_buf_with_fairness(ProxyConn& client, ProxyConn& outbound,
                                                                ByteSpan upload_buffer, ByteSpan download_buffer,
                                                                RelaySchedule schedule = AlternateRelaySchedule{},
                                                                std::size_t budget = kDefaultRelayWriteBudget,
                                                                bool gather = false);

// Whether the kernel splice path would be taken for these two streams.
bool relay_can_splice(ProxyConn& client, ProxyConn& outbound);

}  // namespace quarn::tunnel
