#include "platform/tun/tun_device.h"

#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "platform/netlink.h"
#include "platform/route_table.h"
#include "platform/tun/tun_io.h"
#include "platform/tun_addresses.h"

namespace quarn::platform {

namespace {

constexpr std::string_view kPrefix = "utun";
constexpr std::size_t kMaxConfiguredName = 16;

IoError os_error() { return IoError::last_os_error(); }

// UDP segmentation offload came with Linux 6.2; older headers lack it.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

constexpr unsigned kTso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
constexpr unsigned kOffloadChoices[] = {kTso | TUN_F_USO4 | TUN_F_USO6, kTso, TUN_F_CSUM};

std::atomic<bool> g_offload_fallback_logged{false};

// Turns the virtio-net header on for the descriptor (before TUNSETIFF:
// IFF_VNET_HDR is set there) and asks for the offloads once it is a device.
IoResult<void> configure_offload(int fd) {
  int size = static_cast<int>(kVnetHeaderLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) return Unexpected<IoError>{os_error()};
  const auto choices = tun_offload_choices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(choices[i])) == 0) {
      if (i > 0 && !g_offload_fallback_logged.exchange(true)) {
        log::emit(log::Level::Info, "quarn::desktop_tun", "Linux TUN offload reduced to what the kernel accepts",
                  {log::field("requested", fmt::format("{:#x}", choices[0])),
                   log::field("accepted", fmt::format("{:#x}", choices[i]))});
      }
      return {};
    }
    if (errno != EINVAL) return Unexpected<IoError>{os_error()};
  }
  if (!g_offload_fallback_logged.exchange(true)) {
    log::emit(log::Level::Warn, "quarn::desktop_tun",
              "Linux TUN refused every offload; frames keep the virtio-net header without offload",
              {log::field("requested", fmt::format("{:#x}", choices[0]))});
  }
  return {};
}

IoResult<void> write_sysctl(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected<IoError>{os_error()};
  UniqueFd owned(fd);
  for (;;) {
    if (::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size())) return {};
    if (errno != EINTR) return Unexpected<IoError>{os_error()};
  }
}

// Sets the interface's disable_ipv6 switch: on, the interface has no IPv6
// at all (not even a link-local address); off, it takes IPv6 addresses.
IoResult<void> set_ipv6_disabled(const std::string& name, bool disabled) {
  return write_sysctl("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", disabled ? "1\n" : "0\n");
}

}  // namespace

IoResult<void> set_reverse_path_filter(const std::string& name, int mode) {
  return write_sysctl("/proc/sys/net/ipv4/conf/" + name + "/rp_filter", std::to_string(mode) + "\n");
}

TunDeviceConfig tun_device_config(std::optional<std::string_view> device, std::uint32_t mtu, bool ipv6,
                                  bool associate_route) {
  TunDeviceConfig c;
  if (device) {
    std::string_view t = trim(*device);
    if (!t.empty()) c.name = std::string(t);
  }
  const TunAddresses a = tun_addresses();
  c.ipv4 = a.ipv4.addr();
  c.ipv4_prefix = 30;
  c.ipv4_destination = a.ipv4_peer;
  c.mtu = mtu;
  if (ipv6) c.ipv6 = IpNet::make(a.ipv6.addr(), 126);
  c.associate_route = associate_route;
  c.enabled = true;
  return c;
}

IoResult<std::string> tun_interface_name(std::string_view configured) {
  if (configured.size() > kMaxConfiguredName) return io_fail(IoErrorKind::InvalidInput, "device name too long");
  if (configured.substr(0, kPrefix.size()) != kPrefix) {
    return io_fail(IoErrorKind::InvalidInput, "device name must start with utun");
  }
  auto number = parse_int<std::uint32_t>(configured.substr(kPrefix.size()));
  if (!number) return io_fail(IoErrorKind::InvalidInput, std::string(int_error_text(number.error())));
  return fmt::format("{}{}", kPrefix, *number);
}

std::span<const unsigned> tun_offload_choices() noexcept { return kOffloadChoices; }

DesktopTunDevice::DesktopTunDevice(UniqueFd fd, std::string name, int index, std::uint32_t mtu, TunFraming framing)
    : fd_(std::move(fd)), name_(std::move(name)), index_(index), mtu_(mtu), framing_(framing) {
  register_own_tun_device(index_);
}

DesktopTunDevice::~DesktopTunDevice() { unregister_own_tun_device(index_); }

IoResult<UniqueFd> DesktopTunDevice::duplicate() const {
  const int d = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Unexpected<IoError>{os_error()};
  return UniqueFd(d);
}

IoResult<std::size_t> DesktopTunDevice::try_send(std::span<const std::uint8_t> packet, const VnetBytes* offload) const {
  return write_tun_packet(fd_.get(), packet, framing_, offload);
}

IoResult<std::shared_ptr<DesktopTunDevice>> create_tun_device(const TunDeviceConfig& config) {
  // 1. The name, checked before anything reaches the kernel; without one
  //    the kernel picks the next free unit.
  std::string request_name = "utun%d";
  if (config.name) {
    auto name = tun_interface_name(*config.name);
    if (!name) return Unexpected<IoError>{std::move(name).error()};
    request_name = std::move(*name);
  }
  if (config.ipv4_prefix > 32) return io_fail(IoErrorKind::InvalidInput, "invalid IP prefix length");
  if (config.ipv6 && config.ipv6->prefix_len() > 128) {
    return io_fail(IoErrorKind::InvalidInput, "invalid IP prefix length");
  }

  // 2. The device. IFF_TUN_EXCL: without it the kernel would attach to an
  //    existing persistent device of that name instead of refusing.
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return Unexpected<IoError>{os_error()};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_TUN_EXCL | (config.receive_offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, request_name.data(), std::min(request_name.size(), std::size_t{IFNAMSIZ - 1}));
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return Unexpected<IoError>{os_error()};
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  std::string name(ifr.ifr_name);
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return Unexpected<IoError>{os_error()};
  if (config.receive_offload) {
    if (auto r = configure_offload(fd.get()); !r) return Unexpected<IoError>{std::move(r).error()};
  }

  auto socket = netlink::Socket::open();
  if (!socket) return Unexpected<IoError>{std::move(socket).error()};

  // 3. MTU.
  netlink::LinkChange mtu;
  mtu.mtu = config.mtu;
  if (auto r = netlink::change_link(*socket, index, mtu); !r) return Unexpected<IoError>{std::move(r).error()};

  // 4. IPv4: the /30 with the destination as peer, which gives the /30's
  //    route through the device; without the associate route a /32 with the
  //    peer, which gives only the host route to the peer.
  netlink::AddressSpec v4;
  v4.index = index;
  v4.local = config.ipv4;
  v4.peer = config.ipv4_destination;
  v4.prefix = config.associate_route ? config.ipv4_prefix : 32;
  if (auto r = netlink::add_address(*socket, v4); !r) return Unexpected<IoError>{std::move(r).error()};

  // 5. IPv6, usable at once (no duplicate-address detection), and no
  //    address but the configured one: the kernel makes no link-local
  //    address, so it sends no router solicitations into the device. Without
  //    IPv6 the interface has none at all.
  if (!config.ipv6) {
    if (auto r = set_ipv6_disabled(name, true); !r) return Unexpected<IoError>{std::move(r).error()};
  } else {
    if (auto r = netlink::set_ipv6_address_generation(*socket, index, false); !r) {
      return Unexpected<IoError>{std::move(r).error()};
    }
    if (auto r = set_ipv6_disabled(name, false); !r) return Unexpected<IoError>{std::move(r).error()};
    netlink::AddressSpec v6;
    v6.index = index;
    v6.local = config.ipv6->addr();
    v6.prefix = config.ipv6->prefix_len();
    v6.flags = IFA_F_NODAD;
    if (auto r = netlink::add_address(*socket, v6); !r) return Unexpected<IoError>{std::move(r).error()};
  }

  // 6. Up.
  if (config.enabled) {
    netlink::LinkChange up;
    up.up = true;
    if (auto r = netlink::change_link(*socket, index, up); !r) return Unexpected<IoError>{std::move(r).error()};
  }

  // 7. Non-blocking.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return Unexpected<IoError>{os_error()};

  return std::make_shared<DesktopTunDevice>(std::move(fd), std::move(name), index, config.mtu,
                                            config.receive_offload ? TunFraming::VnetHeader : TunFraming::Plain);
}

IoResult<bool> remove_tun_interface(int index, std::string_view name) {
  char current[IF_NAMESIZE] = {};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), current) == nullptr) return false;
  if (std::string_view(current) != name) return false;
  auto socket = netlink::Socket::open();
  if (!socket) return Unexpected<IoError>{std::move(socket).error()};
  netlink::Request request(RTM_DELLINK, 0);
  request.header<ifinfomsg>().ifi_index = index;
  if (auto r = socket->execute(request); !r) {
    if (r.error().raw_os_error() == ENODEV) return false;
    return Unexpected<IoError>{std::move(r).error()};
  }
  return true;
}

}  // namespace quarn::platform
