#include "lwip/binding/udp.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/wake_signal.h"
#include "lwip/binding/addr.h"
#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"
#include "lwip/binding/warn.h"

namespace quarn::lwip {

std::atomic<std::uint64_t> UDP_INGRESS_QUEUE_DROPS{0};

namespace {
constexpr std::string_view kUdpTarget = "lwip::udp";
}  // namespace

struct UdpCallbacks {
  // Inside lwIP input, with the shard lock held; owns `p`.
  static void on_datagram(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* src, u16_t sport,
                          const ip_addr_t* dst, u16_t dport) {
    auto* socket = static_cast<UdpSocket*>(arg);
    if (socket == nullptr) {
      if (const std::uint64_t n = PACKET_WARNINGS.udp_socket_closed.note()) {
        log::emit(log::Level::Warn, kUdpTarget, "udp socket has been closed", {log::field("count", n)});
      }
      return;
    }
    ShardState& shard = *socket->shard_;
    const SocketAddr source = socket_addr_of(*src, sport);
    const SocketAddr destination = socket_addr_of(*dst, dport);
    const std::size_t total = p->tot_len;
    std::optional<IpPacket> datagram;
    std::size_t copied = 0;
    try {
      netstack::PacketBuffer buffer = socket->pool_->acquire(total);
      copied = total == 0 ? 0 : shard.vt->pbuf_copy_partial(p, buffer.data(), static_cast<u16_t>(total), 0);
      datagram.emplace(std::move(buffer), total);
    } catch (const std::bad_alloc&) {
    }
    shard.vt->pbuf_free(p);
    if (!datagram) return;
    if (copied < total) {
      if (const std::uint64_t n = PACKET_WARNINGS.udp_short_copy.note()) {
        log::emit(log::Level::Warn, kUdpTarget, fmt::format("short lwIP UDP pbuf copy: {}/{}", copied, total),
                  {log::field("count", n)});
      }
      return;
    }
    UdpDatagram item{std::move(*datagram), source, destination};
    switch (socket->tx_.try_send(item)) {
      case TrySend::Sent:
        break;
      case TrySend::Closed:
        if (const std::uint64_t n = PACKET_WARNINGS.udp_queue_closed.note()) {
          log::emit(log::Level::Warn, kUdpTarget, "lwIP UDP ingress queue closed; dropping datagram",
                    {log::field("count", n)});
        }
        break;
      case TrySend::Full: {
        const std::uint64_t n = UDP_INGRESS_QUEUE_DROPS.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((n & (n - 1)) == 0) log::error(kUdpTarget, "lwIP UDP ingress queue full; dropped datagrams={}", n);
        break;
      }
    }
    socket->waker_.wake();
  }
};

UdpSocket::UdpSocket(ShardState& shard, std::size_t queue_capacity, std::uint16_t mtu)
    : shard_(&shard), pool_(netstack::PacketPool::create(queue_capacity, kUdpIngressBufferLimit)), mtu_(mtu) {
  auto [tx, rx] = make_channel<UdpDatagram>(queue_capacity);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

Result<std::unique_ptr<UdpSocket>, LwipError> UdpSocket::create(ShardState& shard, const Sender<IpPacket>& egress,
                                                                std::size_t queue_capacity, std::uint16_t mtu) {
  std::unique_ptr<UdpSocket> socket(new UdpSocket(shard, queue_capacity == 0 ? 1 : queue_capacity, mtu));
  socket->egress_ = egress.downgrade();
  auto guard = shard.lock(LockSite::Other);
  const auto& vt = *shard.vt;
  struct udp_pcb* pcb = vt.udp_new();
  if (pcb == nullptr) {
    log::error(kUdpTarget, "create UDP PCB failed: out of lwIP memory");
    return unexpected(LwipError::lwip(ERR_MEM));
  }
  const ip_addr_t any = any_type_address();
  if (const err_t rc = vt.udp_bind(pcb, &any, 0); rc != ERR_OK) {
    log::error(kUdpTarget, "bind UDP failed: {}", rc);
    vt.udp_remove(pcb);
    return unexpected(LwipError::lwip(rc));
  }
  socket->pcb_ = pcb;
  socket->path_ = std::make_shared<UdpSendPath>(UdpSendPath{&shard, pcb});
  vt.udp_recv(pcb, &UdpCallbacks::on_datagram, socket.get());
  return socket;
}

UdpSocket::~UdpSocket() {
  {
    auto guard = shard_->lock(LockSite::Other);
    if (pcb_ != nullptr) {
      shard_->vt->udp_recv(pcb_, nullptr, nullptr);
      shard_->vt->udp_remove(pcb_);
    }
    if (path_) path_->pcb = nullptr;
    waker_ = Waker();
  }
}

void UdpSocket::set_notification_waker(Waker waker) {
  auto guard = shard_->lock(LockSite::Other);
  waker_ = std::move(waker);
}

SendHalf UdpSocket::send_half() const { return SendHalf(path_, egress_, mtu_); }

namespace {
IoError egress_closed() { return IoError(IoErrorKind::BrokenPipe, "lwIP egress queue is closed"); }
}  // namespace

IoResult<void> SendHalf::try_send_to(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                                     std::size_t places) const {
  return attempt(payload, source, destination, places, false);
}

IoResult<void> SendHalf::attempt(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                                 std::size_t places, bool turn) const {
  if (!path_) return unexpected(egress_closed());
  const std::size_t capacity = NetStackImpl::kEgressCapacity;
  if (places > capacity) {
    return unexpected(IoError(IoErrorKind::InvalidInput,
                              fmt::format("UDP datagram requires {} egress slots but the queue capacity is {}", places,
                                          capacity)));
  }
  if (payload.size() > 0xFFFF) {
    return unexpected(IoError(IoErrorKind::InvalidInput, "UDP datagram is too large"));
  }
  // No live sending end: the shard's stack side is gone.
  const auto egress = egress_.upgrade();
  if (!egress) return unexpected(egress_closed());
  ShardState& shard = *path_->shard;
  auto guard = shard.lock(LockSite::Other);
  if (path_->pcb == nullptr) return unexpected(egress_closed());
  // The free places are read under the shard lock: lwIP's output fills
  // the queue only under it.
  const std::size_t queued = egress->is_closed() ? 0 : egress->queued();
  const std::size_t free = queued < capacity ? capacity - queued : 0;
  if (free < places) {
    return unexpected(IoError(IoErrorKind::WouldBlock,
                              fmt::format("UDP datagram requires {} egress slots but only {} are available", places,
                                          free)));
  }
  // Senders waiting for places come first: a later one does not take the
  // places they wait for.
  if (!turn && shard.egress_turn().locked()) {
    return unexpected(IoError(IoErrorKind::WouldBlock, "UDP datagram waits behind earlier senders for egress slots"));
  }
  const auto& vt = *shard.vt;
  struct pbuf* p = vt.pbuf_alloc_reference(const_cast<std::uint8_t*>(payload.data()),
                                           static_cast<u16_t>(payload.size()), PBUF_REF);
  if (p == nullptr) return unexpected(IoError(IoErrorKind::Other, fmt::format("udp_sendto error: {}", int(ERR_MEM))));
  const ip_addr_t src = lwip_addr_of(source.ip());
  const ip_addr_t dst = lwip_addr_of(destination.ip());
  const int rc = vt.lwip_rs_udp_sendto(path_->pcb, p, &dst, destination.port(), &src, source.port());
  vt.pbuf_free(p);
  if (rc == ERR_OK) return {};
  return unexpected(IoError(rc == ERR_ABRT ? IoErrorKind::BrokenPipe : IoErrorKind::Other,
                            fmt::format("udp_sendto error: {}", rc)));
}

Task<IoResult<void>> SendHalf::send_to_wait(ConstByteSpan payload, SocketAddr source, SocketAddr destination,
                                            std::size_t places) const {
  auto r = try_send_to(payload, source, destination, places);
  if (r || r.error().kind() != IoErrorKind::WouldBlock) co_return r;
  // The senders that must wait take turns, in their order of arrival; only
  // the one whose turn it is waits for the consumer's wake.
  ShardState& shard = *path_->shard;
  AsyncMutex::Guard turn = co_await shard.egress_turn().lock();
  if (!turn) co_return unexpected(IoError(IoErrorKind::Interrupted, "udp send cancelled"));
  WakeSignal room;
  for (;;) {
    r = attempt(payload, source, destination, places, true);
    if (r || r.error().kind() != IoErrorKind::WouldBlock) co_return r;
    // The egress queue's consumer wakes the waiter after each take; the
    // waker goes in before the second look, so no take is missed.
    shard.egress_room.register_waker(room.waker());
    r = attempt(payload, source, destination, places, true);
    if (r || r.error().kind() != IoErrorKind::WouldBlock) co_return r;
    if (co_await room.wait() == WakeSignal::Outcome::Cancelled) {
      co_return unexpected(IoError(IoErrorKind::Interrupted, "udp send cancelled"));
    }
  }
}

}  // namespace quarn::lwip
