#include "quic/proxy_packet_socket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/channel.h"
#include "common/wake_signal.h"

namespace quarn::quic {
namespace {

namespace asio = boost::asio;

struct Outgoing {
  std::vector<std::uint8_t> payload;
  SocketAddr destination;
};
struct Incoming {
  std::vector<std::uint8_t> payload;
  SocketAddr source;
};
using Received = std::variant<Incoming, IoError>;

IoError wrapped(const QuarnError& e) { return IoError(IoErrorKind::Other, e.to_string()); }

// What the socket and its send task share: the room left in the send queue
// and the writer waiting for it.
struct Room {
  std::mutex mutex;
  std::size_t queued = 0;
  bool send_ended = false;
  Waker waiter;

  void taken() {
    Waker w;
    {
      std::lock_guard g(mutex);
      --queued;
      w = std::move(waiter);
    }
    w.wake();
  }
  void ended() {
    Waker w;
    {
      std::lock_guard g(mutex);
      send_ended = true;
      w = std::move(waiter);
    }
    w.wake();
  }
};

Task<void> send_task(Receiver<Outgoing> queue, PacketConnPtr packet, Sender<Received> results,
                     std::shared_ptr<Room> room) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) break;
    room->taken();
    auto w = co_await packet->write_packet(next->payload, next->destination);
    if (!w) {
      Received failed{wrapped(w.error())};
      room->ended();
      (void)co_await results.send(std::move(failed));
      co_return;
    }
  }
  room->ended();
}

Task<void> receive_task(PacketConnPtr packet, Sender<Received> results) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await packet->read_packet(buf);
    if (!r) {
      Received failed{wrapped(r.error())};
      (void)co_await results.send(std::move(failed));
      co_return;
    }
    const std::size_t n = std::min(r->len, buf.size());
    Received got{Incoming{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                          r->from}};
    if (!co_await results.send(std::move(got))) co_return;
  }
}

class ProxyPacketUdpSocket final : public UdpSocket {
 public:
  ProxyPacketUdpSocket(const asio::any_io_executor& ex, PacketConnPtr packet)
      : strand_(asio::make_strand(ex)), packet_(std::move(packet)) {
    auto local = packet_->local_addr();
    local_ = local ? *local : SocketAddr(IpAddr::v4(0, 0, 0, 0), 0);
    auto [out_tx, out_rx] = make_channel<Outgoing>(kProxyPacketQueue);
    auto [in_tx, in_rx] = make_channel<Received>(kProxyPacketQueue);
    out_ = std::move(out_tx);
    in_ = std::move(in_rx);
    asio::co_spawn(strand_, send_task(std::move(out_rx), packet_, in_tx, room_), asio::detached);
    asio::co_spawn(strand_, receive_task(packet_, std::move(in_tx)), asio::detached);
  }
  ~ProxyPacketUdpSocket() override { close(); }

  IoResult<void> try_send(const Transmit& t) override {
    if (t.segment_size != 0 && t.segment_size < t.contents.size()) {
      return io_fail(IoErrorKind::InvalidInput, "segmented UDP transmit is not supported by proxy packet transport");
    }
    {
      std::lock_guard g(room_->mutex);
      if (room_->send_ended || !out_) return io_fail(IoErrorKind::BrokenPipe, "proxy packet transport closed");
      if (room_->queued >= kProxyPacketQueue) return io_fail(IoErrorKind::WouldBlock, "proxy packet send queue is full");
      ++room_->queued;
    }
    Outgoing item{std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()), t.destination};
    if (out_.try_send(item) == TrySend::Sent) return {};
    {
      std::lock_guard g(room_->mutex);
      --room_->queued;
    }
    return io_fail(IoErrorKind::BrokenPipe, "proxy packet transport closed");
  }

  // Ready once the send queue has room (or sending has ended, which the
  // next send reports): a full queue is waited out, not polled.
  Task<IoResult<void>> writable() override {
    for (;;) {
      {
        std::lock_guard g(room_->mutex);
        if (room_->queued < kProxyPacketQueue || room_->send_ended) co_return IoResult<void>{};
        room_->waiter = signal_.waker();
      }
      if (co_await signal_.wait() == WakeSignal::Outcome::Cancelled) {
        co_return io_fail(IoErrorKind::Interrupted, "proxy packet socket wait cancelled");
      }
    }
  }

  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> buffers, std::span<RecvMeta> meta) override {
    if (buffers.empty() || meta.empty()) co_return io_fail(IoErrorKind::InvalidInput, "missing QUIC receive buffer");
    if (pending_error_) {
      IoError e = std::move(*pending_error_);
      pending_error_.reset();
      co_return Unexpected<IoError>{std::move(e)};
    }
    auto first = co_await in_.recv();
    if (!first) co_return io_fail(IoErrorKind::UnexpectedEof, "proxy packet receive queue closed");
    std::optional<Received> item = std::move(first);
    std::size_t n = 0;
    const std::size_t room = std::min(buffers.size(), meta.size());
    while (item) {
      if (auto* err = std::get_if<IoError>(&*item)) {
        // An error ends the batch: before it, what was taken; else the error.
        if (n == 0) co_return Unexpected<IoError>{std::move(*err)};
        pending_error_ = std::move(*err);
        break;
      }
      auto& p = std::get<Incoming>(*item);
      const std::size_t len = std::min(p.payload.size(), buffers[n].size());
      std::memcpy(buffers[n].data(), p.payload.data(), len);
      meta[n] = RecvMeta{p.source, len, len};
      ++n;
      item.reset();
      if (n == room || pending_error_) break;
      if (in_.try_recv(item) != TryRecv::Got) break;
    }
    co_return n;
  }

  IoResult<SocketAddr> local_addr() const override { return local_; }
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  void close() override {
    if (closed_.exchange(true)) return;
    out_ = Sender<Outgoing>();
    // The packet connection is closed on the tasks' strand, ending a read
    // that still waits; otherwise the association would stay open.
    asio::post(strand_, [packet = packet_] { (void)packet->close(); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  PacketConnPtr packet_;
  SocketAddr local_;
  Sender<Outgoing> out_;
  Receiver<Received> in_;
  std::shared_ptr<Room> room_ = std::make_shared<Room>();
  WakeSignal signal_;
  std::optional<IoError> pending_error_;
  std::atomic<bool> closed_{false};
};

}  // namespace

UdpSocketPtr make_proxy_packet_socket(const asio::any_io_executor& ex, PacketConnPtr packet) {
  return std::make_shared<ProxyPacketUdpSocket>(ex, std::move(packet));
}

}  // namespace quarn::quic
