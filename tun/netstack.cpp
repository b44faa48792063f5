/*
 * Runs the engine's own stack behind the facade interfaces and holds the few parts both stack
 * kinds share. A NetStack is built with its engine halves parked in Impl; split() moves them into
 * an ingress wrapper that feeds frames and services the engine, and an egress wrapper whose
 * recv_many pulls the resulting packets. Accepted flows and received datagrams leave through
 * queues of their own, while UDP answers are built here and join the engine's egress queue. One
 * OutputEnd ties these together: the ingress half marks the end of output on it, and the egress
 * half marks its own going so that UDP sends fail instead of waiting.
 */
#include "tun/netstack.h"

#include <cstdlib>
#include <exception>

#include <boost/asio/any_io_executor.hpp>

#include "common/log.h"
#include "common/wake_signal.h"
#include "netstack/engine.h"
#include "netstack/lib.h"
#include "common/async_lock.h"
#include "netstack/io.h"
#include "tun/quarn_stream.h"
#include "tun/udp_reply.h"

namespace quarn::tun {

std::string_view to_string(StackKind kind) noexcept { return kind == StackKind::Lwip ? "lwip" : "quarn"; }

// ---- IpPacket ----------------------------------------------------------------------

bool IpPacket::released() const noexcept { return !std::get<netstack::Packet>(value_); }

// Ends the process on a released packet, so a caller that may hold one asks released() first.
std::size_t IpPacket::len() const {
  const auto& p = std::get<netstack::Packet>(value_);
  if (!p) {
    log::error(kFacadeTarget, "packet buffer already released");
    std::terminate();
  }
  return p.size();
}

ConstByteSpan IpPacket::bytes() const noexcept { return std::get<netstack::Packet>(value_).bytes(); }

// Overwriting the value drops this packet's hold on its buffer and leaves the same state a
// default-constructed IpPacket has.
void IpPacket::release() noexcept { std::get<netstack::Packet>(value_) = netstack::Packet(); }

// ---- DirectEgressWriter ------------------------------------------------------------------

Result<std::size_t, std::error_code> DirectEgressWriter::try_send_batch(
    std::span<const std::span<const std::uint8_t>> frames) {
  std::size_t sent = 0;
  while (sent < frames.size()) {
    // 130 frames go out as chunks of 64, 64 and 2.
    const std::size_t n = std::min(kChunk, frames.size() - sent);
    auto r = host_->try_send_batch(frames.subspan(sent, n));
    if (!r) {
      // An OS error keeps its own number; of the rest, only WouldBlock becomes "try again", so a
      // full device stays distinguishable from a failed one.
      const IoError& e = r.error();
      return unexpected(e.is_os_error() ? std::error_code(e.raw_os_error(), std::generic_category())
                                        : std::make_error_code(e.kind() == IoErrorKind::WouldBlock
                                                                   ? std::errc::resource_unavailable_try_again
                                                                   : std::errc::io_error));
    }
    // The host's count is capped at the chunk size, so `sent` cannot run past the end of `frames`.
    const std::size_t taken = std::min(*r, n);
    sent += taken;
    // A chunk taken in part ends the loop: if the second chunk of 130 frames takes 10, the result
    // is 74 and the frames from index 74 on remain the caller's.
    if (taken < n) break;
  }
  return sent;
}

// ---- gather switch ---------------------------------------------------------------------

bool gather_enabled_from(std::optional<std::string_view> value) noexcept {
  if (!value) return true;
  // The comparison is exact and case-sensitive: "False" or "0" leaves gathering on.
  return *value != "false" && *value != "off";
}

bool gather_enabled() {
  // The static is initialised on the first call, so a later change of the variable has no effect
  // in this process.
  static const bool on = gather_enabled_from(netstack::env_value("QUARN_NETSTACK_GATHER"));
  return on;
}

// ---- flows -------------------------------------------------------------------------------

Task<GatherResult> TcpStream::gather_write(GatherSink&) { co_return GatherResult::not_handled(); }

// Declining moves the descriptor into the variant's UniqueFd alternative, so the caller owns the
// socket again and can carry on with it.
TcpStream::SpliceAttempt TcpStream::engine_splice(UniqueFd socket, std::shared_ptr<netstack::SpliceCounter>) {
  return socket;
}

Task<std::optional<AcceptedFlow>> TcpListener::accept() {
  WakeSignal signal;
  for (;;) {
    // The waker goes in with the attempt itself, so a flow that arrives before the wait below
    // still wakes it. closed() is asked only once the attempt came back empty, so a flow
    // try_accept still has to give is delivered before the end is reported.
    if (auto flow = try_accept(signal.waker())) co_return flow;
    if (closed()) co_return std::nullopt;
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return std::nullopt;
  }
}

// ---- the own engine --------------------------------------------------------------------------

namespace {

// What the two halves of one own-engine stack share besides the engine's
// record: the end of the stack's output. The ingress half marks it when its
// engine has exited (the engine's output channel has no other end), and the
// egress half's pump waits on it beside the channel.
struct OutputEnd {
  std::atomic<bool> ended{false};
  AtomicWaker waker;
  // Set when the egress half went (its queue is closed then).
  std::atomic<bool> egress_gone{false};

  // The flag is set before the wake: a pump woken first could still read false and go back to
  // sleep with nothing left to wake it. The release store pairs with the acquire load in
  // recv_many, so a pump that sees the flag also sees the output queued before it.
  void mark() {
    ended.store(true, std::memory_order_release);
    waker.wake();
  }
};

class QuarnIngress final : public StackIngress {
 public:
  QuarnIngress(netstack::StackIngress ingress, std::shared_ptr<netstack::EngineShared> shared,
               std::shared_ptr<OutputEnd> end)
      : ingress_(std::move(ingress)), shared_(std::move(shared)), end_(std::move(end)) {}
  ~QuarnIngress() override {
    // The engine goes with this half: its exit resets the flows still open
    // and ends its output.
    ingress_.engine().exit();
    end_->mark();
  }

  StackKind kind() const noexcept override { return StackKind::Quarn; }

  void input_batch(std::span<Frame> frames) override {
    netstack::Engine& engine = ingress_.engine();
    // Frames can themselves bring the engine to its exit, so the state is checked again after the
    // pass and the pump is told at once.
    if (!engine.exited()) {
      engine.input_pass(frames);
      if (engine.exited()) end_->mark();
    }
    // Runs for an exited engine too, so the caller gets its frames back empty in either case.
    for (Frame& f : frames) f = Frame();
  }

  void service() override {
    netstack::Engine& engine = ingress_.engine();
    if (engine.exited()) return;
    engine.service();
    // A service cycle can also end the engine; without this mark the pump would keep waiting on a
    // channel that gives no sign of its end.
    if (engine.exited()) end_->mark();
  }

  std::shared_ptr<netstack::EngineShared> engine_shared() const override { return shared_; }
  bool exited() const noexcept override { return ingress_.engine().exited(); }

 private:
  // Mutable so that the const exited() can reach the engine through it.
  mutable netstack::StackIngress ingress_;
  std::shared_ptr<netstack::EngineShared> shared_;
  std::shared_ptr<OutputEnd> end_;
};

class QuarnEgress final : public StackEgress {
 public:
  QuarnEgress(netstack::StackEgress egress, std::shared_ptr<netstack::EngineShared> shared,
              std::shared_ptr<OutputEnd> end)
      : egress_(std::move(egress)), shared_(std::move(shared)), end_(std::move(end)) {}
  // The destructor body runs before the members go, so the flag is already up when egress_ is
  // destroyed. Sends that see it fail with BrokenPipe rather than ask for places.
  ~QuarnEgress() override { end_->egress_gone.store(true, std::memory_order_release); }

  StackKind kind() const noexcept override { return StackKind::Quarn; }

  // Takes first and waits only when there is nothing to take. A cancelled wait returns 0 just as
  // the end of output does, so the caller treats both as the end of pumping.
  Task<std::size_t> recv_many(std::vector<IpPacket>& batch, std::size_t limit) override {
    // With a limit of 0 take() could never report a packet, and the loop would wait on although
    // output was there.
    if (limit == 0) limit = 1;
    for (;;) {
      if (const std::size_t n = take(batch, limit); n > 0) co_return n;
      // The channel and the end mark both wake the one signal. Both wakers are registered before
      // the second take and the check of `ended`; a packet or a mark arriving after the first take
      // is therefore either seen below or wakes the wait.
      egress_.register_waker(signal_.waker());
      end_->waker.register_waker(signal_.waker());
      if (const std::size_t n = take(batch, limit); n > 0) co_return n;
      if (end_->ended.load(std::memory_order_acquire)) {
        // Whatever the exit flushed is still taken first.
        if (const std::size_t n = take(batch, limit); n > 0) co_return n;
        co_return 0;
      }
      if (co_await signal_.wait() == WakeSignal::Outcome::Cancelled) co_return 0;
    }
  }

  void disable_direct() override { shared_->egress().disable_direct(); }
  void direct_drained() override { shared_->egress().direct_drained(); }

 private:
  // Takes what waits now; after taking, releases blocked writers.
  std::size_t take(std::vector<IpPacket>& batch, std::size_t limit) {
    // Returns how many packets were appended, at most `limit`; 0 means that the channel had
    // nothing at this moment, not that it has ended.
    std::size_t n = 0;
    while (n < limit) {
      auto p = egress_.try_recv();
      if (!p) break;
      batch.emplace_back(std::move(*p));
      ++n;
    }
    if (n > 0) egress_.drained();
    return n;
  }

  netstack::StackEgress egress_;
  std::shared_ptr<netstack::EngineShared> shared_;
  std::shared_ptr<OutputEnd> end_;
  WakeSignal signal_;
};

class QuarnListener final : public TcpListener {
 public:
  QuarnListener(std::shared_ptr<netstack::AcceptQueue> queue, std::shared_ptr<netstack::EngineShared> shared)
      : queue_(std::move(queue)), shared_(std::move(shared)) {}

  std::optional<AcceptedFlow> try_accept(const Waker& waker) override { return accept_quarn_flow(*queue_, waker); }
  bool closed() const noexcept override { return queue_->closed(); }

 private:
  std::shared_ptr<netstack::AcceptQueue> queue_;
  // Keeps the engine's shared record alive for as long as the listener exists.
  std::shared_ptr<netstack::EngineShared> shared_;
};

class QuarnUdpRecv final : public UdpRecvHalf {
 public:
  explicit QuarnUdpRecv(Receiver<netstack::Datagram> rx) : rx_(std::move(rx)) {}

  UdpTake try_take(std::vector<UdpDatagram>& out, std::size_t max) override {
    std::size_t n = 0;
    while (n < max) {
      std::optional<netstack::Datagram> d;
      const TryRecv r = rx_.try_recv(d);
      if (r == TryRecv::Got) {
        out.push_back(UdpDatagram{IpPacket(std::move(d->payload)), d->source, d->destination});
        ++n;
        continue;
      }
      // A disconnect met after some datagrams were taken is reported as Taken; the next call then
      // finds nothing and returns Closed, so the last datagrams are not lost to the caller.
      if (r == TryRecv::Disconnected && n == 0) return UdpTake::Closed;
      break;
    }
    return n > 0 ? UdpTake::Taken : UdpTake::Empty;
  }
  void register_waker(const Waker& waker) override { rx_.register_waker(waker); }

 private:
  Receiver<netstack::Datagram> rx_;
};

// The own engine's UDP answers: built here (headers, checksum, fragments)
// into the engine's packet buffers and queued on its egress queue once they
// hold a place for every packet of the datagram, taken first come first
// served: output the engine makes meanwhile cannot take the places a
// waiting answer needs.
class QuarnUdpSend final : public UdpSendHalf {
 public:
  QuarnUdpSend(std::shared_ptr<netstack::EngineShared> shared, std::shared_ptr<OutputEnd> end)
      : shared_(std::move(shared)), end_(std::move(end)) {
    // push() clears this vector but keeps its capacity, so datagrams of up to 64 packets need no
    // reallocation.
    packets_.reserve(64);
  }

  // Empty means "would have to wait": the lock is taken or places are short. A datagram that can
  // never be sent gives an error instead, so the caller does not retry it in vain.
  std::optional<IoResult<void>> try_send(ConstByteSpan payload, const SocketAddr& source,
                                         const SocketAddr& destination) override {
    AsyncMutex::Guard guard = lock_.try_lock();
    if (!guard) return std::nullopt;
    auto slots = slots_for(payload, destination);
    if (!slots) return IoResult<void>(Unexpected<IoError>{slots.error()});
    // With the egress half gone there is nobody to free places, so push() is called with an empty
    // permit just to return its BrokenPipe result.
    if (gone()) return push(payload, source, destination, AsyncSemaphore::Permit());
    AsyncSemaphore::Permit places = shared_->egress().slots().try_acquire_many(*slots);
    if (!places) return std::nullopt;
    return push(payload, source, destination, std::move(places));
  }

  Task<IoResult<void>> send_to_wait(ConstByteSpan payload, SocketAddr source, SocketAddr destination) override {
    // The lock is held through the wait for places. Later senders queue behind this one, which
    // keeps datagrams in order and guards scratch_ and packets_, which push() reuses.
    AsyncMutex::Guard guard = co_await lock_.lock();
    if (!guard) co_return io_fail(IoErrorKind::Interrupted, "UDP reply abandoned");
    auto slots = slots_for(payload, destination);
    if (!slots) co_return Unexpected<IoError>{slots.error()};
    if (gone()) co_return push(payload, source, destination, AsyncSemaphore::Permit());
    // A place for every packet first, so that a datagram's fragments go
    // out together; the queue's closing lets the wait go.
    AsyncSemaphore::Permit places = co_await shared_->egress().slots().acquire_many(*slots);
    if (!places) {
      // Frames the wait held back may go now.
      shared_->egress_room_freed();
      co_return io_fail(IoErrorKind::Interrupted, "UDP reply abandoned");
    }
    co_return push(payload, source, destination, std::move(places));
  }

 private:
  bool gone() const noexcept { return end_->egress_gone.load(std::memory_order_acquire); }

  // Gives the number of egress places the datagram needs, or an InvalidInput error if it cannot be
  // sent at all.
  IoResult<std::size_t> slots_for(ConstByteSpan payload, const SocketAddr& destination) const {
    const bool v6 = destination.is_v6();
    // Counts the 8-byte UDP header and the IP header (20 or 40 bytes): the largest payload
    // accepted is 65,507 bytes for IPv4 and 65,487 for IPv6.
    if (payload.size() + 8 + (v6 ? 40 : 20) > 65'535) return io_fail(IoErrorKind::InvalidInput, "UDP datagram is too large");
    auto slots = udp_egress_slots(payload.size(), v6, shared_->mtu());
    if (!slots) return slots;
    constexpr std::size_t kCapacity = netstack::EgressSink::kChannelCapacity;
    // A request for more places than the queue has could never be met, and send_to_wait would hold
    // the lock while waiting for it.
    if (*slots > kCapacity) {
      return io_fail(IoErrorKind::InvalidInput,
                     fmt::format("UDP datagram requires {} egress slots but the queue capacity is {}", *slots,
                                 kCapacity));
    }
    return slots;
  }

  // Builds the datagram's packets and queues them on the places held; the
  // places not used go back.
  IoResult<void> push(ConstByteSpan payload, const SocketAddr& source, const SocketAddr& destination,
                      AsyncSemaphore::Permit places) {
    // Asked again here because the egress half may have gone while the sender waited for its
    // places.
    if (gone()) return io_fail(IoErrorKind::BrokenPipe, "egress queue is closed");
    netstack::EgressSink& sink = shared_->egress();
    // From here the permit no longer returns the places by itself; each way out below has to
    // account for `reserved`.
    std::size_t reserved = places.forget();
    // Places that go back unused may be what a blocked writer waits for.
    const auto give_back = [&](std::size_t n) {
      sink.slots_freed(n);
      shared_->egress_room_freed();
    };
    packets_.clear();
    // The first datagram gets 1 and the counter wraps around after 2^32. A datagram whose build
    // fails still uses up its number.
    const std::uint32_t ident = ident_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (auto built = build_udp_datagram(payload, source, destination, shared_->mtu(), ident, sink, scratch_, packets_);
        !built) {
      // Nothing was queued, so the whole reservation goes back.
      give_back(reserved);
      return built;
    }
    const std::optional<std::size_t> unused = sink.write_reserved(packets_, reserved);
    packets_.clear();
    if (!unused) return io_fail(IoErrorKind::BrokenPipe, "egress queue is closed");
    // If 5 places were held and write_reserved reports 2 unused, those 2 are freed and blocked
    // writers are told.
    if (*unused > 0) give_back(*unused);
    sink.flush();
    return {};
  }

  std::shared_ptr<netstack::EngineShared> shared_;
  std::shared_ptr<OutputEnd> end_;
  AsyncMutex lock_;
  std::atomic<std::uint32_t> ident_{0};
  std::vector<std::uint8_t> scratch_;
  std::vector<netstack::Packet> packets_;
};

}  // namespace

struct NetStack::Impl {
  std::optional<netstack::StackIngress> ingress;
  std::optional<netstack::StackEgress> egress;
  std::shared_ptr<netstack::EngineShared> shared;
  // Created with Impl because the UDP sender is built before the split and must share the very
  // record the two halves get later.
  std::shared_ptr<OutputEnd> end = std::make_shared<OutputEnd>();
};

NetStack::NetStack(StackKind kind, std::unique_ptr<Impl> impl) : kind_(kind), impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete; the header only declares
// it.
NetStack::NetStack(NetStack&&) noexcept = default;
NetStack& NetStack::operator=(NetStack&&) noexcept = default;
// impl_ is null once the stack was moved from or split, and then the engine is left to whoever
// took it over.
NetStack::~NetStack() {
  // A stack never split still shuts its engine down.
  if (impl_ && impl_->ingress) impl_->ingress->engine().exit();
}

Result<NetStack::Built, std::string> NetStack::build_quarn(std::size_t buffer_size, std::uint16_t mtu,
                                                           const boost::asio::any_io_executor& loop) {
  auto made = netstack::NetStack::with_buffer_size_and_mtu(loop, buffer_size, mtu);
  if (!made) return unexpected("runtime configuration error: " + made.error());
  auto impl = std::make_unique<Impl>();
  // The shared record is copied, not moved, because the listener and the UDP sender below need it
  // as well.
  impl->shared = made->shared;
  impl->ingress.emplace(std::move(made->ingress));
  impl->egress.emplace(std::move(made->egress));
  auto listener = std::make_unique<QuarnListener>(std::move(made->listener), made->shared);
  auto udp = std::make_unique<QuarnUdpRecv>(std::move(made->udp_rx));
  auto send = std::make_unique<QuarnUdpSend>(made->shared, impl->end);
  return Built{NetStack(StackKind::Quarn, std::move(impl)), std::move(listener), std::move(udp), std::move(send)};
}

Result<NetStack::Built, std::string> NetStack::with_buffer_size_and_mtu(bool quarn, std::uint16_t mtu,
                                                                        const boost::asio::any_io_executor& loop) {
  // The lwIP stack of an unsharded start is shard 0, with room for 256 datagrams.
  if (!quarn) return build_lwip(0, 256, mtu, loop);
  return build_quarn(256, mtu, loop);
}

Result<NetStack::Built, std::string> NetStack::new_sharded(bool quarn, std::size_t shard, std::uint16_t mtu,
                                                           const boost::asio::any_io_executor& loop) {
  if (!quarn) {
    // Shards 0 to 3 pass. The own engine takes no shard number, so `shard` has no bearing on it.
    if (shard >= 4) {
      return unexpected(
          fmt::format("runtime configuration error: shard {} out of range; this build carries {} stacks", shard, 4));
    }
    return build_lwip(shard, 1, mtu, loop);
  }
  return build_quarn(1, mtu, loop);
}

// Has to come before split() or into_engine_halves(): both drop impl_, after which this returns
// false.
bool NetStack::set_direct_writer(std::shared_ptr<DirectEgress> writer) {
  if (kind_ != StackKind::Quarn || !writer || !impl_ || !impl_->shared) return false;
  return impl_->shared->egress().set_direct_writer(std::make_shared<DirectEgressWriter>(std::move(writer)));
}

// Defaulted here because destroying the unique_ptr members needs the complete engine types, which
// the header only forward-declares.
OwnEngineHalves::OwnEngineHalves() = default;
OwnEngineHalves::OwnEngineHalves(OwnEngineHalves&&) noexcept = default;
OwnEngineHalves& OwnEngineHalves::operator=(OwnEngineHalves&&) noexcept = default;
OwnEngineHalves::~OwnEngineHalves() = default;

// Returns nothing and leaves the stack as it was if it is not an own-engine stack with both halves
// in place. The facade wrappers are not made on this path, so neither of them marks OutputEnd.
std::optional<OwnEngineHalves> NetStack::into_engine_halves() && {
  if (kind_ != StackKind::Quarn || !impl_ || !impl_->ingress || !impl_->egress) return std::nullopt;
  OwnEngineHalves halves;
  halves.ingress = std::make_unique<netstack::StackIngress>(std::move(*impl_->ingress));
  halves.egress = std::make_unique<netstack::StackEgress>(std::move(*impl_->egress));
  // A moved-from optional still counts as filled; without this reset ~NetStack would call exit()
  // through an ingress that has been moved away.
  impl_.reset();
  return halves;
}

// An own-engine stack must still have its Impl, so this is called at most once and not after
// into_engine_halves(). Both wrappers get the same OutputEnd, which is how the ingress half's end
// reaches the egress pump.
StackHalves NetStack::split() && {
  if (kind_ == StackKind::Lwip) return split_lwip();
  auto end = impl_->end;
  StackHalves halves;
  halves.ingress = std::make_unique<QuarnIngress>(std::move(*impl_->ingress), impl_->shared, end);
  halves.egress = std::make_unique<QuarnEgress>(std::move(*impl_->egress), impl_->shared, end);
  impl_.reset();
  return halves;
}

}  // namespace quarn::tun
