#pragma once
// Writing IP packets into the TUN device. Every packet on the descriptor
// carries the kernel's 4-byte packet-information header (flags, then the
// protocol 0x0800 or 0x86DD), which stands for the address-family word the
// packet path speaks of (2 for IPv4, 30 for IPv6); packets inside the
// program never carry it.
//
// All calls here are synchronous and never wait; they may be made from any
// thread on a non-blocking descriptor.
//
// Error policy of every writer: a would-block (EAGAIN, and ENOBUFS for the
// batched sends) stops with the count taken, so the caller keeps the rest;
// a packet the kernel refuses on its own account (EINVAL, EMSGSIZE, ENOMEM,
// and ENOBUFS for a single awaited write) is dropped and counted, logged
// when the count reaches a power of two, and the writer goes on; only an
// error that means the device is gone (EBADF, EBADFD, EIO, ENODEV, ENXIO,
// EPIPE) ends a writer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/io_error.h"
#include "netstack/lane.h"
#include "platform/tun/vnet_header.h"

namespace quarn::platform {

inline constexpr std::size_t kTunHeaderLen = 4;
inline constexpr std::uint16_t kTunProtoIpv4 = 0x0800;
inline constexpr std::uint16_t kTunProtoIpv6 = 0x86DD;
inline constexpr std::uint32_t kTunFamilyIpv4 = 2;
inline constexpr std::uint32_t kTunFamilyIpv6 = 30;

// The header for an outgoing packet: IPv6 when the packet is non-empty and
// its first nibble is 6, else IPv4.
const std::array<std::uint8_t, kTunHeaderLen>& tun_header_for(std::span<const std::uint8_t> packet) noexcept;
// The family word a header's protocol stands for: 2, 30, or the protocol
// number itself when it is neither.
std::uint32_t tun_family_of(std::uint16_t protocol) noexcept;

enum class TunWriteError : std::uint8_t { WouldBlock, PacketRefused, DeviceGone, Other };
// How the writers treat an errno of a single write.
TunWriteError classify_tun_write_errno(int code) noexcept;
bool is_device_gone_errno(int code) noexcept;

// One packet behind its header (one writev); the bytes of the packet
// written, or the operating-system error. EINTR is retried. Every writer
// here puts a zero virtio-net header between the header and the packet on
// a descriptor framed with one, or the `offload` header given (a frame
// whose checksum or segmentation the kernel is to finish).
IoResult<std::size_t> write_tun_packet(int fd, std::span<const std::uint8_t> packet,
                                       TunFraming framing = TunFraming::Plain, const VnetBytes* offload = nullptr);

// Counts a packet the kernel refused; logs "TUN device refused a packet;
// dropping it" with the total and the error when the total reaches a power
// of two.
void count_refused_packet(std::string_view writer, int code) noexcept;
std::uint64_t refused_packets() noexcept;

// Writes the packets in order, one writev each, and returns how many were
// taken: a packet the long-frame guard refuses as the first one counts as
// taken (dropped, counted, 1 returned); one refused later ends the batch
// before it. EAGAIN and ENOBUFS stop with the count so far; refused packets
// are dropped and counted as taken; a device-gone error ends the batch with
// the count so far, or is returned when nothing was taken.
IoResult<std::size_t> send_batch(int fd, std::span<const netstack::FrameBytes> packets,
                                 TunFraming framing = TunFraming::Plain);

// The same for frames given as a header and at most 4 payload runs; a frame
// that claims more runs fails the call with InvalidInput "gather frame with
// more runs than a message holds". A TCP super-segment (a frame with a cut
// size) goes out with the virtio-net header that has the kernel cut it and
// finish its checksum. Where the descriptor has no such header, where
// `refused_offload` is set, or where the kernel refuses the frame (which
// sets `refused_offload` and is logged once), it is cut here and written
// as the frames it stands for; one that is no TCP frame is dropped and
// counted as refused.
IoResult<std::size_t> send_gather_batch(int fd, std::span<const netstack::GatherFrame> frames,
                                        TunFraming framing = TunFraming::Plain,
                                        std::atomic<bool>* refused_offload = nullptr);

}  // namespace quarn::platform
