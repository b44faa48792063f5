/*
 * Puts IP packets on a TUN descriptor, each with one writev that gathers the framing headers and
 * the packet bytes, so nothing is joined in memory unless a super-segment has to be cut here. Both
 * batch calls first shorten the batch with the long-frame guard, then let write_each drive the
 * writes through callbacks that fill the vectors and may handle a refusal. Errnos are sorted by
 * classify_tun_write_errno, and packet_step turns a result into go on, stop or fail. A returned
 * count covers dropped packets as well as written ones, so a caller resumes right behind it. The
 * refusal counter and the log-once flag are shared by the whole process.
 */
#include "platform/tun/tun_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/log.h"
#include "netstack/wire.h"
#include "platform/tun/jumbo_guard.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kWriteLog = "quarn::desktop_tun";
// Sizes the vector array in write_each and bounds the payload runs of a gather frame; the two must
// stay in step, because the fill loop in send_gather_batch does not check the array's end.
constexpr std::size_t kMaxGatherRuns = 4;

// Two zero flag bytes, then the protocol with its high byte first: 08 00 here and 86 DD for IPv6.
// Static storage matters, since the vectors only point at these bytes.
constexpr std::array<std::uint8_t, kTunHeaderLen> kHeaderV4{0, 0, kTunProtoIpv4 >> 8, kTunProtoIpv4 & 0xff};
constexpr std::array<std::uint8_t, kTunHeaderLen> kHeaderV6{0, 0, kTunProtoIpv6 >> 8, kTunProtoIpv6 & 0xff};

std::atomic<std::uint64_t> g_refused{0};
std::atomic<bool> g_offload_refusal_logged{false};

// The cast is needed because iovec has no const form; writev only reads through the pointer.
iovec io(const void* p, std::size_t n) noexcept { return iovec{const_cast<void*>(p), n}; }

// The framing in front of a packet: the packet-information header, then
// the zero virtio-net header where the descriptor has one; the vectors used.
// The framing's vectors: the tun header, then on a virtio-net device the
// given offload header (none: the zero one).
int put_framing(iovec* v, const std::array<std::uint8_t, kTunHeaderLen>& header, TunFraming framing,
                const VnetBytes* offload = nullptr) noexcept {
  // The order is fixed by the kernel: packet information first, then the virtio-net header, then
  // the packet. The return value is the index of the next free vector, 1 or 2.
  v[0] = io(header.data(), header.size());
  if (framing != TunFraming::VnetHeader) return 1;
  v[1] = offload ? io(offload->data(), offload->size()) : io(kZeroVnetHeader.data(), kZeroVnetHeader.size());
  return 2;
}

// Must agree with what put_framing emits, because write_tun_packet subtracts it from the byte
// count of the writev.
std::size_t framing_len(TunFraming framing) noexcept {
  return kTunHeaderLen + (framing == TunFraming::VnetHeader ? kVnetHeaderLen : 0);
}

// One writev of `count` vectors, EINTR retried; the bytes or -errno.
ssize_t writev_retry(int fd, const iovec* v, int count) noexcept {
  for (;;) {
    const ssize_t n = ::writev(fd, v, count);
    if (n >= 0) return n;
    // The errno comes back negated, so one value carries both outcomes and later calls cannot
    // overwrite the code.
    if (errno != EINTR) return -errno;
  }
}

// Shared by both batch forms: the outcome of one packet's write.
enum class Step { Taken, Stop, Fail };

// Taken means the batch may move on, whether the packet was written or dropped. With r = -EMSGSIZE
// the packet is counted as refused and the result is Taken; with r = -EAGAIN it is Stop and the
// packet stays with the caller. Only Fail sets `error`.
Step packet_step(ssize_t r, int& error) noexcept {
  if (r >= 0) return Step::Taken;
  const int code = static_cast<int>(-r);
  // ENOBUFS has to be tested before the classification below, which would call it PacketRefused
  // and drop the packet instead of keeping it for a later try.
  if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) return Step::Stop;
  if (classify_tun_write_errno(code) == TunWriteError::PacketRefused) {
    count_refused_packet("batch", code);
    return Step::Taken;
  }
  error = code;
  return Step::Fail;
}

// Writes packets 0..count-1 one writev each, `vectors(i, v)` filling packet
// i's vectors and giving their number (0: the packet is dropped, counted as
// taken); the count taken (see send_batch). A packet the kernel refuses is
// first offered to `refused(i, errno)`, which answers whether it dealt with
// it.
template <class Vectors, class Refused>
IoResult<std::size_t> write_each(int fd, std::size_t count, Vectors vectors, Refused refused) {
  std::size_t taken = 0;
  // Room for the worst case: packet information, virtio-net header, frame header and four payload
  // runs, 7 vectors in all.
  iovec v[3 + kMaxGatherRuns];
  for (std::size_t i = 0; i < count; ++i) {
    const int n = vectors(i, v);
    // Zero vectors means the callback has already dealt with the packet, by dropping it or by
    // writing it in another form, so it only has to be counted.
    if (n == 0) {
      ++taken;
      continue;
    }
    const ssize_t r = writev_retry(fd, v, n);
    // The callback is asked before packet_step, since that would count the packet as refused even
    // when the callback can still get it out another way.
    if (r < 0 && classify_tun_write_errno(static_cast<int>(-r)) == TunWriteError::PacketRefused &&
        refused(i, static_cast<int>(-r))) {
      ++taken;
      continue;
    }
    int error = 0;
    switch (packet_step(r, error)) {
      case Step::Taken:
        ++taken;
        break;
      case Step::Stop:
        return taken;
      case Step::Fail:
        // An error is not reported together with a count. If packets 0 and 1 went out and packet 2
        // fails, the result is 2, and the error shows only if a call that starts with packet 2
        // fails again.
        if (taken > 0) return taken;
        return io_fail_errno(error);
    }
  }
  return taken;
}

// The guard prefix of a batch: how many to send, or 0 with `first_refused`
// when the first frame is refused.
template <class LenOf>
std::size_t guard_prefix(std::size_t count, LenOf len_of, bool& first_refused) {
  first_refused = false;
  for (std::size_t i = 0; i < count; ++i) {
    // The guard judges the length with the packet-information header included. If the third of
    // five frames is too long the result is 2; when that frame later leads a batch,
    // `first_refused` is set and the caller drops it alone, so it cannot block the queue.
    if (!frame_allowed(len_of(i) + kTunHeaderLen)) {
      if (i == 0) first_refused = true;
      return i;
    }
  }
  return count;
}

// Scratch room of the thread that cuts a super-segment itself: the frame
// made whole, and the piece being written.
struct CutRoom {
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(kMaxOffloadFrame);
  std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(kMaxOffloadFrame);
};

// A super-segment the device cannot cut, written as the frames it stands
// for, each with its checksum finished; a piece the device does not take
// ends the frame there (TCP sends the rest again).
void write_cut(int fd, const netstack::GatherFrame& f, std::size_t len, const VnetHeader& h, TunFraming framing) {
  // Must come before the copies, because the frame buffer holds exactly kMaxOffloadFrame bytes.
  if (len > kMaxOffloadFrame) {
    count_refused_packet("super-segment", EMSGSIZE);
    return;
  }
  // Allocated on a thread's first cut and reused afterwards. The contents are overwritten by each
  // call, so nothing may keep a span into it.
  thread_local CutRoom room;
  std::uint8_t* at = room.frame.data();
  std::memcpy(at, f.header.data(), f.header.size());
  at += f.header.size();
  for (std::size_t r = 0; r < f.piece_count; ++r) {
    std::memcpy(at, f.pieces[r].data(), f.pieces[r].size());
    at += f.pieces[r].size();
  }
  const std::span<std::uint8_t> frame(room.frame.data(), len);
  const auto write = [&](std::span<const std::uint8_t> piece) {
    auto r = write_tun_packet(fd, piece, framing);
    if (!r && classify_tun_write_errno(r.error().raw_os_error()) == TunWriteError::PacketRefused) {
      count_refused_packet("super-segment", r.error().raw_os_error());
    }
    return r.has_value();
  };
  // Nothing to cut here: the frame only lacks its finished checksum and leaves as a single packet.
  if (h.gso_type == kGsoNone) {
    if (complete_partial_checksum(frame, h).empty()) write(frame);
    return;
  }
  SegmentCutter cutter;
  if (!cutter.start(h, frame, {}, kMaxOffloadFrame).empty()) {
    count_refused_packet("super-segment", EINVAL);
    return;
  }
  while (!cutter.done()) {
    const std::size_t n = cutter.next(room.piece);
    // Stops at the first piece not taken. Callers still count the whole super-segment as taken, so
    // the pieces already written are not sent twice.
    if (!write(std::span<const std::uint8_t>(room.piece.data(), n))) return;
  }
}

}  // namespace

const std::array<std::uint8_t, kTunHeaderLen>& tun_header_for(std::span<const std::uint8_t> packet) noexcept {
  // Only the first byte decides: 0x60 has the high nibble 6 and selects IPv6, 0x45 selects IPv4.
  return wire::ip_version(packet) == 6 ? kHeaderV6 : kHeaderV4;
}

std::uint32_t tun_family_of(std::uint16_t protocol) noexcept {
  if (protocol == kTunProtoIpv4) return kTunFamilyIpv4;
  if (protocol == kTunProtoIpv6) return kTunFamilyIpv6;
  return protocol;
}

bool is_device_gone_errno(int code) noexcept {
  switch (code) {
    case EBADF:
    case EBADFD:
    case EIO:
    case ENODEV:
    case ENXIO:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

TunWriteError classify_tun_write_errno(int code) noexcept {
  // Kept out of the switch because both names have the same value on Linux, and a switch may not
  // list a value twice.
  if (code == EAGAIN || code == EWOULDBLOCK) return TunWriteError::WouldBlock;
  if (is_device_gone_errno(code)) return TunWriteError::DeviceGone;
  switch (code) {
    case EINVAL:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
      return TunWriteError::PacketRefused;
    default:
      return TunWriteError::Other;
  }
}

IoResult<std::size_t> write_tun_packet(int fd, std::span<const std::uint8_t> packet, TunFraming framing,
                                       const VnetBytes* offload) {
  // Three vectors suffice: at most two for framing and one for the packet.
  iovec v[3];
  int count = put_framing(v, tun_header_for(packet), framing, offload);
  v[count++] = io(packet.data(), packet.size());
  const ssize_t n = writev_retry(fd, v, count);
  if (n < 0) return io_fail_errno(static_cast<int>(-n));
  const auto written = static_cast<std::size_t>(n);
  const std::size_t front = framing_len(framing);
  // Reports packet bytes only, so callers can compare the result with the packet's length: 1504
  // bytes written with plain framing give 1500. A write shorter than the framing gives 0 rather
  // than wrapping around.
  return written >= front ? written - front : 0;
}

void count_refused_packet(std::string_view writer, int code) noexcept {
  // fetch_add returns the old value, so adding 1 gives each caller its own total, and two threads
  // cannot both log the same power of two. Relaxed order is enough, as no other data depends on
  // the counter.
  const std::uint64_t total = g_refused.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(total)) {
    log::emit(log::Level::Warn, kWriteLog, "TUN device refused a packet; dropping it",
              {log::field("writer", writer), log::field("refused", total),
               log::field("error", IoError::from_errno(code).to_string())});
  }
}

std::uint64_t refused_packets() noexcept { return g_refused.load(std::memory_order_relaxed); }

IoResult<std::size_t> send_batch(int fd, std::span<const netstack::FrameBytes> packets, TunFraming framing) {
  if (packets.empty()) return std::size_t{0};
  bool first_refused = false;
  const std::size_t limit =
      guard_prefix(packets.size(), [&](std::size_t i) { return packets[i].size(); }, first_refused);
  if (first_refused) {
    count_guard_drop();
    return std::size_t{1};
  }
  return write_each(
      fd, limit,
      [&](std::size_t i, iovec* v) {
        int count = put_framing(v, tun_header_for(packets[i]), framing);
        v[count++] = io(packets[i].data(), packets[i].size());
        return count;
      },
      [](std::size_t, int) { return false; });
}

IoResult<std::size_t> send_gather_batch(int fd, std::span<const netstack::GatherFrame> frames,
                                        TunFraming framing, std::atomic<bool>* refused_offload) {
  if (frames.empty()) return std::size_t{0};
  auto frame_len = [&](std::size_t i) {
    std::size_t n = frames[i].header.size();
    // Bounded by the array as well, because the guard measures frames before their run counts have
    // been checked.
    for (std::size_t r = 0; r < std::min(frames[i].piece_count, frames[i].pieces.size()); ++r) {
      n += frames[i].pieces[r].size();
    }
    return n;
  };
  bool first_refused = false;
  const std::size_t limit = guard_prefix(frames.size(), frame_len, first_refused);
  if (first_refused) {
    count_guard_drop();
    return std::size_t{1};
  }
  // Checked for the whole prefix before the first write, so a malformed frame fails the call with
  // nothing sent.
  for (std::size_t i = 0; i < limit; ++i) {
    if (frames[i].piece_count > kMaxGatherRuns) {
      return io_fail(IoErrorKind::InvalidInput, "gather frame with more runs than a message holds");
    }
  }
  // The header of the super-segment being written.
  VnetBytes offload{};
  // Both variables live outside the callbacks: the vectors point at `offload` until the writev is
  // done, and the refusal callback reads `offload_header` to learn whether the packet just tried
  // was a super-segment.
  std::optional<VnetHeader> offload_header;
  return write_each(
      fd, limit,
      [&](std::size_t i, iovec* v) {
        const auto& f = frames[i];
        const std::uint8_t* first = !f.header.empty()                             ? f.header.data()
                                    : f.piece_count > 0 && !f.pieces[0].empty() ? f.pieces[0].data()
                                                                                : nullptr;
        // One byte is enough to choose the header, and it comes from the first run when the frame
        // header is empty.
        const auto& header =
            tun_header_for(first ? std::span<const std::uint8_t>(first, 1) : std::span<const std::uint8_t>());
        // Without this reset, a plain frame behind a super-segment would go out with the earlier
        // frame's offload header.
        offload_header.reset();
        if (f.gso_size != 0) {
          offload_header = tcp_offload_header(f.header, frame_len(i), f.gso_size);
          if (!offload_header) {
            count_refused_packet("super-segment", EINVAL);
            return 0;
          }
          // The header is computed even on this path, because write_cut takes its cutting and
          // checksum instructions from it.
          if (framing != TunFraming::VnetHeader || (refused_offload && refused_offload->load(std::memory_order_relaxed))) {
            write_cut(fd, f, frame_len(i), *offload_header, framing);
            return 0;
          }
          offload = encode_vnet_header(*offload_header);
        }
        int count = put_framing(v, header, framing, offload_header ? &offload : nullptr);
        v[count++] = io(f.header.data(), f.header.size());
        for (std::size_t r = 0; r < f.piece_count; ++r) v[count++] = io(f.pieces[r].data(), f.pieces[r].size());
        return count;
      },
      [&](std::size_t i, int code) {
        // A plain frame has no other form to try, so packet_step judges its error.
        if (!offload_header) return false;
        // The kernel takes no offloaded writes: this one and every later
        // one leave cut.
        if (refused_offload) refused_offload->store(true, std::memory_order_relaxed);
        // exchange returns the previous value, so exactly one thread in the process logs, while
        // `refused_offload` belongs to the caller.
        if (!g_offload_refusal_logged.exchange(true, std::memory_order_relaxed)) {
          log::emit(log::Level::Warn, kWriteLog,
                    "TUN device refused a TCP super-segment; the engine's frames are cut before they are written",
                    {log::field("error", IoError::from_errno(code).to_string())});
        }
        write_cut(fd, frames[i], frame_len(i), *offload_header, framing);
        return true;
      });
}

}  // namespace quarn::platform
