// Frames from a TUN descriptor with the virtio-net header: the header and
// the frame behind it, through the segment cutter and the checksum
// completion directly, and through the batch reader on a datagram pair.
// Every piece must fit the MTU and the cut must end.
//
// Input: one byte (bit 0: through the batch; bits 1-2: the MTU; bit 3: a
// batch that keeps TCP super-segments whole), then the 10-byte header in
// host order, then the frame.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/fd.h"
#include "platform/tun/tun_batch.h"
#include "platform/tun/vnet_header.h"

namespace {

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
  const bool keep = super_segments == quarn::platform::SuperSegments::KeepTcp;
  for (std::size_t round = 0; round <= quarn::platform::kMaxSegments; ++round) {
    auto n = batch->receive_into_buffers(device.get());
    if (!n || *n == 0) return;
    for (std::size_t i = 0; i < *n; ++i) {
      const std::size_t len = batch->packet(i).size();
      if (len > (keep ? quarn::platform::kMaxOffloadFrame : mtu)) __builtin_trap();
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
    through_batch(std::span<const std::uint8_t>(data + 1, kVnetHeaderLen), frame, mtu,
                  (data[0] & 8) ? quarn::platform::SuperSegments::KeepTcp : quarn::platform::SuperSegments::Cut);
  } else {
    direct(quarn::platform::read_vnet_header(raw), frame, mtu);
  }
  return 0;
}
