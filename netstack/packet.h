#pragma once
// Packet: one IPv4 or IPv6 packet without a link-layer header, in a shared,
// immutable, reference-counted buffer. Copying a Packet copies a reference;
// the bytes are freed with the last reference, on whichever thread drops
// it. PacketBuffer is the writable buffer a packet is built in (one
// allocation), frozen into a Packet once written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace quarn::netstack {

class Packet {
 public:
  Packet() noexcept = default;

  // A packet holding a copy of `bytes`.
  static Packet copy_of(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  friend class PacketBuffer;
  Packet(std::shared_ptr<const std::uint8_t[]> d, std::size_t n) noexcept : data_(std::move(d)), size_(n) {}

  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

class PacketBuffer {
 public:
  // Room for `capacity` bytes, not initialised.
  explicit PacketBuffer(std::size_t capacity)
      : data_(std::make_shared_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  std::span<std::uint8_t> bytes() noexcept { return {data_.get(), capacity_}; }
  std::uint8_t* data() noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // The first `size` bytes (at most the capacity) as a packet; the buffer
  // is empty afterwards.
  Packet freeze(std::size_t size) && noexcept {
    const std::size_t n = size < capacity_ ? size : capacity_;
    capacity_ = 0;
    return Packet(std::move(data_), n);
  }

 private:
  std::shared_ptr<std::uint8_t[]> data_;
  std::size_t capacity_;
};

inline Packet Packet::copy_of(std::span<const std::uint8_t> bytes) {
  PacketBuffer b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return std::move(b).freeze(bytes.size());
}

}  // namespace quarn::netstack
