#include "netstack/tun_device.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/log.h"
#include "common/sigpipe.h"

namespace quarn::netstack {

namespace asio = boost::asio;

struct TunDevice::Impl {
  Impl(const asio::any_io_executor& ex, int fd, std::size_t m) : descriptor(ex, fd), writer(fd), mtu(m) {}

  asio::posix::stream_descriptor descriptor;
  // The descriptor handed over may be a socket or a pipe rather than a TUN
  // device: packets are written without SIGPIPE whichever it is.
  DescriptorWriter writer;
  std::size_t mtu;
  AtomicWaker readable;
  std::atomic<bool> armed{false};
  std::optional<Packet> pending;
  std::size_t dropped = 0;

  // Reads one packet into `pending` when none is held; false when nothing
  // can be read now.
  bool fill() {
    if (pending) return true;
    for (;;) {
      PacketBuffer buf(mtu);
      const ssize_t n = ::read(descriptor.native_handle(), buf.data(), buf.capacity());
      if (n > 0) {
        pending = std::move(buf).freeze(static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

TunDevice::TunDevice(const asio::any_io_executor& executor, int fd, std::size_t mtu)
    : impl_(std::make_shared<Impl>(executor, fd, mtu)) {}

TunDevice::~TunDevice() {
  boost::system::error_code ec;
  impl_->descriptor.close(ec);
}

bool TunDevice::poll_rx(const Waker& waker) {
  impl_->readable.register_waker(waker);
  if (impl_->fill()) return true;
  if (impl_->descriptor.is_open() && !impl_->armed.exchange(true)) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [weak](boost::system::error_code) {
                                   auto impl = weak.lock();
                                   if (!impl) return;
                                   impl->armed = false;
                                   impl->readable.wake();
                                 });
  }
  return false;
}

bool TunDevice::poll_tx(const Waker&) { return true; }

std::optional<Packet> TunDevice::receive() {
  if (!impl_->fill()) return std::nullopt;
  auto out = std::move(impl_->pending);
  impl_->pending.reset();
  return out;
}

bool TunDevice::transmit(Packet packet) {
  for (;;) {
    const ssize_t n = impl_->writer.write(packet.data(), packet.size());
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    ++impl_->dropped;
    log::trace("quarn_netstack::tun", "tun write failed: {}", errno);
    return true;
  }
}

std::size_t TunDevice::dropped() const noexcept { return impl_->dropped; }

}  // namespace quarn::netstack
