#include "platform/interface_protector.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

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
  if (!by_name_.load(std::memory_order_relaxed)) {
    int index = static_cast<int>(index_);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
    if (errno != ENOPROTOOPT) return Unexpected<IoError>{IoError::last_os_error()};
    by_name_.store(true, std::memory_order_relaxed);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name_.c_str(), static_cast<socklen_t>(name_.size() + 1)) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  return {};
}

std::optional<std::string> InterfaceProtector::label() const {
  return fmt::format("{} (ifindex {})", name_, index_);
}

}  // namespace quarn::platform
