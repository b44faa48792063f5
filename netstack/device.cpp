/*
 * Carries packets between tasks over bounded channels, each with a shared pair of wakers: one
 * fired when a packet is queued, one by receives that free room. PipeDevice joins the receiving
 * end of one pipe to the sending end of another, so a stack can poll for readiness and then
 * receive and transmit without suspending.
 */
#include "netstack/device.h"

#include "common/log.h"

namespace quarn::netstack {

namespace {
constexpr std::string_view kDeviceTarget = "quarn_netstack::pipe";
}

std::pair<PipeSender, PipeReceiver> packet_pipe(std::size_t capacity) {
  auto [tx, rx] = make_channel<Packet>(capacity);
  auto wakers = std::make_shared<PipeWakers>();
  PipeSender s;
  s.tx_ = std::move(tx);
  s.wakers_ = wakers;
  PipeReceiver r;
  r.rx_ = std::move(rx);
  r.wakers_ = std::move(wakers);
  return {std::move(s), std::move(r)};
}

Task<void> PipeSender::send(Packet&& packet) const {
  // Taken before the first suspension, while the caller's value lives.
  Packet p = std::move(packet);
  // Local copies of the channel end and the wakers keep the coroutine independent of this sender
  // object across the suspension.
  const Sender<Packet> tx = tx_;
  const auto wakers = wakers_;
  const bool sent = co_await tx.send(std::move(p));
  if (!sent) {
    log::warn(kDeviceTarget, "send dropped: remote end of pipe is gone");
    co_return;
  }
  wakers->data.wake();
}

TrySend PipeSender::try_send(Packet& packet) const {
  const TrySend r = tx_.try_send(packet);
  if (r == TrySend::Sent) wakers_->data.wake();
  return r;
}

bool PipeSender::push_over(Packet packet) const {
  const bool ok = tx_.push_over(packet);
  if (!ok) log::warn(kDeviceTarget, "remote end of dropped on send");
  wakers_->data.wake();
  return ok;
}

Task<std::optional<Packet>> PipeReceiver::recv() {
  auto wakers = wakers_;
  auto out = co_await rx_.recv();
  wakers->space.wake();
  co_return out;
}

std::optional<Packet> PipeReceiver::try_recv_quiet() {
  std::optional<Packet> out;
  rx_.try_recv(out);
  return out;
}

std::optional<Packet> PipeReceiver::try_recv() {
  std::optional<Packet> out;
  if (rx_.try_recv(out) == TryRecv::Got) wakers_->space.wake();
  return out;
}

bool PipeDevice::poll_rx(const Waker& waker) {
  rx_.wakers().data.register_waker(waker);
  // With nothing queued, just the data waker is registered; room is not asked about until there is
  // a packet to answer.
  if (rx_.empty()) return false;
  // A received packet may need an answer: ready only while there is room.
  return poll_tx(waker);
}

bool PipeDevice::poll_tx(const Waker& waker) {
  tx_.wakers().space.register_waker(waker);
  return tx_.queued() < tx_.capacity();
}

std::optional<Packet> PipeDevice::receive() {
  // Once the outbound end is closed, inbound packets stay queued, since no answer to them could
  // leave.
  if (tx_.is_closed()) return std::nullopt;
  // The stack side does not wake the inbound space slot: the sender waits
  // on the channel itself.
  return rx_.try_recv_quiet();
}

bool PipeDevice::transmit(Packet packet) { return tx_.push_over(std::move(packet)); }

PipePair pipe_pair(std::size_t capacity) {
  // The capacity counts per direction: pipe_pair(256) lets 256 packets wait inbound and another
  // 256 outbound.
  auto [in_tx, in_rx] = packet_pipe(capacity);
  auto [out_tx, out_rx] = packet_pipe(capacity);
  return PipePair{PipeDevice(std::move(in_rx), std::move(out_tx)), std::move(in_tx), std::move(out_rx)};
}

}  // namespace quarn::netstack
