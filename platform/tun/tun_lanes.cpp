/*
 * Connects engine threads and the stack runner to the TUN device without waiting on it. The reader
 * takes one batch at a time and sorts each packet to the engine's sink, another lane's injector or
 * the primary packet loop, holding back what exceeds the burst budget. The writers pass frames on
 * to the batch calls of tun_io in chunks and turn their errors into system error codes. Direct
 * egress applies the same long-frame guard and refusal rules to a single frame, and leaves batches
 * to send_batch.
 */
#include "platform/tun/tun_lanes.h"

#include <cerrno>
#include <bit>

#include <fmt/format.h>

#include "common/log.h"
#include "netstack/wire.h"
#include "platform/tun/jumbo_guard.h"
#include "platform/tun/tun_io.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kLaneLog = "quarn::desktop_tun::linux_engine_thread";

}  // namespace

bool is_engine_tcp_frame(std::span<const std::uint8_t> frame, bool ipv6) noexcept {
  const wire::IpHeaderView v = wire::view_ip_header(frame);
  if (!v.ok() || !v.ports_read || v.next_header != wire::kProtoTcp) return false;
  // IPv6 only when enabled, TCP right behind its base header; IPv4 unfragmented.
  return v.version == 6 ? ipv6 : !v.fragment();
}

// ---- reader ----------------------------------------------------------------------

DarwinLaneReader::DarwinLaneReader(UniqueFd fd, DarwinTunBatch batch, Options options)
    : fd_(std::move(fd)), batch_(std::move(batch)), options_(std::move(options)), per_lane_(options_.injectors.size()) {
  // The device is read only once backlog_ is empty, so backlog_ never holds more than one receive
  // left over, and handed_out_ never more than that.
  handed_out_.reserve(batch_.size());
}

IoResult<std::size_t> DarwinLaneReader::read_burst(std::size_t max, netstack::FrameSink& sink) {
  handed_out_.clear();  // their buffers go back to the batch's pool
  if (max == 0) return std::size_t{0};
  std::size_t delivered = 0;
  while (!backlog_.empty() && delivered < max) {
    // The packet moves to handed_out_ before the sink sees it, so its bytes stay owned until the
    // next burst clears the list.
    handed_out_.push_back(std::move(backlog_.front()));
    backlog_.pop_front();
    sink.frame(handed_out_.back().bytes());
    ++delivered;
  }
  // The budget is used up, so the device is left alone. With max 32 and 40 frames waiting, this
  // burst delivers 32; the next delivers 8, then reads the device with room for 24 more.
  if (delivered == max) return max;

  // Asked once per batch, so all its packets are judged alike; without a callback IPv6 counts as
  // off.
  const bool ipv6 = options_.ipv6_enabled ? options_.ipv6_enabled() : false;
  auto got = batch_.receive_into_buffers(fd_.get());
  if (!got) {
    const IoError& e = got.error();
    // An idle device is no error: the result is what the backlog gave, possibly 0.
    if (e.kind() == IoErrorKind::WouldBlock) return delivered;
    // A read that failed is the engine thread's to judge.
    if (e.is_os_error()) return Unexpected<IoError>{e};
    // A bad packet (the device gave something that is no IP packet):
    // dropped, the lane goes on.
    log::emit(log::Level::Debug, kLaneLog, "Linux TUN engine thread: dropped a bad packet",
              {log::field("error", e.to_string())});
    return delivered;
  }
  const std::size_t n = *got;
  const std::size_t lanes = options_.injectors.size();
  std::vector<netstack::Packet> primary;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> bytes = batch_.packet(i);
    if (!is_engine_tcp_frame(bytes, ipv6)) {
      batch_.take(i, primary);
      continue;
    }
    if (lanes > 0 && options_.flow_shard != nullptr) {
      // Sharded over lanes + 1 because lane 0 is this reader. With 3 injectors the result is 0 to
      // 3, and lane 2 uses injectors[1]. A lane whose slot is still empty has its frames handled
      // here instead.
      const std::size_t lane = options_.flow_shard(bytes, lanes + 1);
      if (lane >= 1 && lane <= lanes && options_.injectors[lane - 1]->get() != nullptr) {
        batch_.take(i, per_lane_[lane - 1]);
        continue;
      }
    }
    if (delivered < max) {
      sink.frame(bytes);
      ++delivered;
    } else {
      batch_.take(i, backlog_);
    }
  }

  for (std::size_t lane = 0; lane < lanes; ++lane) {
    auto& list = per_lane_[lane];
    if (list.empty()) continue;
    steered_total_ += list.size();
    if (netstack::Injector* injector = options_.injectors[lane]->get()) {
      injector->inject(std::move(list));
    }
    // Leaves the list empty for the next burst, whatever state the move left it in.
    list = {};
  }

  if (!primary.empty()) {
    // Taken before try_send gets the list, so the drop count does not depend on what is left in it
    // afterwards.
    const std::size_t count = primary.size();
    const TrySend sent = options_.primary.try_send(primary);
    if (sent == TrySend::Closed) {
      return io_fail(IoErrorKind::BrokenPipe, "Linux TUN engine thread: primary packet loop ingress channel closed");
    }
    if (sent == TrySend::Full) {
      dropped_total_ += count;
      if (std::has_single_bit(dropped_total_)) {
        log::emit(log::Level::Warn, kLaneLog,
                  "Linux TUN engine thread: primary loop ingress channel full; dropping non-TCP frames",
                  {log::field("dropped", dropped_total_)});
      }
    }
  }
  // Counts only frames given to the sink. Steered and primary packets are left out, so 0 does not
  // mean that the device had nothing to read.
  return delivered;
}

// ---- writer ----------------------------------------------------------------------

std::error_code to_error_code(const IoError& error) noexcept {
  // Errnos keep their number in the system category while the codes below are generic ones, so a
  // would-block can arrive in either form. Compare with std::errc values, which match both.
  if (error.is_os_error()) return std::error_code(error.raw_os_error(), std::system_category());
  switch (error.kind()) {
    case IoErrorKind::WouldBlock:
      return std::make_error_code(std::errc::operation_would_block);
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData:
      return std::make_error_code(std::errc::invalid_argument);
    case IoErrorKind::BrokenPipe:
      return std::make_error_code(std::errc::broken_pipe);
    default:
      return std::make_error_code(std::errc::io_error);
  }
}

namespace {

template <class T>
Result<T, std::error_code> as_code(IoResult<T> r) {
  if (!r) return unexpected(to_error_code(r.error()));
  return std::move(*r);
}

}  // namespace

Result<void, std::error_code> DarwinLaneWriter::write_frame(std::span<const std::uint8_t> frame) {
  auto taken = send_batch(fd_.get(), std::span<const netstack::FrameBytes>(&frame, 1), framing_);
  if (!taken) return unexpected(to_error_code(taken.error()));
  // A batch of one returns 0 only when the device would block; a dropped frame counts as 1 and is
  // reported as success.
  if (*taken == 0) return unexpected(std::make_error_code(std::errc::operation_would_block));
  return {};
}

Result<std::size_t, std::error_code> DarwinLaneWriter::write_batch(std::span<const std::span<const std::uint8_t>> frames) {
  const int fd = fd_.get();
  const TunFraming framing = framing_;
  // 150 frames go as chunks of 64, 64 and 22. If the second chunk takes only 10, the result is 74
  // and the third is not tried.
  return as_code(send_in_chunks<netstack::FrameBytes>(frames, kChunk, [fd, framing](std::span<const netstack::FrameBytes> part) {
    return send_batch(fd, part, framing);
  }));
}

Result<std::size_t, std::error_code> DarwinLaneWriter::write_gather_batch(std::span<const netstack::GatherFrame> frames) {
  const int fd = fd_.get();
  const TunFraming framing = framing_;
  // Shared with takes_super_segments, which turns false once a refusal sets the flag. It is never
  // cleared, and super-segments that still arrive are cut in send_gather_batch.
  std::atomic<bool>* refused = &refused_offload_;
  return as_code(send_in_chunks<netstack::GatherFrame>(frames, kChunk, [fd, framing, refused](std::span<const netstack::GatherFrame> part) {
    return send_gather_batch(fd, part, framing, refused);
  }));
}

// ---- direct egress ----------------------------------------------------------------

IoResult<std::size_t> DirectDeviceEgress::try_send(ConstByteSpan frame) {
  const std::size_t len = frame.size();
  if (!frame_allowed(len + kTunHeaderLen)) {
    count_guard_drop();
    // Reports the full length although nothing was written, so the caller does not offer the same
    // frame again.
    return len;
  }
  auto written = device_->try_send(frame);
  if (written) {
    if (*written == len) return len;
    return io_fail(IoErrorKind::WriteZero,
                   fmt::format("desktop TUN direct egress short write: wrote {} of {} bytes", *written, len));
  }
  const int code = written.error().raw_os_error();
  // ENOBUFS lands here too, so a single frame is dropped where send_batch would stop and leave it
  // with the caller.
  if (classify_tun_write_errno(code) == TunWriteError::PacketRefused) {
    count_refused_packet("direct egress", code);
    return len;
  }
  return Unexpected<IoError>{std::move(written).error()};
}

IoResult<std::size_t> DirectDeviceEgress::try_send_batch(std::span<const ConstByteSpan> frames) {
  return send_batch(device_->fd(), frames, device_->framing());
}

}  // namespace quarn::platform
