#pragma once
// The packet-device interface between a user-space stack and whatever
// carries its IP packets (the in-process packet pipes of a tunnel session, a
// TUN descriptor, a test's impairment layer).
//
// Readiness follows the waker pattern: poll_rx and poll_tx register the
// caller's waker first and then report whether the device is ready, so a
// packet or room that arrives in between wakes the caller. Only the stack's
// own task calls these.

#include <cstddef>
#include <optional>
#include <utility>

#include "common/channel.h"
#include "common/waker.h"
#include "netstack/packet.h"

namespace quarn::netstack {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Ready when an inbound packet waits and an answer could be sent now.
  virtual bool poll_rx(const Waker& waker) = 0;
  // Ready when the device takes outbound packets now.
  virtual bool poll_tx(const Waker& waker) = 0;
  // The next inbound packet, without waiting; nothing when none waits or
  // the device could not send an answer.
  virtual std::optional<Packet> receive() = 0;
  // Hands one outbound packet on. It may exceed the device's bound (a stack
  // pass gated by poll_tx finishes what it started); false when the far
  // side is gone and the packet was dropped.
  virtual bool transmit(Packet packet) = 0;
};

// ---- packet pipes -------------------------------------------------------------

inline constexpr std::size_t kPipeCapacity = 256;

struct PipeWakers {
  AtomicWaker data;   // the receiving side waits here for packets
  AtomicWaker space;  // the sending side waits here for room
};

class PipeReceiver;

// The sending end of a packet pipe.
class PipeSender {
 public:
  PipeSender() = default;

  // Awaits room; drops the packet with a warning when the receiving end is
  // gone. Wakes the receiving side after the packet is queued.
  Task<void> send(Packet&& packet) const;
  TrySend try_send(Packet& packet) const;
  // Queues beyond the bound; false (dropped, with a warning) when the
  // receiving end is gone. Wakes the receiving side either way.
  bool push_over(Packet packet) const;

  bool is_closed() const { return tx_.is_closed(); }
  std::size_t queued() const { return tx_.queued(); }
  std::size_t capacity() const { return tx_.capacity(); }
  PipeWakers& wakers() const { return *wakers_; }

 private:
  friend std::pair<PipeSender, PipeReceiver> packet_pipe(std::size_t capacity);
  Sender<Packet> tx_;
  std::shared_ptr<PipeWakers> wakers_;
};

// The receiving end of a packet pipe.
class PipeReceiver {
 public:
  PipeReceiver() = default;

  // The next packet, or nothing once every sending end is gone and the
  // queue is empty; wakes the sending side afterwards, whatever the result.
  Task<std::optional<Packet>> recv();
  std::optional<Packet> try_recv();
  // As try_recv, without waking the sending side's slot.
  std::optional<Packet> try_recv_quiet();

  bool empty() const { return rx_.empty(); }
  std::size_t queued() const { return rx_.queued(); }
  PipeWakers& wakers() const { return *wakers_; }

 private:
  friend std::pair<PipeSender, PipeReceiver> packet_pipe(std::size_t capacity);
  Receiver<Packet> rx_;
  std::shared_ptr<PipeWakers> wakers_;
};

std::pair<PipeSender, PipeReceiver> packet_pipe(std::size_t capacity = kPipeCapacity);

// The stack's device over two pipes: the receiving end of the inbound pipe
// and the sending end of the outbound pipe.
class PipeDevice final : public PacketDevice {
 public:
  PipeDevice(PipeReceiver rx, PipeSender tx) : rx_(std::move(rx)), tx_(std::move(tx)) {}

  bool poll_rx(const Waker& waker) override;
  bool poll_tx(const Waker& waker) override;
  std::optional<Packet> receive() override;
  bool transmit(Packet packet) override;

 private:
  PipeReceiver rx_;
  PipeSender tx_;
};

// Both pipes of one stack: the device for the stack and the two ends its
// owner keeps (packets into the stack, packets out of it).
struct PipePair {
  PipeDevice device;
  PipeSender to_stack;
  PipeReceiver from_stack;
};
PipePair pipe_pair(std::size_t capacity = kPipeCapacity);

}  // namespace quarn::netstack
