#pragma once
// The SOCKS5 UDP ASSOCIATE relay: one UDP relay socket per association,
// one NAT session (an outbound packet connection and a downlink task) per
// destination the client names, until the client closes the TCP control
// connection. Sessions that carry no datagram in either direction for the
// idle timeout are retired. Only listener code includes this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"

namespace quarn::tunnel {
class Tunnel;
}

namespace quarn::listener {

class SnifferRuntime;

inline constexpr std::string_view kSocks5UdpLogTarget = "quarn_listener::socks5_udp";
inline constexpr std::size_t kUdpRelayBufferSize = 65535;
inline constexpr std::size_t kUdpRelayPoolIdleMax = 16;
inline constexpr std::chrono::milliseconds kUdpAssociateIdleTimeout{std::chrono::seconds(120)};

// One 65535-byte receive buffer: an anonymous private mapping, returned to
// the process-wide pool when dropped.
class UdpRelayBuffer {
 public:
  UdpRelayBuffer() noexcept = default;
  explicit UdpRelayBuffer(std::uint8_t* data) noexcept : data_(data) {}
  UdpRelayBuffer(UdpRelayBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)) {}
  UdpRelayBuffer& operator=(UdpRelayBuffer&& o) noexcept;
  UdpRelayBuffer(const UdpRelayBuffer&) = delete;
  UdpRelayBuffer& operator=(const UdpRelayBuffer&) = delete;
  ~UdpRelayBuffer();
  ByteSpan span() const noexcept { return {data_, data_ ? kUdpRelayBufferSize : 0}; }

 private:
  std::uint8_t* data_ = nullptr;
};

// The process-wide pool of idle receive buffers (last in, first out; at
// most 16 idle).
class UdpRelayBufferPool {
 public:
  // Pops an idle buffer or maps a new one; a failed mapping ends the process.
  UdpRelayBuffer acquire();
  void release(std::uint8_t* data) noexcept;
  // Unmaps every idle buffer; returns the bytes released.
  std::uint64_t trim();
  std::size_t idle() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t*> idle_;
};
UdpRelayBufferPool& udp_relay_buffer_pool();

// Runs one association on the control connection of `client`. Returns when
// the control connection ends (success) or with the set-up error.
Task<IoResult<void>> handle_udp_associate(boost::asio::ip::tcp::socket& control, SocketAddr client,
                                          const tunnel::Tunnel& tunnel, std::string inbound_name,
                                          std::shared_ptr<const SnifferRuntime> sniffer, std::uint16_t inbound_port,
                                          std::chrono::milliseconds idle_timeout = kUdpAssociateIdleTimeout);

}  // namespace quarn::listener
