// Frames from a TUN descriptor with the virtio-net header: the header and
// the frame behind it, through the segment cutter and the checksum
// completion directly, and through the batch reader on a datagram pair.
// Every piece must fit the MTU and the cut must end. Through a batch that
// keeps frames as read for writing them back, each frame then goes through
// the kernel stacks' NAT (a SYN of its flow first, so that it finds a
// session) with its partial checksum set as the kernel sets it: a frame
// written back keeps its length, its offload header still fits it, and its
// checksum finished as the kernel finishes it is right for the rewritten
// addresses.
//
// Input: one byte (bit 0: through the batch; bits 1-2: the MTU; bit 3: a
// batch that keeps TCP super-segments whole; bit 4, with bit 0: a batch
// that keeps frames as read, and the NAT), then the 10-byte header in host
// order, then the frame.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "app/system_stack/nat.h"
#include "common/fd.h"
#include "netstack/wire.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/vnet_header.h"

namespace {

namespace wire = quarn::wire;

using quarn::platform::kVnetHeaderLen;

constexpr std::uint16_t kMtus[] = {576, 1280, 1500, 9000};

void direct(const quarn::platform::VnetHeader& h, std::span<const std::uint8_t> frame, std::size_t mtu) {
  std::vector<std::uint8_t> copy(frame.begin(), frame.end());
  (void)quarn::platform::complete_partial_checksum(copy, h);
  const std::size_t head_len = std::min(frame.size(), mtu);
  std::vector<std::uint8_t> head(frame.begin(), frame.begin() + head_len);
  head.resize(mtu);
  quarn::platform::SegmentCutter cutter;
  if (!cutter.start(h, std::span<const std::uint8_t>(head.data(), head_len), frame.subspan(head_len), mtu).empty()) {
    return;
  }
  std::vector<std::uint8_t> out(mtu), carry(mtu);
  std::size_t pieces = 0;
  if (cutter.next(head) > mtu) __builtin_trap();
  ++pieces;
  cutter.detach_head(carry);
  while (!cutter.done()) {
    if (cutter.next(out) > mtu) __builtin_trap();
    if (++pieces > quarn::platform::kMaxSegments) __builtin_trap();
  }
  if (pieces != cutter.segments()) __builtin_trap();
}

// One frame as the reader of the kernel stacks hands it to the NAT.
void through_nat(std::span<std::uint8_t> frame, const quarn::platform::VnetHeader& h, std::size_t mtu) {
  using namespace quarn::system_stack;
  using quarn::IpAddr;
  static const FamilyRedirect redirect4{std::uint16_t{42000}, 41000, *IpAddr::parse("198.18.0.1"),
                                        *IpAddr::parse("198.18.0.2")};
  static const FamilyRedirect redirect6{std::uint16_t{42000}, 41000, *IpAddr::parse("fdfe:dcba:9876::1"),
                                        *IpAddr::parse("fdfe:dcba:9876::2")};
  static SystemNat table(redirect4, redirect6);
  static NatTime now = NatTime{} + std::chrono::hours(1);
  now += std::chrono::seconds(1);
  const bool partial = (h.flags & quarn::platform::kVnetNeedsCsum) != 0;
  const wire::IpHeaderView v = wire::view_ip_header(wire::Bytes(frame.data(), frame.size()));
  const bool transport = v.ok() && v.transport_read && (v.protocol == wire::kProtoTcp || v.protocol == wire::kProtoUdp) &&
                         v.total_len == frame.size() && v.transport_offset + 8 <= frame.size();
  const bool tcp = transport && v.protocol == wire::kProtoTcp;
  // The partial checksum as the kernel leaves it, where the header puts it.
  const std::size_t field = tcp ? 16 : 6;
  const bool known = partial && transport && h.csum_start == v.transport_offset && h.csum_offset == field &&
                     (!tcp || v.transport_offset + wire::kTcpHeaderLen <= frame.size());
  if (known) {
    wire::put16(frame.data() + h.csum_start + field,
                wire::fold(wire::pseudo_header_sum(v.source(), v.destination(), v.protocol,
                                                   static_cast<std::uint32_t>(frame.size() - v.transport_offset))));
  }
  if (tcp && v.transport_offset + wire::kTcpHeaderLen <= frame.size()) {
    std::vector<std::uint8_t> syn(frame.begin(), frame.end());
    syn[v.transport_offset + 13] = wire::kTcpSyn;
    (void)process_packet(table, syn, now);
  }
  PacketState state;
  state.partial_checksum = partial;
  const std::size_t len = frame.size();
  const PacketVerdict verdict = process_packet(table, frame, now, &state);
  if (frame.size() != len) __builtin_trap();
  if (verdict != PacketVerdict::Hairpin || !known) return;
  // Written back behind `h`: the kernel's checks of the header still hold.
  if (!quarn::platform::partial_checksum_fault(frame.size(), h).empty()) __builtin_trap();
  if ((h.gso_type & static_cast<std::uint8_t>(~quarn::platform::kGsoEcn)) != quarn::platform::kGsoNone) {
    quarn::platform::SegmentCutter cutter;
    if (!cutter.start(h, frame, {}, mtu).empty()) __builtin_trap();
    if (h.hdr_len != cutter.header_len()) __builtin_trap();
  }
  std::vector<std::uint8_t> finished(frame.begin(), frame.end());
  if (!quarn::platform::complete_partial_checksum(finished, h).empty()) __builtin_trap();
  const wire::IpHeaderView after = wire::view_ip_header(wire::Bytes(finished.data(), finished.size()));
  if (!after.ok()) __builtin_trap();
  const wire::Bytes message(finished.data() + after.transport_offset, finished.size() - after.transport_offset);
  if (!wire::transport_checksum_ok(message, after.source(), after.destination(), after.protocol)) __builtin_trap();
}

void through_batch(std::span<const std::uint8_t> vnet, std::span<const std::uint8_t> frame, std::uint16_t mtu,
                   quarn::platform::SuperSegments super_segments) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
  quarn::UniqueFd device(fds[0]), peer(fds[1]);
  int size = 1 << 18;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<std::uint8_t> d = {0, 0, 0x08, 0x00};
  if (!frame.empty() && (frame[0] >> 4) == 6) d[2] = 0x86, d[3] = 0xdd;
  d.insert(d.end(), vnet.begin(), vnet.end());
  d.insert(d.end(), frame.begin(), frame.end());
  if (::send(peer.get(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
  auto batch = quarn::platform::DarwinTunBatch::create(mtu, quarn::platform::TunFraming::VnetHeader, super_segments);
  const bool keep = super_segments != quarn::platform::SuperSegments::Cut;
  const bool nat = super_segments == quarn::platform::SuperSegments::KeepAsRead;
  for (std::size_t round = 0; round <= quarn::platform::kMaxSegments; ++round) {
    auto n = batch->receive_into_buffers(device.get());
    if (!n || *n == 0) return;
    for (std::size_t i = 0; i < *n; ++i) {
      const std::size_t len = batch->packet(i).size();
      if (len > (keep ? quarn::platform::kMaxOffloadFrame : mtu)) __builtin_trap();
      if (nat) through_nat(batch->packet(i), batch->offload(i), mtu);
    }
  }
  __builtin_trap();  // the cut never ended
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + kVnetHeaderLen) return 0;
  const std::uint16_t mtu = kMtus[(data[0] >> 1) & 3];
  quarn::platform::VnetBytes raw{};
  std::memcpy(raw.data(), data + 1, kVnetHeaderLen);
  const std::span<const std::uint8_t> frame(data + 1 + kVnetHeaderLen, size - 1 - kVnetHeaderLen);
  if (data[0] & 1) {
    using quarn::platform::SuperSegments;
    const SuperSegments mode = (data[0] & 0x10) ? SuperSegments::KeepAsRead
                               : (data[0] & 8)  ? SuperSegments::KeepTcp
                                                : SuperSegments::Cut;
    through_batch(std::span<const std::uint8_t>(data + 1, kVnetHeaderLen), frame, mtu, mode);
  } else {
    direct(quarn::platform::read_vnet_header(raw), frame, mtu);
  }
  return 0;
}
