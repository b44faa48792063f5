#pragma once
// The receiving half of a TUIC session's UDP relay, apart from the QUIC
// connection: received Packet commands (from datagrams or from the server's
// unidirectional streams) are parsed, fragmented packets are put back
// together, the source is resolved and the packet is queued for its
// association. Both receivers of a session share one `TuicUdpReceiver`.
//
// Reassembly is bounded: at most 256 packets are pending (a new one evicts
// the oldest), a pending packet is forgotten once it is more than 10 s old
// (swept whenever a fragment arrives; there is no timer), a reassembled
// packet above 65,535 bytes is dropped, and a stream longer than 65,599
// bytes is not read further. Drops of malformed frames, unresolved sources,
// full queues and unreadable streams are logged as warnings (the first of
// each kind in a 5-s interval, then a count) and counted; a packet for an
// association not open is only counted; reassembly refusals go silently.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/channel.h"
#include "common/net.h"
#include "common/resolver.h"
#include "proxy/tuic_proto.h"

namespace quarn::proxy::tuic {

inline constexpr std::size_t kAssociationQueue = 1024;
inline constexpr std::size_t kMaxStreamFrame = 65599;
inline constexpr std::size_t kMaxFragmentSets = 256;
inline constexpr std::chrono::seconds kFragmentMaxAge{10};
inline constexpr std::size_t kMaxReassembledPacket = 65535;

// The monotonic clock of reassembly and of the warnings' intervals.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One packet for an association: a slice of the received frame (or of the
// reassembled buffer).
struct ReceivedPacket {
  SocketAddr source;
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// A warning about dropped packets: the first line of each 5-s interval,
// then how many more were dropped, so that a flood cannot fill the log.
class DropWarning {
 public:
  DropWarning(std::string_view text, MonotonicClock clock);
  void hit(std::string_view detail = {});

 private:
  std::string_view text_;
  MonotonicClock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> next_;
  std::uint64_t suppressed_ = 0;
};

// What the receivers of one proxy drop, counted and (where it says) logged.
class UdpDrops {
 public:
  explicit UdpDrops(MonotonicClock clock = std::chrono::steady_clock::now);

  void malformed(std::string_view why);
  void unresolved();
  void queue_full();
  void stream(std::string_view why);
  // Dropped without a line: a packet for an association not open.
  void quiet();
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
  DropWarning malformed_, unresolved_, queue_full_, stream_;
};

// The packets of one session still missing fragments, keyed by association
// and packet id. Not synchronised: the receiver calls it under its lock.
class FragmentReassembly {
 public:
  struct Whole {
    TuicAddress address;
    std::shared_ptr<const std::vector<std::uint8_t>> payload;
  };

  explicit FragmentReassembly(MonotonicClock clock = std::chrono::steady_clock::now);

  // One fragment of a packet of two or more: the whole packet once every
  // fragment is in and one of them carried an address; nothing otherwise
  // (and nothing for a total that differs from the pending packet's, which
  // drops both, or for a whole packet above 65,535 bytes).
  std::optional<Whole> add(const ReceivedFrame& fragment);
  std::size_t pending() const noexcept { return sets_.size(); }

 private:
  struct FragmentSet {
    std::vector<std::optional<std::vector<std::uint8_t>>> slots;
    std::chrono::steady_clock::time_point created_at;
    std::optional<TuicAddress> address;
    std::uint8_t total = 0;
  };

  MonotonicClock clock_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, FragmentSet> sets_;
};

class TuicUdpReceiver {
 public:
  // `ctx` resolves domain-form sources; `drops` is shared by the proxy's
  // sessions.
  TuicUdpReceiver(bool v5, DialContext ctx, std::shared_ptr<UdpDrops> drops,
                  MonotonicClock clock = std::chrono::steady_clock::now);

  // A queue for association `id`; nothing when the id is taken.
  std::optional<Receiver<ReceivedPacket>> open(std::uint32_t id);
  // Removes the association (its queue ends after what it holds); false
  // when it was not open.
  bool close(std::uint32_t id);

  // Parses one whole frame, reassembles, resolves the source and queues the
  // packet without waiting. Every outcome is delivery, a warning or a drop.
  Task<void> process_received_frame(std::shared_ptr<const std::vector<std::uint8_t>> frame);

  UdpDrops& drops() noexcept { return *drops_; }
  // Packets waiting for fragments (waits for the reassembly lock).
  Task<std::size_t> pending_fragment_sets();

 private:
  bool v5_;
  DialContext ctx_;
  std::shared_ptr<UdpDrops> drops_;
  std::shared_mutex assoc_mutex_;
  std::unordered_map<std::uint32_t, Sender<ReceivedPacket>> assocs_;
  AsyncMutex fragment_lock_;
  FragmentReassembly fragments_;
};

}  // namespace quarn::proxy::tuic
