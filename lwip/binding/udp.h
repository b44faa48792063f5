#pragma once
// The catch-all UDP socket of a stack: lwIP gives it every datagram of the
// shard with its source and destination; each is copied into a pooled
// buffer and queued for the runner. Replies go out through SendHalf from
// any source address and port.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/async.h"
#include "common/channel.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"
#include "common/waker.h"
#include "lwip/binding/packet.h"
#include "netstack/packet.h"

struct udp_pcb;

namespace quarn::lwip {

struct ShardState;
class LwipError;

// One received datagram: its payload (head only) and both ends.
struct UdpDatagram {
  IpPacket payload;
  SocketAddr source;       // the TUN client
  SocketAddr destination;  // where the client sent it
};

// Datagrams dropped because an ingress queue was full, process-wide.
extern std::atomic<std::uint64_t> UDP_INGRESS_QUEUE_DROPS;

inline constexpr std::size_t kUdpIngressBufferLimit = 4096;

// The shard's UDP block as its senders see it: cleared (shard lock held)
// when the socket goes.
struct UdpSendPath {
  ShardState* shard = nullptr;
  struct udp_pcb* pcb = nullptr;  // guarded by the shard lock
};

// Sends replies through the shard's UDP block.
class SendHalf {
 public:
  SendHalf() = default;
  SendHalf(std::shared_ptr<UdpSendPath> path, WeakSender<IpPacket> egress, std::uint16_t mtu)
      : path_(std::move(path)), egress_(std::move(egress)), mtu_(mtu) {}

  // One attempt: sent, or an error; kind WouldBlock when the egress queue
  // lacks `places` free places right now, or when senders of the shard wait
  // for places (they go first).
  IoResult<void> try_send_to(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                             std::size_t places) const;
  // Sends, waiting for the egress side to make room (and trying again)
  // while the queue lacks it; the shard's waiting senders are served in
  // their order of arrival. The payload may be reused once it returns.
  Task<IoResult<void>> send_to_wait(ConstByteSpan payload, SocketAddr source, SocketAddr destination,
                                    std::size_t places) const;
  std::uint16_t mtu() const noexcept { return mtu_; }

 private:
  // The attempt itself; `turn` tells that the caller holds the shard's
  // turn of waiting senders.
  IoResult<void> attempt(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                         std::size_t places, bool turn) const;

  std::shared_ptr<UdpSendPath> path_;
  WeakSender<IpPacket> egress_;
  std::uint16_t mtu_ = 0;
};

class UdpSocket {
 public:
  // Makes the shard's catch-all block (the shard lock must not be held).
  static Result<std::unique_ptr<UdpSocket>, LwipError> create(ShardState& shard, const Sender<IpPacket>& egress,
                                                              std::size_t queue_capacity, std::uint16_t mtu);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The ingress queue's receiving end ("lwIP UDP ingress queue is closed"
  // once the socket is gone and the queue drained).
  Receiver<UdpDatagram>& receiver() noexcept { return rx_; }
  // Woken (and kept) after each datagram queued or dropped at the queue.
  void set_notification_waker(Waker waker);
  SendHalf send_half() const;
  netstack::PacketPool& pool() const noexcept { return *pool_; }
  ShardState& shard() const noexcept { return *shard_; }

 private:
  UdpSocket(ShardState& shard, std::size_t queue_capacity, std::uint16_t mtu);
  friend struct UdpCallbacks;

  ShardState* shard_;
  Sender<UdpDatagram> tx_;
  Receiver<UdpDatagram> rx_;
  WeakSender<IpPacket> egress_;
  std::shared_ptr<netstack::PacketPool> pool_;
  struct udp_pcb* pcb_ = nullptr;
  std::shared_ptr<UdpSendPath> path_;
  Waker waker_;  // guarded by the shard lock
  std::uint16_t mtu_;
};

}  // namespace quarn::lwip
