#pragma once
// The byte ring of a TCP socket and the assembler that tracks which bytes
// past the ring's contiguous end have arrived out of order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace quarn::ipstack {

class ByteRing {
 public:
  // Storage is allocated on first write, not at creation.
  explicit ByteRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t free() const noexcept { return capacity_ - len_; }
  bool empty() const noexcept { return len_ == 0; }

  // Appends up to free() bytes, wrapping around; returns how many.
  std::size_t enqueue(std::span<const std::uint8_t> data) {
    const std::size_t n = std::min(data.size(), free());
    write_at(len_, data.first(n));
    len_ += n;
    return n;
  }
  // Writes `data` at `offset` bytes past the readable end without making it
  // readable (out-of-order arrival); the part beyond the capacity is cut.
  std::size_t write_unallocated(std::size_t offset, std::span<const std::uint8_t> data) {
    if (len_ + offset >= capacity_) return 0;
    const std::size_t n = std::min(data.size(), capacity_ - len_ - offset);
    write_at(len_ + offset, data.first(n));
    return n;
  }
  // A larger capacity, keeping every byte (readable or written past the
  // readable end) at its place relative to the read position.
  void grow(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (storage_) {
      auto next = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      const std::size_t first = capacity_ - read_;
      std::memcpy(next.get(), storage_.get() + read_, first);
      std::memcpy(next.get() + first, storage_.get(), read_);
      storage_ = std::move(next);
    }
    read_ = 0;
    capacity_ = capacity;
  }
  // Makes `n` bytes written by write_unallocated readable.
  void enqueue_unallocated(std::size_t n) noexcept { len_ += std::min(n, free()); }

  // The contiguous run from the read position to the earlier of the last
  // byte and the end of the storage.
  std::span<const std::uint8_t> contiguous() const noexcept {
    if (len_ == 0) return {};
    return {storage_.get() + read_, std::min(len_, capacity_ - read_)};
  }
  void dequeue(std::size_t n) noexcept {
    n = std::min(n, len_);
    // The read position never jumps back: bytes written past the readable
    // end (out of order) are placed relative to it.
    read_ = (read_ + n) % capacity_;
    len_ -= n;
  }
  // Copies `out.size()` bytes starting `offset` bytes after the read
  // position (unconsumed; for sending).
  void peek(std::size_t offset, std::span<std::uint8_t> out) const noexcept {
    std::size_t pos = (read_ + offset) % capacity_;
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t n = std::min(out.size() - done, capacity_ - pos);
      std::memcpy(out.data() + done, storage_.get() + pos, n);
      done += n;
      pos = 0;
    }
  }

 private:
  void write_at(std::size_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (!storage_) storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    std::size_t pos = (read_ + offset) % capacity_;
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t n = std::min(data.size() - done, capacity_ - pos);
      std::memcpy(storage_.get() + pos, data.data() + done, n);
      done += n;
      pos = 0;
    }
  }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  std::size_t read_ = 0;
  std::size_t len_ = 0;
};

// Ranges of bytes received beyond the contiguous end, as offsets from it.
// A bounded number of holes is tracked; a segment that would need more is
// refused (the peer sends it again).
class Assembler {
 public:
  static constexpr std::size_t kMaxRanges = 32;

  bool empty() const noexcept { return count_ == 0; }

  // Records [offset, offset+len); false when it cannot be tracked.
  bool add(std::size_t offset, std::size_t len) noexcept {
    if (len == 0) return true;
    std::size_t start = offset, end = offset + len;
    // Merge with every overlapping or touching range.
    std::array<Range, kMaxRanges> out{};
    std::size_t n = 0;
    bool placed = false;
    for (std::size_t i = 0; i < count_; ++i) {
      const Range r = ranges_[i];
      if (r.end < start) {
        out[n++] = r;
      } else if (end < r.start) {
        if (!placed) {
          if (n == kMaxRanges) return false;
          out[n++] = Range{start, end};
          placed = true;
        }
        if (n == kMaxRanges) return false;
        out[n++] = r;
      } else {
        start = std::min(start, r.start);
        end = std::max(end, r.end);
      }
    }
    if (!placed) {
      if (n == kMaxRanges) return false;
      out[n++] = Range{start, end};
    }
    ranges_ = out;
    count_ = n;
    return true;
  }

  // Bytes now contiguous from offset 0; removes them and shifts the rest.
  std::size_t take_front() noexcept {
    if (count_ == 0 || ranges_[0].start != 0) return 0;
    const std::size_t n = ranges_[0].end;
    for (std::size_t i = 1; i < count_; ++i) ranges_[i - 1] = Range{ranges_[i].start - n, ranges_[i].end - n};
    --count_;
    return n;
  }
  // The contiguous end advanced by `n` bytes that arrived in order.
  void shift(std::size_t n) noexcept {
    std::size_t k = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      Range r = ranges_[i];
      if (r.end <= n) continue;
      r.start = r.start > n ? r.start - n : 0;
      r.end -= n;
      ranges_[k++] = r;
    }
    count_ = k;
  }
  void clear() noexcept { count_ = 0; }
  // The ranges held, in ascending order, as [start, end) offsets.
  std::size_t count() const noexcept { return count_; }
  std::pair<std::size_t, std::size_t> range(std::size_t i) const noexcept { return {ranges_[i].start, ranges_[i].end}; }

 private:
  struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  std::array<Range, kMaxRanges> ranges_{};
  std::size_t count_ = 0;
};

}  // namespace quarn::ipstack
