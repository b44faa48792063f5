#include "platform/interface_protector.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/unicode.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace quarn::platform {

InterfaceProtector::InterfaceProtector(std::string name, unsigned index) : name_(std::move(name)), index_(index) {}

IoResult<std::shared_ptr<InterfaceProtector>> InterfaceProtector::from_name(std::string_view name) {
  if (name.empty()) return io_fail(IoErrorKind::InvalidInput, "network interface name is empty");
  if (name.size() >= IF_NAMESIZE) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("network interface name \"{}\" is longer than {} bytes", name, IF_NAMESIZE - 1));
  }
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return io_fail(IoErrorKind::InvalidInput, "network interface name contains an invalid character");
  }
  std::string owned(name);
  unsigned index = ::if_nametoindex(owned.c_str());
  if (index == 0) {
    IoError os = IoError::last_os_error();
    return io_fail(IoErrorKind::NotFound, fmt::format("network interface \"{}\" not found: {}", owned, os.to_string()));
  }
  return std::make_shared<InterfaceProtector>(std::move(owned), index);
}

IoResult<void> InterfaceProtector::protect(int fd) const {
  const unsigned index = index_.load(std::memory_order_acquire);
  alignas(sockaddr_storage) unsigned char buf[128] = {};
  socklen_t len = sizeof buf;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(buf), &len) != 0) return Unexpected<IoError>{IoError::last_os_error()};
  const sa_family_t family = reinterpret_cast<const sockaddr*>(buf)->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    return io_fail(IoErrorKind::Other, fmt::format("unsupported socket family {}", family));
  }
  if (!by_name_.load(std::memory_order_relaxed)) {
    int value = static_cast<int>(index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return {};
    if (errno != ENOPROTOOPT) return Unexpected<IoError>{IoError::last_os_error()};
    by_name_.store(true, std::memory_order_relaxed);
  }
  const std::string name = this->name();
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  return {};
}

std::string InterfaceProtector::describe() const { return fmt::format("{} (ifindex {})", name(), index()); }

std::optional<std::string> InterfaceProtector::label() const { return describe(); }

std::string InterfaceProtector::name() const {
  std::shared_lock g(name_lock_);
  return name_;
}

bool InterfaceProtector::replace_name(std::string_view name) {
  std::unique_lock g(name_lock_);
  if (name_ == name) return false;
  name_ = std::string(name);
  return true;
}

// ---- interface addresses ------------------------------------------------------------

std::optional<std::uint8_t> netmask_prefix(std::span<const std::uint8_t> mask) noexcept {
  unsigned prefix = 0;
  bool ended = false;
  for (const std::uint8_t byte : mask) {
    if (ended) {
      if (byte != 0) return std::nullopt;
      continue;
    }
    const unsigned ones = static_cast<unsigned>(std::countl_one(byte));
    if (ones < 8) {
      if (static_cast<std::uint8_t>(byte << ones) != 0) return std::nullopt;
      ended = true;
    }
    prefix += ones;
  }
  return static_cast<std::uint8_t>(prefix);
}

IoResult<std::vector<InterfaceAddress>> enumerate_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Unexpected<IoError>{IoError::last_os_error()};
  struct Free {
    ifaddrs* p;
    ~Free() { ::freeifaddrs(p); }
  } free_list{list};
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if ((e->ifa_flags & IFF_UP) == 0 || (e->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (e->ifa_addr == nullptr || e->ifa_netmask == nullptr) continue;
    const int family = e->ifa_addr->sa_family;
    const int mask_family = e->ifa_netmask->sa_family;
    if ((family != AF_INET && family != AF_INET6) || (mask_family != AF_INET && mask_family != AF_INET6)) continue;
    const unsigned index = ::if_nametoindex(e->ifa_name);
    if (index == 0) return Unexpected<IoError>{IoError::last_os_error()};
    const std::string_view name(e->ifa_name);
    if (auto bad = check_utf8(name)) return io_fail(IoErrorKind::InvalidData, bad->to_string());
    IpAddr address;
    std::optional<std::uint8_t> prefix;
    if (family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(e->ifa_netmask);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      address = IpAddr::v4(b);
      prefix = netmask_prefix({reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4});
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(e->ifa_netmask);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      address = IpAddr::v6(b);
      prefix = netmask_prefix({reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16});
    }
    std::optional<IpNet> network = prefix ? IpNet::make(address, *prefix) : std::nullopt;
    if (!network) {
      return io_fail(IoErrorKind::InvalidData, fmt::format("invalid netmask prefix length on interface {}", name));
    }
    out.push_back({std::string(name), index, *network});
  }
  return out;
}

// ---- DestinationProtector ------------------------------------------------------------

DestinationProtector::DestinationProtector(std::shared_ptr<InterfaceProtector> binding) : binding_(std::move(binding)) {}

std::shared_ptr<const SocketProtector> DestinationProtector::for_destination(const IpAddr& destination) const {
  std::shared_lock g(lock_);
  if (!auto_) return nullptr;
  const InterfaceAddress* best = nullptr;
  std::pair<bool, std::uint8_t> best_rank{false, 0};
  for (const auto& entry : addresses_) {
    if (!entry.network.contains(destination)) continue;
    if (tun_device_ && entry.name == *tun_device_) continue;
    const std::pair<bool, std::uint8_t> rank{entry.network.addr() == destination, entry.network.prefix_len()};
    if (best == nullptr || rank >= best_rank) {
      best = &entry;
      best_rank = rank;
    }
  }
  if (best == nullptr) return nullptr;
  return std::make_shared<InterfaceProtector>(best->name, best->index);
}

void DestinationProtector::set_addresses(std::vector<InterfaceAddress> addresses) {
  std::unique_lock g(lock_);
  addresses_ = std::move(addresses);
}

std::vector<InterfaceAddress> DestinationProtector::addresses() const {
  std::shared_lock g(lock_);
  return addresses_;
}

void DestinationProtector::set_tun_device(std::optional<std::string> name) {
  std::unique_lock g(lock_);
  tun_device_ = std::move(name);
}

void DestinationProtector::set_auto(bool on) {
  std::unique_lock g(lock_);
  auto_ = on;
}

}  // namespace quarn::platform
