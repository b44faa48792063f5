#pragma once
// InterfaceProtector: binds the engine's outbound sockets to one physical
// network interface, so that they leave outside the TUN device.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/resolver.h"

namespace quarn::platform {

class InterfaceProtector final : public SocketProtector {
 public:
  // An interface known by name and index (e.g. from an interface monitor).
  InterfaceProtector(std::string name, unsigned index);

  // Looks the interface up by name. Fails with InvalidInput for a name that
  // cannot be an interface name and with NotFound, naming the interface, when
  // no such interface exists.
  static IoResult<std::shared_ptr<InterfaceProtector>> from_name(std::string_view name);

  // SO_BINDTOIFINDEX; on kernels without it (before 5.0), SO_BINDTODEVICE
  // with the interface name.
  IoResult<void> protect(int fd) const override;
  // "{name} (ifindex {index})".
  std::optional<std::string> label() const override;

  const std::string& name() const noexcept { return name_; }
  unsigned index() const noexcept { return index_; }

 private:
  std::string name_;
  unsigned index_;
  // Set once SO_BINDTOIFINDEX has been found missing.
  mutable std::atomic<bool> by_name_{false};
};

}  // namespace quarn::platform
