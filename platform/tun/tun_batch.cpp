#include "platform/tun/tun_batch.h"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "netstack/lib.h"
#include "netstack/wire.h"
#include "platform/netlink.h"
#include "platform/tun/tun_io.h"

namespace quarn::platform {

namespace {

// Buffers cached by a batch's pool for its slots, beyond those in the slots:
// 256, fewer for long buffers (a few MiB at most), never fewer than two
// batches' worth.
constexpr std::size_t kPoolCache = 256;
constexpr std::size_t kPoolCacheBytes = 4u << 20;

std::size_t pool_cache_for(std::size_t buffer, std::size_t slots) {
  return std::min(kPoolCache, std::max(2 * slots, kPoolCacheBytes / buffer));
}

IoError invalid(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

}  // namespace

std::size_t DarwinTunBatch::batch_size_for(std::size_t mtu) noexcept {
  return std::min(kMaxBatch, kBatchBytes / mtu + 1);
}

DarwinTunBatch::DarwinTunBatch(std::size_t mtu, std::size_t size, TunFraming framing, SuperSegments super_segments)
    : mtu_(mtu),
      slot_bytes_(mtu),
      framing_(framing),
      keep_tcp_(framing == TunFraming::VnetHeader && super_segments != SuperSegments::Cut),
      as_read_(framing == TunFraming::VnetHeader && super_segments == SuperSegments::KeepAsRead),
      pending_packets_(size),
      slots_(size) {
  if (keep_tcp_) slot_bytes_ = std::max(mtu_, kMaxOffloadFrame);
  pool_ = netstack::PacketPool::create(pool_cache_for(slot_bytes_, size), slot_bytes_);
  for (auto& s : slots_) s.buffer = pool_->acquire(slot_bytes_);
  if (framing_ == TunFraming::VnetHeader) {
    tail_.resize(kMaxOffloadFrame > slot_bytes_ ? kMaxOffloadFrame - slot_bytes_ : 0);
    carry_.resize(slot_bytes_);
  }
}

IoResult<DarwinTunBatch> DarwinTunBatch::create(std::uint16_t mtu, TunFraming framing, SuperSegments super_segments) {
  if (mtu < kMinMtu) return io_fail(IoErrorKind::InvalidInput, fmt::format("Linux TUN MTU must be at least {}", kMinMtu));
  return DarwinTunBatch(mtu, batch_size_for(mtu), framing, super_segments);
}

IoResult<PendingPacketsConfig> DarwinTunBatch::configure_pending_packets(int fd) {
  if (pending_packets_ > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
    return io_fail(IoErrorKind::InvalidInput, "Linux TUN pending packet queue is too large");
  }
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return Unexpected<IoError>{IoError::last_os_error()};
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  const unsigned index = ::if_nametoindex(ifr.ifr_name);
  if (index == 0) return Unexpected<IoError>{IoError::last_os_error()};
  auto socket = netlink::Socket::open();
  if (!socket) return Unexpected<IoError>{std::move(socket).error()};
  auto link = netlink::get_link(*socket, static_cast<int>(index));
  if (!link) return Unexpected<IoError>{std::move(link).error()};
  std::size_t queue = link->tx_queue_len;
  if (queue < pending_packets_) {
    netlink::LinkChange change;
    change.tx_queue_len = static_cast<std::uint32_t>(pending_packets_);
    if (auto r = netlink::change_link(*socket, static_cast<int>(index), change); !r) {
      return Unexpected<IoError>{std::move(r).error()};
    }
    queue = pending_packets_;
  }
  // The engine opens its receive windows no wider than this queue holds.
  netstack::DEVICE_QUEUE_FRAMES.store(queue, std::memory_order_relaxed);
  return PendingPacketsConfig{kBatchBytes, pending_packets_, false};
}

IoResult<std::size_t> DarwinTunBatch::receive_into_buffers(int fd) {
  if (deferred_) {
    IoError e = std::move(*deferred_);
    deferred_.reset();
    return Unexpected<IoError>{std::move(e)};
  }
  std::size_t n = 0;
  // The first bad packet of this call; returned at once when it is the
  // first packet, else kept for the next call.
  auto fail = [&](IoError e) -> IoResult<std::size_t> {
    if (n == 0) return Unexpected<IoError>{std::move(e)};
    deferred_ = std::move(e);
    return n;
  };
  const bool vnet = framing_ == TunFraming::VnetHeader;
  const std::size_t framing_len = kTunHeaderLen + (vnet ? kVnetHeaderLen : 0);
  while (n < slots_.size()) {
    Slot& s = slots_[n];
    if (s.buffer.capacity() < slot_bytes_) s.buffer = pool_->acquire(slot_bytes_);
    s.length = 0;
    s.offload = {};
    if (cutting_) {  // the rest of a super-segment, before anything new
      s.length = cutter_.next(std::span<std::uint8_t>(s.buffer.data(), mtu_));
      cutting_ = !cutter_.done();
      ++n;
      continue;
    }
    s.header = {};
    iovec v[4] = {{s.header.data(), s.header.size()},
                  {vnet_.data(), vnet_.size()},
                  {s.buffer.data(), slot_bytes_},
                  {tail_.data(), tail_.size()}};
    iovec plain[2] = {v[0], v[2]};
    const ssize_t r = vnet ? ::readv(fd, v, tail_.empty() ? 3 : 4) : ::readv(fd, plain, 2);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (n == 0) return Unexpected<IoError>{IoError::last_os_error()};
        return n;
      }
      return fail(IoError::last_os_error());
    }
    if (r == 0) return n;  // end of stream
    const auto got = static_cast<std::size_t>(r);
    const std::uint16_t flags = static_cast<std::uint16_t>((s.header[0] << 8) | s.header[1]);
    if (got >= kTunHeaderLen && (flags & TUN_PKT_STRIP) != 0) return fail(invalid("readv truncated a Linux TUN packet"));
    if (got < kTunHeaderLen) {
      return fail(invalid("readv returned a packet shorter than the TUN packet information header"));
    }
    if (vnet && got < framing_len) return fail(invalid("readv returned a packet shorter than the virtio-net header"));
    if (got == framing_len) return fail(invalid("readv returned an empty Linux TUN packet"));
    const std::size_t frame_len = got - framing_len;
    if (!vnet && frame_len > mtu_) return fail(invalid("readv returned a Linux TUN packet larger than its buffer"));
    s.length = std::min(frame_len, slot_bytes_);
    const unsigned version = wire::ip_version(wire::Bytes(s.buffer.data(), s.length));
    if (version != 4 && version != 6) {
      s.length = 0;
      return fail(invalid(fmt::format("Linux TUN returned unsupported IP version {}", version)));
    }
    const std::uint16_t protocol = static_cast<std::uint16_t>((s.header[2] << 8) | s.header[3]);
    const std::uint32_t family = tun_family_of(protocol);
    const std::uint32_t want = version == 4 ? kTunFamilyIpv4 : kTunFamilyIpv6;
    if (family != want) {
      s.length = 0;
      return fail(invalid(fmt::format("Linux TUN address family {} does not match IP version {}", family, version)));
    }
    if (vnet) {
      if (const std::string_view fault = finish_offloaded(s, frame_len); !fault.empty()) {
        s.length = 0;
        return fail(invalid(fmt::format("Linux TUN virtio-net frame refused: {}", fault)));
      }
    }
    ++n;
  }
  // The slot holding the head of an unfinished super-segment is handed out
  // with this batch: the cut goes on from a copy.
  if (cutting_) cutter_.detach_head(carry_);
  return n;
}

std::string_view DarwinTunBatch::finish_offloaded(Slot& s, std::size_t got) {
  const VnetHeader h = read_vnet_header(vnet_);
  const std::span<std::uint8_t> head(s.buffer.data(), s.length);
  if ((h.gso_type & static_cast<std::uint8_t>(~kGsoEcn)) == kGsoNone) {
    if (got > mtu_) return "frame larger than the MTU without segmentation offload";
    if (!as_read_) return complete_partial_checksum(head, h);
    if (const std::string_view fault = partial_checksum_fault(head.size(), h); !fault.empty()) return fault;
    if ((h.flags & kVnetNeedsCsum) != 0) s.offload = VnetHeader{h.flags, kGsoNone, h.hdr_len, 0, h.csum_start, h.csum_offset};
    return {};
  }
  const std::span<const std::uint8_t> tail(tail_.data(), got - s.length);
  if (const std::string_view fault = cutter_.start(h, head, tail, mtu_); !fault.empty()) return fault;
  ++offloaded_frames_;
  // Whole, as over a link that takes it: the lengths are already the
  // frame's; only the checksum is left, for the kernel when the frame goes
  // back (its partial sum where the kernel puts it, the header lengths the
  // frame's own) or here; a UDP one is cut by take() when it goes to the
  // stack.
  if (as_read_ && (h.flags & kVnetNeedsCsum) != 0 && h.csum_start == cutter_.ip_header_len() &&
      h.csum_offset == (cutter_.tcp() ? 16 : 6)) {
    s.offload = h;
    s.offload.hdr_len = static_cast<std::uint16_t>(cutter_.header_len());
    return {};
  }
  if (keep_tcp_ && cutter_.tcp()) {
    cutter_.finish_whole(head);
    return {};
  }
  s.length = cutter_.next(std::span<std::uint8_t>(s.buffer.data(), mtu_));
  cutting_ = !cutter_.done();
  return {};
}

netstack::Packet DarwinTunBatch::take_one(std::size_t i) {
  Slot& s = slots_[i];
  const VnetHeader h = s.offload;
  s.offload = {};
  const std::span<std::uint8_t> frame(s.buffer.data(), s.length);
  if (h.gso_type == kGsoNone) {
    (void)complete_partial_checksum(frame, h);  // its offsets were checked on reading (nothing without offload)
  } else {
    SegmentCutter whole;
    if (whole.start(h, frame, {}, mtu_).empty()) whole.finish_whole(frame);
  }
  netstack::Packet out = std::move(s.buffer).freeze(s.length);
  s.buffer = pool_->acquire(slot_bytes_);
  s.length = 0;
  return out;
}

bool DarwinTunBatch::cut_datagrams(std::size_t i) noexcept {
  Slot& s = slots_[i];
  if ((s.offload.gso_type & static_cast<std::uint8_t>(~kGsoEcn)) != kGsoUdpL4) return false;
  const VnetHeader h = s.offload;
  s.offload = {};
  // Checked on reading: a refusal here leaves the frame as it is.
  return datagrams_.start(h, std::span<const std::uint8_t>(s.buffer.data(), s.length), {}, mtu_).empty();
}

netstack::Packet DarwinTunBatch::next_datagram(std::size_t i) {
  netstack::PacketBuffer piece = pool_->acquire(slot_bytes_);
  const std::size_t n = datagrams_.next(std::span<std::uint8_t>(piece.data(), mtu_));
  if (datagrams_.done()) slots_[i].length = 0;
  return std::move(piece).freeze(n);
}

void DarwinTunBatch::replace(std::size_t i, netstack::PacketBuffer buffer) noexcept {
  slots_[i].buffer = std::move(buffer);
  slots_[i].length = 0;
}

}  // namespace quarn::platform
