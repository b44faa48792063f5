#include "tun/quarn_stream.h"

#include "netstack/conn.h"
#include "netstack/engine.h"
#include "netstack/stream.h"
#include "tun/splice_adapters.h"

namespace quarn::tun {

namespace {

// The facade stream over the engine's own stream of the flow. Dropping it
// gives the flow up as the engine's stream does (reset with unread data,
// a graceful close otherwise).
class QuarnTcpStream final : public TcpStream {
 public:
  explicit QuarnTcpStream(netstack::TcpStream stream) : stream_(std::move(stream)) {}

  StackKind kind() const noexcept override { return StackKind::Quarn; }
  Task<IoResult<std::size_t>> read(ByteSpan buf) override { return stream_.read(buf); }
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override { return stream_.write(data); }
  Task<IoResult<void>> flush() override { co_return closed_error(); }
  Task<IoResult<void>> shutdown() override { return stream_.shutdown(); }
  Task<GatherResult> gather_write(GatherSink& sink) override {
    auto r = co_await stream_.gather([&sink](std::span<const std::span<const std::uint8_t>> pieces) {
      return sink.write_vectored(pieces);
    });
    if (!r) co_return GatherResult::failed(std::move(r.error()));
    co_return GatherResult::wrote(*r);
  }
  SpliceAttempt engine_splice(UniqueFd socket, std::shared_ptr<netstack::SpliceCounter> counter) override {
    auto r = stream_.splice(std::move(socket), std::move(counter));
    if (auto* back = std::get_if<UniqueFd>(&r)) return std::move(*back);
    return std::make_unique<SpliceHandleAdapter>(std::move(std::get<netstack::SpliceHandle>(r)));
  }
  std::int64_t engine_now_nanos() const override { return stream_.conn()->shared->now(); }

 private:
  // Bytes written are the engine's to send: flushing succeeds until the
  // flow is closing, then fails with its recorded close reason.
  IoResult<void> closed_error() const {
    netstack::Conn& c = *stream_.conn();
    if (c.phase.load(std::memory_order_acquire) >= netstack::kPhaseDying) {
      return Unexpected<IoError>{netstack::to_io(c.reason())};
    }
    return {};
  }

  netstack::TcpStream stream_;
};

}  // namespace

std::optional<AcceptedFlow> accept_quarn_flow(netstack::AcceptQueue& queue, const Waker& waker) {
  std::optional<netstack::TcpStream> s = netstack::try_accept(queue, waker);
  if (!s) return std::nullopt;
  AcceptedFlow flow;
  flow.source = s->peer_addr();
  flow.destination = s->local_addr();
  flow.stream = std::make_unique<QuarnTcpStream>(std::move(*s));
  return flow;
}

}  // namespace quarn::tun
