#pragma once
// The virtio-net header of a Linux TUN descriptor opened with IFF_VNET_HDR,
// and the cutting of the offloaded frames it describes.
//
// With the header on, every frame read or written carries it after the
// packet-information header: the kernel hands up TCP (and UDP) frames of up
// to 64 KiB with one IP and transport header ("super-segments", gso_type
// TCPV4, TCPV6 or UDP_L4, cut size gso_size) and frames whose transport
// checksum it left partial (NEEDS_CSUM: the field holds the pseudo-header
// sum; the checksum runs from csum_start to the end and is stored at
// csum_start + csum_offset).
//
// SegmentCutter turns one super-segment into the frames the kernel would
// have sent without the offload, each with complete lengths, IPv4 header
// checksum, sequence number, flags and transport checksum.
//
// Frames the program writes carry the header too: a zero one, or, for a
// TCP super-segment of the own engine, the one tcp_offload_header fills, so
// that the kernel cuts it and finishes its checksum. It writes them
// into buffers the caller gives, one at a time, so a reader can spread one
// super-segment over the slots of several batches. Nothing is allocated.
//
// The header's 16-bit fields are in the host's byte order (the kernel's
// legacy virtio layout, which the descriptor keeps unless told otherwise).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarn::platform {

// How the frames on a TUN descriptor are framed behind the 4-byte
// packet-information header.
enum class TunFraming : std::uint8_t { Plain, VnetHeader };

inline constexpr std::size_t kVnetHeaderLen = 10;
inline constexpr std::uint8_t kVnetNeedsCsum = 0x01;
inline constexpr std::uint8_t kVnetDataValid = 0x02;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// The longest frame a descriptor with the header hands up (IPv6 payload
// length at its largest, and the IPv6 header).
inline constexpr std::size_t kMaxOffloadFrame = 65535 + 40;
// More pieces than a 64 KiB frame of the smallest TCP segments makes: a
// header asking for more is refused.
inline constexpr std::size_t kMaxSegments = 1024;

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

using VnetBytes = std::array<std::uint8_t, kVnetHeaderLen>;

VnetHeader read_vnet_header(const VnetBytes& bytes) noexcept;
VnetBytes encode_vnet_header(const VnetHeader& header) noexcept;
// The header of every frame the program writes.
inline constexpr VnetBytes kZeroVnetHeader{};

// The header of a TCP super-segment the program writes, whose transport
// checksum holds the partial (pseudo-header) sum: NEEDS_CSUM over the TCP
// header and payload, hdr_len the IP and TCP headers, and TCPV4 or TCPV6 at
// `gso_size` when the payload is longer than one cut (else no GSO type).
// `head` holds at least the frame's headers, `frame_len` is its whole
// length. Nothing when the frame is no unfragmented IPv4 or IPv6 TCP frame
// (transport right behind the fixed header) whose IP length is `frame_len`
// and whose headers `head` holds, or when `gso_size` is 0.
std::optional<VnetHeader> tcp_offload_header(std::span<const std::uint8_t> head, std::size_t frame_len,
                                             std::uint16_t gso_size) noexcept;

// Completes a partial checksum in place as the header asks (nothing when
// NEEDS_CSUM is not set); the fault when its offsets fall outside the frame,
// else an empty text. A sum of zero is stored as 0xffff, as the kernel does.
std::string_view complete_partial_checksum(std::span<std::uint8_t> frame, const VnetHeader& header) noexcept;
// The same check alone, for a frame of `len` bytes whose partial checksum
// is left for the kernel to finish.
std::string_view partial_checksum_fault(std::size_t len, const VnetHeader& header) noexcept;

class SegmentCutter {
 public:
  // Takes the frame made of `head` then `tail` (one frame read in two runs)
  // for cutting into frames of at most `mtu` bytes. The fault as a text
  // (empty when the frame is accepted): a GSO type other than TCPV4, TCPV6
  // and UDP_L4, an IP version or protocol that does not match it, an IPv4
  // fragment, IP lengths that disagree with the bytes read, a transport
  // header that does not fit, IPv6 extension headers, a cut size of 0, one
  // that with the headers exceeds `mtu`, or more than kMaxSegments pieces.
  // The runs must stay valid until done() or detach_head().
  std::string_view start(const VnetHeader& header, std::span<const std::uint8_t> head,
                         std::span<const std::uint8_t> tail, std::size_t mtu) noexcept;

  bool done() const noexcept { return next_ >= count_; }
  std::size_t segments() const noexcept { return count_; }
  std::size_t remaining() const noexcept { return count_ - next_; }
  // The headers' length (IP and transport) every piece starts with, and
  // whether the frame is TCP.
  std::size_t header_len() const noexcept { return header_len_; }
  std::size_t ip_header_len() const noexcept { return ip_len_; }
  bool tcp() const noexcept { return tcp_; }

  // Writes the next piece into `out` (at least `mtu` bytes; it may be the
  // head's own buffer for the first piece, which is then finished in place)
  // and returns its length. Not to be called when done().
  std::size_t next(std::span<std::uint8_t> out) noexcept;

  // Instead of cutting: finishes the accepted frame in place as one piece
  // (its head, which holds all of it), its transport checksum computed
  // afresh; the cutter is done afterwards.
  void finish_whole(std::span<std::uint8_t> frame) noexcept;

  // Copies what is still to be cut from the head into `carry` (at least as
  // long as the head) and cuts from there: the head's buffer may then be
  // reused. Nothing happens when the head is already `carry`.
  void detach_head(std::span<std::uint8_t> carry) noexcept;

 private:
  // Copies `n` payload bytes starting at payload offset `from` to `out`.
  void copy_payload(std::uint8_t* out, std::size_t from, std::size_t n) const noexcept;
  // Stores the transport checksum of the piece `p` of `len` bytes.
  void store_checksum(std::uint8_t* p, std::size_t len) const noexcept;

  static constexpr std::size_t kMaxHeaders = 128;
  std::array<std::uint8_t, kMaxHeaders> headers_{};
  std::span<const std::uint8_t> head_;
  std::span<const std::uint8_t> tail_;
  // Where the head and tail runs start in the frame (the head past the
  // headers once detached).
  std::size_t head_offset_ = 0;
  std::size_t tail_offset_ = 0;
  std::size_t header_len_ = 0;
  std::size_t ip_len_ = 0;
  std::size_t payload_ = 0;
  std::size_t cut_ = 0;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::uint32_t address_sum_ = 0;
  std::uint32_t seq_ = 0;
  std::uint16_t ip_id_ = 0;
  bool ipv4_ = false;
  bool tcp_ = false;
};

}  // namespace quarn::platform
