#pragma once
// IpPacket: one packet leaving an lwIP shard (and the container of a
// received UDP datagram). Its bytes are a head buffer from a PacketPool,
// followed, when zero-copy egress referenced a large TCP payload, by up to
// four slices of a pbuf chain the packet holds one reference on (its tail).
// Dropping the packet gives the head back to its pool and hands the tail's
// reference to the shard's lease rail: the pbuf is freed by the next holder
// of the shard lock, so a packet may go on any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <utility>

#include "netstack/packet.h"

struct pbuf;

namespace quarn::lwip {

struct ShardState;

// One reference on a pbuf chain of a shard.
class PbufTail {
 public:
  PbufTail() noexcept = default;
  PbufTail(ShardState* shard, struct pbuf* p) noexcept : shard_(shard), p_(p) {}
  PbufTail(PbufTail&& o) noexcept : shard_(std::exchange(o.shard_, nullptr)), p_(std::exchange(o.p_, nullptr)) {}
  PbufTail& operator=(PbufTail&& o) noexcept {
    if (this != &o) {
      release();
      shard_ = std::exchange(o.shard_, nullptr);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PbufTail() { release(); }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  struct pbuf* pbuf() const noexcept { return p_; }
  ShardState* shard() const noexcept { return shard_; }
  // Queues the reference on the shard's lease rail.
  void release() noexcept;

 private:
  ShardState* shard_ = nullptr;
  struct pbuf* p_ = nullptr;
};

class IpPacket {
 public:
  static constexpr std::size_t kMaxSegments = 4;
  struct Segment {
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
  };

  IpPacket() noexcept = default;
  // `head` holds `head_len` bytes of the packet.
  IpPacket(netstack::PacketBuffer head, std::size_t head_len) noexcept
      : head_(std::move(head)), head_len_(head_len), live_(true) {}
  IpPacket(IpPacket&& o) noexcept { take(o); }
  IpPacket& operator=(IpPacket&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~IpPacket() = default;

  // The packet's length, head and segments. Asking a released packet is a
  // programming error ("packet buffer already released").
  std::size_t len() const;
  std::span<const std::uint8_t> head() const;
  std::span<const Segment> segments() const noexcept { return {segments_.data(), segment_count_}; }
  bool has_tail() const noexcept { return static_cast<bool>(tail_); }
  bool released() const noexcept { return !live_; }

  // Writable head bytes (the output path fills them before queueing).
  std::uint8_t* head_data() noexcept { return head_ ? head_->data() : nullptr; }
  void set_head_len(std::size_t n) noexcept { head_len_ = n; }
  // Makes the packet head + slices of `tail`.
  void set_tail(PbufTail tail, std::span<const Segment> segments) noexcept;

  // All bytes into `out` (at least len() long); the count written.
  std::size_t copy_to(std::span<std::uint8_t> out) const;
  // The bytes as a netstack Packet: the head itself, with the tail copied
  // in behind the head's bytes when it has the room (output heads are
  // sized for the whole packet), else a copy. The packet is released
  // afterwards (its tail goes to the lease rail).
  netstack::Packet into_packet();
  // Gives the head back to its pool and the tail to the lease rail now.
  void release() noexcept;

 private:
  void take(IpPacket& o) noexcept {
    head_ = std::exchange(o.head_, std::nullopt);
    head_len_ = std::exchange(o.head_len_, 0);
    live_ = std::exchange(o.live_, false);
    tail_ = std::move(o.tail_);
    segments_ = o.segments_;
    segment_count_ = std::exchange(o.segment_count_, 0);
  }

  mutable std::optional<netstack::PacketBuffer> head_;  // PacketBuffer has no const view
  std::size_t head_len_ = 0;
  bool live_ = false;
  PbufTail tail_;
  std::array<Segment, kMaxSegments> segments_{};
  std::size_t segment_count_ = 0;
};

}  // namespace quarn::lwip
