// The facade's lwIP arm: one lwIP shard as a facade stack. Device frames go
// into the shard under its lock, without copying (a frame whose buffer is
// shared elsewhere is copied first: lwIP may write into what it is given);
// the shard's output leaves with each packet's bytes in one piece; the
// shard's catch-all listener and UDP socket become the stack's accept and
// UDP receive sides, and the socket's send half its UDP answers (lwIP builds
// and fragments them; the egress queue must have room for every packet of
// a datagram first).

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/log.h"
#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"
#include "lwip/binding/tcp.h"
#include "lwip/binding/udp.h"
#include "tun/netstack.h"
#include "tun/udp_reply.h"

namespace quarn::tun {

namespace {

// lwIP's code for a pool capacity that can no longer change.
constexpr std::int8_t kErrUse = -8;

std::string optional_number(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string lwip_error_text(const lwip::LwipError& e) {
  if (e.kind() == lwip::LwipError::Kind::Message) return "runtime configuration error: " + e.text();
  return e.to_string();
}

class LwipTcpStream final : public TcpStream {
 public:
  explicit LwipTcpStream(lwip::TcpStream stream) noexcept : stream_(std::move(stream)) {}

  StackKind kind() const noexcept override { return StackKind::Lwip; }
  Task<IoResult<std::size_t>> read(ByteSpan buf) override { return stream_.read(buf); }
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override { return stream_.write(data); }
  Task<IoResult<void>> flush() override { co_return stream_.flush(); }
  Task<IoResult<void>> shutdown() override { co_return stream_.shutdown(); }

 private:
  lwip::TcpStream stream_;
};

class LwipListener final : public TcpListener {
 public:
  LwipListener(std::unique_ptr<lwip::TcpListener> listener, std::size_t shard) noexcept
      : listener_(std::move(listener)), shard_(shard) {}

  std::optional<AcceptedFlow> try_accept(const Waker& waker) override {
    // SYNs the shard had no control block for woke the taker too.
    report_refused(shard_, listener_->take_refused());
    std::optional<lwip::TcpStream> s = listener_->poll_accept(waker);
    if (!s) return std::nullopt;
    const SocketAddr source = s->peer();
    const SocketAddr destination = s->local();
    return AcceptedFlow{std::make_unique<LwipTcpStream>(std::move(*s)), source, destination, shard_};
  }
  // The catch-all listener lives as long as its stack.
  bool closed() const noexcept override { return false; }

 private:
  std::unique_ptr<lwip::TcpListener> listener_;
  std::size_t shard_;
};

class LwipUdpRecv final : public UdpRecvHalf {
 public:
  explicit LwipUdpRecv(std::unique_ptr<lwip::UdpSocket> socket) noexcept : socket_(std::move(socket)) {}

  UdpTake try_take(std::vector<UdpDatagram>& out, std::size_t max) override {
    std::size_t n = 0;
    auto guard = socket_->shard().lock(lwip::LockSite::Other);
    while (n < max) {
      std::optional<lwip::UdpDatagram> d;
      const TryRecv r = socket_->receiver().try_recv(d);
      if (r == TryRecv::Got) {
        out.push_back(UdpDatagram{IpPacket(d->payload.into_packet(), StackKind::Lwip), d->source, d->destination});
        ++n;
        continue;
      }
      if (r == TryRecv::Disconnected && n == 0) return UdpTake::Closed;
      break;
    }
    return n > 0 ? UdpTake::Taken : UdpTake::Empty;
  }
  void register_waker(const Waker& waker) override { socket_->receiver().register_waker(waker); }

  lwip::UdpSocket& socket() noexcept { return *socket_; }

 private:
  std::unique_ptr<lwip::UdpSocket> socket_;
};

// Answers sent one at a time through the shard's UDP block.
class LwipUdpSend final : public UdpSendHalf {
 public:
  explicit LwipUdpSend(lwip::SendHalf half) noexcept : half_(std::move(half)) {}

  std::optional<IoResult<void>> try_send(ConstByteSpan payload, const SocketAddr& source,
                                         const SocketAddr& destination) override {
    AsyncMutex::Guard guard = lock_.try_lock();
    if (!guard) return std::nullopt;
    auto slots = slots_for(payload, destination);
    if (!slots) return IoResult<void>(Unexpected<IoError>{slots.error()});
    IoResult<void> r = half_.try_send_to(payload, source, destination, *slots);
    if (!r && r.error().kind() == IoErrorKind::WouldBlock) return std::nullopt;
    return r;
  }

  Task<IoResult<void>> send_to_wait(ConstByteSpan payload, SocketAddr source, SocketAddr destination) override {
    AsyncMutex::Guard guard = co_await lock_.lock();
    if (!guard) co_return io_fail(IoErrorKind::Interrupted, "UDP reply abandoned");
    auto slots = slots_for(payload, destination);
    if (!slots) co_return Unexpected<IoError>{slots.error()};
    co_return co_await half_.send_to_wait(payload, source, destination, *slots);
  }

 private:
  // A datagram whose IP packet would exceed 65,535 bytes is refused here,
  // as on the own engine (lwIP would fail it only while adding headers).
  IoResult<std::size_t> slots_for(ConstByteSpan payload, const SocketAddr& destination) const {
    const bool v6 = destination.is_v6();
    if (payload.size() + 8 + (v6 ? 40 : 20) > 65'535) {
      return io_fail(IoErrorKind::InvalidInput, "UDP datagram is too large");
    }
    return udp_egress_slots(payload.size(), v6, half_.mtu());
  }

  lwip::SendHalf half_;
  AsyncMutex lock_;
};

// Holds the shard's stack: dropping it ends the stack (its timer stops, its
// egress queue closes, which ends the egress side).
class LwipIngress final : public StackIngress {
 public:
  explicit LwipIngress(std::unique_ptr<lwip::NetStackImpl> impl) : impl_(std::move(impl)) {}

  StackKind kind() const noexcept override { return StackKind::Lwip; }

  void input_batch(std::span<Frame> frames) override {
    owned_.clear();
    for (Frame& f : frames) {
      const std::size_t n = f.size();
      if (n == 0) {
        f = Frame();
        continue;
      }
      owned_.push_back(lwip::OwnedFrame{std::move(f).into_buffer(), n});
    }
    lwip::input_frames(impl_->shard(), owned_);
    owned_.clear();
  }

 private:
  std::unique_ptr<lwip::NetStackImpl> impl_;
  std::vector<lwip::OwnedFrame> owned_;  // kept for the next batch
};

class LwipEgress final : public StackEgress {
 public:
  LwipEgress(Receiver<lwip::IpPacket> rx, lwip::ShardState& shard) : rx_(std::move(rx)), shard_(&shard) {}

  StackKind kind() const noexcept override { return StackKind::Lwip; }

  Task<std::size_t> recv_many(std::vector<IpPacket>& batch, std::size_t limit) override {
    if (limit == 0) limit = 1;
    std::optional<lwip::IpPacket> p = co_await rx_.recv();
    if (!p) co_return 0;
    std::size_t n = 0;
    for (;;) {
      batch.emplace_back(p->into_packet(), StackKind::Lwip);
      ++n;
      p.reset();
      if (n >= limit || rx_.try_recv(p) != TryRecv::Got) break;
    }
    shard_->egress_taken();
    lwip::retry_deferred_output(*shard_);
    co_return n;
  }

 private:
  Receiver<lwip::IpPacket> rx_;
  lwip::ShardState* shard_;
};

}  // namespace

struct NetStack::LwipParts {
  std::unique_ptr<lwip::NetStackImpl> impl;
};

Result<NetStack::Built, std::string> NetStack::build_lwip(std::size_t shard, std::size_t udp_capacity,
                                                          std::uint16_t mtu,
                                                          const boost::asio::any_io_executor& loop) {
  auto built = lwip::NetStack::build(loop, lwip::SHARDS[shard], udp_capacity, mtu);
  if (!built) return unexpected(lwip_error_text(built.error()));
  lwip::NetStack::Parts parts = std::move(*built).into_parts();
  auto listener = std::make_unique<LwipListener>(std::move(parts.tcp), shard);
  auto send = std::make_unique<LwipUdpSend>(parts.udp->send_half());
  auto udp = std::make_unique<LwipUdpRecv>(std::move(parts.udp));
  NetStack stack(StackKind::Lwip, nullptr);
  stack.lwip_ = std::make_shared<LwipParts>(LwipParts{std::move(parts.impl)});
  return Built{std::move(stack), std::move(listener), std::move(udp), std::move(send)};
}

StackHalves NetStack::split_lwip() {
  auto rx = lwip_->impl->take_egress_receiver();
  if (!rx) {
    log::error(kFacadeTarget, "{}", rx.error().to_string());
    std::terminate();
  }
  lwip::ShardState& shard = lwip_->impl->shard();
  StackHalves halves;
  halves.egress = std::make_unique<LwipEgress>(std::move(*rx), shard);
  halves.ingress = std::make_unique<LwipIngress>(std::move(lwip_->impl));
  lwip_.reset();
  return halves;
}

// ---- tuning -------------------------------------------------------------------------

Result<void, std::string> configure_pbuf_pool_capacity(std::uint16_t capacity) {
  if (capacity == 0) return unexpected(std::string("packet buffer pool capacity must be non-zero"));
  auto r = lwip::set_pbuf_pool_capacity(capacity);
  if (r) return {};
  if (r.error().code() == kErrUse) {
    // The pool already exists: its capacity holds for the process.
    const lwip::PbufPoolStats pool = lwip::pbuf_pool_stats(lwip::SHARDS[0]);
    log::warn(kFacadeTarget,
              "resources.lwip-pbuf-pool-size {} takes effect after a restart; the lwIP packet buffer pool keeps {} "
              "buffers until then",
              capacity, pool.active_capacity);
    return {};
  }
  return unexpected(lwip_error_text(r.error()));
}

Result<void, std::string> configure_tcp_tuning(bool quarn, std::optional<std::uint32_t> rcv_wnd_mss,
                                               std::optional<std::uint32_t> snd_buf_mss) {
  if (quarn && (rcv_wnd_mss || snd_buf_mss)) {
    log::emit(log::Level::Info, kFacadeTarget,
              "resources.lwip-tcp-*-mss apply to the lwIP stack only; quarn-netstack keeps its profile ceilings",
              {log::field("rcv_wnd_mss", optional_number(rcv_wnd_mss)),
               log::field("snd_buf_mss", optional_number(snd_buf_mss))});
  }
  return lwip::configure_tcp_tuning(rcv_wnd_mss, snd_buf_mss);
}

}  // namespace quarn::tun
