#pragma once
// The desktop TUN interface on Linux: /dev/net/tun with packet information
// (the 4-byte header of tun_io.h), named utunN like its macOS counterpart,
// with its MTU, its IPv4 /30 (and optionally IPv6 /126) address and the
// interface up, configured through rtnetlink.
//
// create_tun_device is a series of blocking system calls: run it on the
// blocking pool. The interface lives as long as the device handle (and any
// duplicate of its descriptor); closing the last one removes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/io_error.h"
#include "common/net.h"
#include "platform/tun/vnet_header.h"

namespace quarn::platform {

// What the host asks for.
struct TunDeviceConfig {
  // "utunN", or nothing for the next free unit (the kernel picks it).
  std::optional<std::string> name;
  IpAddr ipv4;
  std::uint8_t ipv4_prefix = 30;
  IpAddr ipv4_destination;
  std::uint32_t mtu = 1500;
  // The IPv6 address and its prefix, when the host runs with IPv6.
  std::optional<IpNet> ipv6;
  // A route for the IPv4 /30 through the interface; without it only the host
  // route to the destination exists.
  bool associate_route = true;
  bool enabled = true;
  // Receive offload: the descriptor carries the virtio-net header and the
  // kernel is asked for partial checksums and TCP and UDP segmentation
  // offload (UDP where it accepts it), so it hands up super-segments.
  bool receive_offload = false;
};

// The description for a host start: the configured `tun.device` trimmed
// (absent when empty), the process TUN addresses, the MTU, IPv6 when
// `ipv6`, the associate route unless `tun.auto-route` is false.
TunDeviceConfig tun_device_config(std::optional<std::string_view> device, std::uint32_t mtu, bool ipv6,
                                  bool associate_route);

// The kernel interface name for a configured name: checked (at most 16
// bytes, "utun" then an unsigned 32-bit decimal number, one leading plus
// allowed) and written as "utun" and the number. InvalidInput errors:
// "device name too long", "device name must start with utun", or the
// integer-parse text ("cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type").
IoResult<std::string> tun_interface_name(std::string_view configured);

class DesktopTunDevice {
 public:
  // Known to the route code as one of the process's own TUN devices while
  // it lives.
  DesktopTunDevice(UniqueFd fd, std::string name, int index, std::uint32_t mtu,
                   TunFraming framing = TunFraming::Plain);
  ~DesktopTunDevice();
  DesktopTunDevice(const DesktopTunDevice&) = delete;
  DesktopTunDevice& operator=(const DesktopTunDevice&) = delete;

  // The non-blocking descriptor (with packet information).
  int fd() const noexcept { return fd_.get(); }
  const std::string& name() const noexcept { return name_; }
  int index() const noexcept { return index_; }
  std::uint32_t mtu() const noexcept { return mtu_; }
  // How every descriptor of the device frames its packets (duplicates
  // included: the header belongs to the device).
  TunFraming framing() const noexcept { return framing_; }
  // A close-on-exec duplicate of the descriptor, for a reader or writer of
  // its own.
  IoResult<UniqueFd> duplicate() const;
  // One packet without waiting (behind `offload` as its virtio-net header,
  // when given); the bytes written or the error (would-block included).
  IoResult<std::size_t> try_send(std::span<const std::uint8_t> packet, const VnetBytes* offload = nullptr) const;

 private:
  UniqueFd fd_;
  std::string name_;
  int index_;
  std::uint32_t mtu_;
  TunFraming framing_;
};

// The offload switches (TUN_F_*) asked of a descriptor with receive
// offload, in the order tried: with UDP segmentation, then without it, then
// partial checksums alone. The first the kernel takes is kept; a fallback is
// logged once per process.
std::span<const unsigned> tun_offload_choices() noexcept;

// Creates and configures the interface; the first failure ends it, closes
// what was opened (so no half-made interface stays) and is returned.
IoResult<std::shared_ptr<DesktopTunDevice>> create_tun_device(const TunDeviceConfig& config);

// Removes the interface `index` when it is still the one named `name`,
// whoever holds its descriptors (they are left without a device): true when
// it was removed, false when no such interface is there. Blocking.
IoResult<bool> remove_tun_interface(int index, std::string_view name);

// Sets the device's IPv4 reverse-path filter (net.ipv4.conf.<name>.rp_filter:
// 0 off, 1 strict, 2 loose; the kernel applies the larger of this and the
// `all` value).
IoResult<void> set_reverse_path_filter(const std::string& name, int mode);

}  // namespace quarn::platform
