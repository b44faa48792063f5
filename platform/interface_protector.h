#pragma once
// Socket protectors: they bind the engine's outbound sockets to a physical
// network interface, so that they leave outside the TUN device.
//
// InterfaceProtector binds every socket to one interface, by index
// (SO_BINDTOIFINDEX, or SO_BINDTODEVICE with the name on kernels before
// 5.0); its name and index can be replaced in place while sockets are being
// protected (the name under its own lock, the index one atomic word, so a
// label read during a change may pair the new name with the old index for a
// moment).
//
// DestinationProtector binds to its physical interface by default, but for a
// destination inside the subnet of another local interface it names a
// protector of that interface instead, so that local networks on a second
// interface stay reachable. enumerate_interface_addresses lists those
// subnets.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/net.h"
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

  // Binds an IPv4 or IPv6 socket to the interface; a socket of another
  // family fails with "unsupported socket family {}" (kind Other).
  IoResult<void> protect(int fd) const override;
  // "{name} (ifindex {index})".
  std::optional<std::string> label() const override;
  std::string describe() const;

  std::string name() const;
  unsigned index() const noexcept { return index_.load(std::memory_order_acquire); }
  // Replaces the index; the previous one.
  unsigned exchange_index(unsigned index) noexcept { return index_.exchange(index, std::memory_order_acq_rel); }
  // Replaces the name; whether it differed.
  bool replace_name(std::string_view name);

 private:
  mutable std::shared_mutex name_lock_;
  std::string name_;
  std::atomic<unsigned> index_;
  // Set once SO_BINDTOIFINDEX has been found missing.
  mutable std::atomic<bool> by_name_{false};
};

// One address of a local interface.
struct InterfaceAddress {
  std::string name;
  unsigned index = 0;
  IpNet network;  // the interface's own address (host bits kept) and its netmask's prefix

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The addresses of the interfaces that are up and not loopback, in the
// system's order (getifaddrs). All or nothing: an interface that has no
// index, a name that is not UTF-8 or a netmask that is not a prefix fails
// the whole call.
IoResult<std::vector<InterfaceAddress>> enumerate_interface_addresses();

// The prefix length of a netmask (4 or 16 bytes); nothing when its one bits
// are not contiguous.
std::optional<std::uint8_t> netmask_prefix(std::span<const std::uint8_t> mask) noexcept;

class DestinationProtector final : public SocketProtector {
 public:
  explicit DestinationProtector(std::shared_ptr<InterfaceProtector> binding);

  IoResult<void> protect(int fd) const override { return binding_->protect(fd); }
  // While the auto flag is set: a protector of the local interface whose
  // subnet holds the destination (an address equal to the destination
  // first, then the longest prefix, the later entry among equals), never
  // the TUN device's; otherwise, or with no such interface, nothing.
  std::shared_ptr<const SocketProtector> for_destination(const IpAddr& destination) const override;
  std::optional<std::string> label() const override { return binding_->label(); }
  std::string describe() const { return binding_->describe(); }

  const std::shared_ptr<InterfaceProtector>& binding() const noexcept { return binding_; }
  void set_addresses(std::vector<InterfaceAddress> addresses);
  std::vector<InterfaceAddress> addresses() const;
  void set_tun_device(std::optional<std::string> name);
  void set_auto(bool on);

 private:
  std::shared_ptr<InterfaceProtector> binding_;
  mutable std::shared_mutex lock_;
  std::vector<InterfaceAddress> addresses_;
  std::optional<std::string> tun_device_;
  bool auto_ = false;
};

}  // namespace quarn::platform
