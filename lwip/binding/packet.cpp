#include "lwip/binding/packet.h"

#include <cstring>
#include <stdexcept>

#include "lwip/binding/shard.h"

namespace quarn::lwip {

void PbufTail::release() noexcept {
  if (p_ == nullptr) return;
  shard_->lease_pbuf(std::exchange(p_, nullptr));
  shard_ = nullptr;
}

namespace {
[[noreturn]] void released_fault() { throw std::logic_error("packet buffer already released"); }
}  // namespace

std::size_t IpPacket::len() const {
  if (!live_) released_fault();
  std::size_t n = head_len_;
  for (std::size_t i = 0; i < segment_count_; ++i) n += segments_[i].len;
  return n;
}

std::span<const std::uint8_t> IpPacket::head() const {
  if (!live_) released_fault();
  return {head_->data(), head_len_};
}

void IpPacket::set_tail(PbufTail tail, std::span<const Segment> segments) noexcept {
  tail_ = std::move(tail);
  segment_count_ = segments.size() < kMaxSegments ? segments.size() : kMaxSegments;
  for (std::size_t i = 0; i < segment_count_; ++i) segments_[i] = segments[i];
}

std::size_t IpPacket::copy_to(std::span<std::uint8_t> out) const {
  const std::size_t total = len();
  if (out.size() < total) throw std::length_error("IpPacket::copy_to: buffer too small");
  std::uint8_t* w = out.data();
  if (head_len_ != 0) std::memcpy(w, head_->data(), head_len_);
  w += head_len_;
  for (std::size_t i = 0; i < segment_count_; ++i) {
    std::memcpy(w, segments_[i].data, segments_[i].len);
    w += segments_[i].len;
  }
  return total;
}

netstack::Packet IpPacket::into_packet() {
  const std::size_t total = len();
  netstack::Packet out;
  if (segment_count_ == 0) {
    out = std::move(*head_).freeze(head_len_);
  } else if (head_->capacity() >= total) {
    // The head was sized for the whole packet: the tail joins it there.
    std::uint8_t* w = head_->data() + head_len_;
    for (std::size_t i = 0; i < segment_count_; ++i) {
      std::memcpy(w, segments_[i].data, segments_[i].len);
      w += segments_[i].len;
    }
    out = std::move(*head_).freeze(total);
  } else {
    netstack::PacketBuffer b(total);
    copy_to(b.bytes());
    out = std::move(b).freeze(total);
  }
  release();
  return out;
}

void IpPacket::release() noexcept {
  head_.reset();
  head_len_ = 0;
  tail_.release();
  segment_count_ = 0;
  live_ = false;
}

}  // namespace quarn::lwip
