#pragma once
// A packet device over a TUN descriptor (no packet-information header):
// packets the kernel routes into the TUN interface come in, packets the
// stack sends are written to it. Readiness comes from the event loop: when
// nothing can be read, one wait for readability is armed and wakes the
// registered waker. Used by the stack's tests against the kernel and by the
// TUN subsystem.
//
// Create, use and destroy it on the stack task's strand (`executor`).

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "netstack/device.h"

namespace quarn::netstack {

class TunDevice final : public PacketDevice {
 public:
  // Takes ownership of the non-blocking descriptor `fd`; `mtu` bounds the
  // packets read.
  TunDevice(const boost::asio::any_io_executor& executor, int fd, std::size_t mtu);
  ~TunDevice() override;

  bool poll_rx(const Waker& waker) override;
  bool poll_tx(const Waker& waker) override;
  std::optional<Packet> receive() override;
  bool transmit(Packet packet) override;

  // Packets the kernel would not take (write failed).
  std::size_t dropped() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::netstack
