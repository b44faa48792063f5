#pragma once
// Test-only engine-thread lanes over a descriptor that carries one IP
// packet per read and per write: a TUN device, or one end of a
// SOCK_SEQPACKET socket pair standing in for one.
//
// FdLaneReader reads until the descriptor has nothing more or the burst is
// full, each frame into a pooled buffer. The engine's own frames stay in
// the reader, untouched, until its next burst (so the slices it hands out
// outlive the burst); TCP frames of other engines go to their injectors,
// and frames that are no engine's TCP go to `primary` when one is given.
//
// FdLaneWriter writes one frame per write (one writev of the header and
// its pieces for a gathered frame) and never waits; it reports a would-block
// as std::errc::operation_would_block. A TUN device on Linux never reports
// itself full (what it cannot take it drops), so it answers
// waits_for_writable false unless told otherwise.

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/io_error.h"
#include "netstack/io.h"
#include "netstack/lane.h"
#include "netstack/packet.h"

namespace quarn::test_support {

class FdLaneReader final : public netstack::LaneReader {
 public:
  static constexpr std::size_t kKept = 64;

  struct Options {
    // The largest frame a read takes.
    std::size_t max_frame = 65'535;
    // Other engines (lanes 1..k), in lane order.
    std::vector<std::shared_ptr<netstack::InjectorSlot>> injectors;
    // The engine (0..k) that owns a TCP frame, among `lanes` engines.
    std::size_t (*flow_shard)(std::span<const std::uint8_t> frame, std::size_t lanes) = nullptr;
    // Whether a frame is TCP for the engines; frames that are not go to
    // `primary` (when both are given).
    bool (*engine_frame)(std::span<const std::uint8_t> frame) = nullptr;
    std::function<void(std::vector<netstack::Packet>)> primary;
  };

  FdLaneReader(UniqueFd fd, Options options)
      : fd_(std::move(fd)),
        options_(std::move(options)),
        pool_(netstack::PacketPool::create(2 * kKept, options_.max_frame)),
        per_lane_(options_.injectors.size()) {
    kept_.reserve(kKept);
  }

  int device_fd() const override { return fd_.get(); }

  IoResult<std::size_t> read_burst(std::size_t max, netstack::FrameSink& sink) override {
    kept_.clear();  // the previous burst's frames go back to the pool
    std::size_t delivered = 0;
    std::size_t reads = 0;
    while (reads < max) {
      netstack::PacketBuffer buf = pool_->acquire(options_.max_frame);
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.capacity());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (reads == 0) return Unexpected<IoError>{IoError::from_errno(errno)};
        break;
      }
      if (n == 0) {
        // A socket whose other end closed (a TUN device never reads 0).
        if (reads == 0) return io_fail(IoErrorKind::BrokenPipe, "the device's other end closed");
        break;
      }
      ++reads;
      frames_read_.fetch_add(1, std::memory_order_relaxed);
      netstack::Packet frame = std::move(buf).freeze(static_cast<std::size_t>(n));
      const auto bytes = frame.bytes();
      if (options_.primary && options_.engine_frame && !options_.engine_frame(bytes)) {
        primary_.push_back(std::move(frame));
        continue;
      }
      const std::size_t lanes = options_.injectors.size();
      if (lanes > 0 && options_.flow_shard) {
        const std::size_t lane = options_.flow_shard(bytes, lanes + 1);
        if (lane >= 1) {
          if (options_.injectors[lane - 1]->get() != nullptr) {
            per_lane_[lane - 1].push_back(std::move(frame));
          } else {
            dropped_.fetch_add(1, std::memory_order_relaxed);  // that engine is not running yet
          }
          continue;
        }
      }
      kept_.push_back(std::move(frame));
      sink.frame(kept_.back().bytes());
      ++delivered;
    }
    for (std::size_t lane = 0; lane < per_lane_.size(); ++lane) {
      if (per_lane_[lane].empty()) continue;
      steered_.fetch_add(per_lane_[lane].size(), std::memory_order_relaxed);
      options_.injectors[lane]->get()->inject(std::move(per_lane_[lane]));
      per_lane_[lane] = std::vector<netstack::Packet>();
    }
    if (!primary_.empty()) {
      options_.primary(std::move(primary_));
      primary_ = std::vector<netstack::Packet>();
    }
    return delivered;
  }

  bool frames_outlive_burst() const override { return true; }

  std::uint64_t frames_read() const noexcept { return frames_read_.load(); }
  std::uint64_t steered() const noexcept { return steered_.load(); }
  std::uint64_t dropped() const noexcept { return dropped_.load(); }

 private:
  UniqueFd fd_;
  Options options_;
  std::shared_ptr<netstack::PacketPool> pool_;
  std::vector<netstack::Packet> kept_;
  std::vector<std::vector<netstack::Packet>> per_lane_;
  std::vector<netstack::Packet> primary_;
  std::atomic<std::uint64_t> frames_read_{0};
  std::atomic<std::uint64_t> steered_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

class FdLaneWriter final : public netstack::LaneWriter {
 public:
  explicit FdLaneWriter(UniqueFd fd, bool waits_for_writable = false)
      : fd_(std::move(fd)), waits_for_writable_(waits_for_writable) {}

  Result<void, std::error_code> write_frame(std::span<const std::uint8_t> frame) override {
    for (;;) {
      if (::write(fd_.get(), frame.data(), frame.size()) >= 0) return {};
      if (errno == EINTR) continue;
      return unexpected(error());
    }
  }

  Result<std::size_t, std::error_code> write_gather_batch(std::span<const netstack::GatherFrame> frames) override {
    std::size_t n = 0;
    for (const auto& f : frames) {
      if (f.piece_count > 4) return unexpected(std::make_error_code(std::errc::invalid_argument));
      iovec iov[5];
      iov[0] = {const_cast<std::uint8_t*>(f.header.data()), f.header.size()};
      for (std::size_t i = 0; i < f.piece_count; ++i) {
        iov[i + 1] = {const_cast<std::uint8_t*>(f.pieces[i].data()), f.pieces[i].size()};
      }
      ssize_t w;
      while ((w = ::writev(fd_.get(), iov, static_cast<int>(f.piece_count + 1))) < 0 && errno == EINTR) {
      }
      if (w < 0) {
        if (errno == EAGAIN || n > 0) return n;
        return unexpected(error());
      }
      ++n;
    }
    return n;
  }

  bool supports_gather_batch() const override { return true; }
  bool waits_for_writable() const override { return waits_for_writable_; }
  std::optional<int> device_fd() const override { return fd_.get(); }

  Result<std::size_t, std::error_code> write_batch(std::span<const std::span<const std::uint8_t>> frames) override {
    std::size_t n = 0;
    for (auto f : frames) {
      auto w = write_frame(f);
      if (!w) {
        if (n > 0 || w.error() == std::errc::operation_would_block) return n;
        return unexpected(w.error());
      }
      ++n;
    }
    return n;
  }

 private:
  static std::error_code error() {
    if (errno == EAGAIN) return std::make_error_code(std::errc::operation_would_block);
    return std::error_code(errno, std::system_category());
  }

  UniqueFd fd_;
  bool waits_for_writable_;
};

}  // namespace quarn::test_support
