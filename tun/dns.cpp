#include "tun/dns.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/sleep.h"
#include "common/tuning.h"
#include "dns/server.h"
#include "netstack/wire.h"

namespace quarn::tun {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUdpTimeout = "TUN packet stack: queued DNS query exceeded the task timeout";
constexpr std::string_view kTcpTimeout = "TUN packet stack: queued TCP DNS query exceeded the task timeout";
constexpr std::size_t kTcpMessageLimit = 8192;

// Whether a wait raced against `deadline` lost to it, rather than both
// being cut short (the waiting task cancelled).
bool deadline_passed(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

// ---- the datagram test and the reply --------------------------------------------------------

std::optional<DnsDatagram> dns_datagram(ConstByteSpan p) noexcept {
  const wire::IpHeaderView v = wire::view_ip_header(p);
  // IPv6 takes UDP right behind the base header only.
  if (!v.ok() || v.protocol != wire::kProtoUdp || (v.version == 6 && v.next_header != wire::kProtoUdp)) {
    return std::nullopt;
  }
  // A fragment is no whole datagram: its first piece only looks like one,
  // and the later pieces belong to the stack's reassembly.
  if (v.fragment()) return std::nullopt;
  const ConstByteSpan udp = v.transport();
  if (udp.size() < wire::kUdpHeaderLen) return std::nullopt;
  const std::size_t udp_len = wire::get16(udp.data() + 4);
  if (udp_len < wire::kUdpHeaderLen || udp_len > udp.size() || v.destination_port != 53) return std::nullopt;
  return DnsDatagram{v.transport_offset, udp_len, udp.subspan(wire::kUdpHeaderLen, udp_len - wire::kUdpHeaderLen)};
}

std::optional<netstack::Packet> build_udp_reply(ConstByteSpan q, ConstByteSpan answer) {
  const std::size_t a = answer.size();
  const wire::IpHeaderView v = wire::view_ip_header(q);
  if (!v.ok() || v.protocol != wire::kProtoUdp || v.transport().size() < wire::kUdpHeaderLen) return std::nullopt;
  if (v.version == 4) {
    const std::size_t h = v.transport_offset;
    if (a > 65'507) return std::nullopt;
    netstack::PacketBuffer buf(a + 28);
    std::uint8_t* b = buf.data();
    b[0] = 0x45;
    b[1] = 0;
    wire::put16(b + 2, static_cast<std::uint16_t>(a + 28));
    wire::put16(b + 4, 0);
    wire::put16(b + 6, 0x4000);
    b[8] = 64;
    b[9] = wire::kProtoUdp;
    wire::put16(b + 10, 0);
    std::memcpy(b + 12, q.data() + 16, 4);
    std::memcpy(b + 16, q.data() + 12, 4);
    const std::uint16_t sum = wire::internet_checksum(wire::Bytes(b, 20));
    // A folded sum of 0xffff would complement to 0: it is stored as it is.
    wire::put16(b + 10, sum == 0 ? 0xffff : sum);
    std::memcpy(b + 20, q.data() + h + 2, 2);
    std::memcpy(b + 22, q.data() + h, 2);
    wire::put16(b + 24, static_cast<std::uint16_t>(a + 8));
    wire::put16(b + 26, 0);
    if (a > 0) std::memcpy(b + 28, answer.data(), a);
    return std::move(buf).freeze(a + 28);
  }
  if (v.next_header != wire::kProtoUdp || a > 65'527) return std::nullopt;
  netstack::PacketBuffer buf(a + 48);
  std::uint8_t* b = buf.data();
  std::memcpy(b, q.data(), 4);
  wire::put16(b + 4, static_cast<std::uint16_t>(a + 8));
  b[6] = wire::kProtoUdp;
  b[7] = 64;
  std::memcpy(b + 8, q.data() + 24, 16);
  std::memcpy(b + 24, q.data() + 8, 16);
  std::memcpy(b + 40, q.data() + 42, 2);
  std::memcpy(b + 42, q.data() + 40, 2);
  wire::put16(b + 44, static_cast<std::uint16_t>(a + 8));
  wire::put16(b + 46, 0);
  if (a > 0) std::memcpy(b + 48, answer.data(), a);
  const IpAddr src = IpAddr::v6(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(b + 8));
  const IpAddr dst = IpAddr::v6(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(b + 24));
  const std::uint16_t sum = wire::transport_checksum(wire::Bytes(b + 40, a + 8), src, dst, wire::kProtoUdp, 6);
  wire::put16(b + 46, sum == 0 ? 0xffff : sum);
  return std::move(buf).freeze(a + 48);
}

// ---- the UDP query executor --------------------------------------------------------------------

void DnsQueryLedger::start() noexcept {
  started.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t peak = peak_in_flight.load(std::memory_order_relaxed);
  while (peak < now && !peak_in_flight.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void DnsQueryLedger::end() noexcept {
  in_flight.fetch_sub(1, std::memory_order_relaxed);
  completed.fetch_add(1, std::memory_order_relaxed);
}

PendingUdpDnsQuery::PendingUdpDnsQuery(std::vector<std::uint8_t> payload, std::shared_ptr<dns::Resolver> resolver,
                                       AsyncSemaphore::Permit permit)
    : payload_(std::move(payload)), resolver_(std::move(resolver)), permit_(std::move(permit)) {}
PendingUdpDnsQuery::PendingUdpDnsQuery(PendingUdpDnsQuery&&) noexcept = default;
PendingUdpDnsQuery& PendingUdpDnsQuery::operator=(PendingUdpDnsQuery&&) noexcept = default;
PendingUdpDnsQuery::~PendingUdpDnsQuery() = default;

Task<std::optional<std::vector<std::uint8_t>>> PendingUdpDnsQuery::run() && {
  using namespace asio::experimental::awaitable_operators;
  // The query's own copy: its permit goes back as it ends, however it ends.
  PendingUdpDnsQuery q = std::move(*this);
  // Counted from here to its end, however it ends (an abandoned query too).
  DNS_QUERY_LEDGER.start();
  struct Ended {
    ~Ended() { DNS_QUERY_LEDGER.end(); }
  } ended;
  const auto timeout = runtime_tuning_field(&RuntimeTuning::dns_task_timeout);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto raced = co_await (dns::DnsServer::handle_query(q.resolver_, std::move(q.payload_)) || sleep_until(deadline));
  q.permit_.release();
  if (raced.index() == 1) {
    // A query abandoned before its deadline (its task cancelled) did not
    // time out.
    if (!deadline_passed(deadline)) co_return std::nullopt;
    DNS_QUERY_LEDGER.timed_out.fetch_add(1, std::memory_order_relaxed);
    warn_capped(DNS_CAP_LOG_LAST_MS, kUdpTimeout);
    co_return std::nullopt;
  }
  auto& answer = std::get<0>(raced);
  if (!answer) {
    log::trace(kTunTarget, "TUN packet stack: UDP DNS query failed: {}", answer.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

std::optional<PendingUdpDnsQuery> try_serve_kernel_stack_udp_dns(std::shared_ptr<dns::Resolver> resolver,
                                                                 const std::shared_ptr<AsyncSemaphore>& gate,
                                                                 ConstByteSpan payload) {
  AsyncSemaphore::Permit permit = gate ? gate->try_acquire() : AsyncSemaphore::Permit();
  if (!permit) {
    DNS_QUERY_LEDGER.dropped_at_burst_capacity.fetch_add(1, std::memory_order_relaxed);
    warn_capped(DNS_CAP_LOG_LAST_MS, "TUN packet stack: UDP DNS query dropped at the configured burst capacity");
    return std::nullopt;
  }
  return PendingUdpDnsQuery(std::vector<std::uint8_t>(payload.begin(), payload.end()), std::move(resolver),
                            std::move(permit));
}

namespace {

Task<void> udp_dns_task(Frame query, PendingUdpDnsQuery pending, Sender<IpPacket> egress) {
  std::optional<std::vector<std::uint8_t>> answer = co_await std::move(pending).run();
  if (!answer) co_return;
  std::optional<netstack::Packet> reply = build_udp_reply(query.bytes(), *answer);
  if (!reply) co_return;
  query = Frame();
  IpPacket packet(std::move(*reply));
  if (egress.try_send(packet) == TrySend::Full) co_await egress.send(std::move(packet));
}

}  // namespace

void dispatch_dns(Frame query, const DnsDatagram& datagram, const EngineAccess& engine,
                  const std::shared_ptr<AsyncSemaphore>& gate, const Sender<IpPacket>& egress,
                  const FlowTaskContext& ctx) {
  std::shared_ptr<dns::Resolver> resolver = engine.resolver();
  if (!resolver) {
    log::trace(kTunTarget, "TUN packet stack: DNS dropped because resolver is not ready");
    return;
  }
  std::optional<PendingUdpDnsQuery> pending = try_serve_kernel_stack_udp_dns(std::move(resolver), gate, datagram.payload);
  if (!pending) return;
  spawn_flow_task(ctx, udp_dns_task(std::move(query), std::move(*pending), egress));
}

// ---- DNS over TCP ---------------------------------------------------------------------------------

namespace {

// Fills `buf` within `limit`; false at the end of the stream, on an error
// or when the limit passed first.
Task<bool> read_exact_within(DnsByteStream& stream, ByteSpan buf, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while (got < buf.size()) {
    auto raced = co_await (stream.read(buf.subspan(got)) || sleep_until(deadline));
    if (raced.index() == 1) co_return false;
    auto& r = std::get<0>(raced);
    if (!r || *r == 0) co_return false;
    got += *r;
  }
  co_return true;
}

// The permit and the DNS server's answer; the permit goes back as soon as
// the call ends.
Task<Result<std::vector<std::uint8_t>, std::string>> answer_with_permit(std::shared_ptr<AsyncSemaphore> gate,
                                                                     std::shared_ptr<dns::Resolver> resolver,
                                                                     std::vector<std::uint8_t> message) {
  AsyncSemaphore::Permit permit = co_await gate->acquire();
  if (!permit) co_return unexpected(std::string("DNS concurrency queue closed"));
  auto answer = co_await dns::DnsServer::handle_query(std::move(resolver), std::move(message));
  permit.release();
  if (!answer) co_return unexpected(answer.error().to_string());
  co_return std::move(*answer);
}

}  // namespace

Task<void> serve_tcp_dns(DnsByteStream& stream, ResolverSource resolver_source, std::shared_ptr<AsyncSemaphore> gate,
                         std::chrono::milliseconds read_limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> framed;
  for (;;) {
    std::array<std::uint8_t, 2> prefix{};
    if (!co_await read_exact_within(stream, prefix, read_limit)) co_return;
    const std::size_t length = wire::get16(prefix.data());
    if (length == 0 || length > kTcpMessageLimit) co_return;
    std::vector<std::uint8_t> message(length, 0);
    if (!co_await read_exact_within(stream, message, read_limit)) co_return;
    std::shared_ptr<dns::Resolver> resolver = resolver_source();
    if (!resolver) {
      log::trace(kTunTarget, "TUN packet stack: TCP DNS dropped because resolver is not ready");
      co_return;
    }
    const auto timeout = runtime_tuning_field(&RuntimeTuning::dns_task_timeout);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    auto raced = co_await (answer_with_permit(gate, std::move(resolver), std::move(message)) || sleep_until(deadline));
    if (raced.index() == 1) {
      if (deadline_passed(deadline)) warn_capped(DNS_CAP_LOG_LAST_MS, kTcpTimeout);
      co_return;
    }
    auto& answer = std::get<0>(raced);
    if (!answer) {
      log::trace(kTunTarget, "TUN packet stack: TCP DNS query failed: {}", answer.error());
      co_return;
    }
    const std::size_t n = answer->size();
    if (n >= 65'536) co_return;
    framed.resize(n + 2);
    wire::put16(framed.data(), static_cast<std::uint16_t>(n));
    if (n > 0) std::memcpy(framed.data() + 2, answer->data(), n);
    std::size_t sent = 0;
    while (sent < framed.size()) {
      auto w = co_await stream.write(ConstByteSpan(framed.data() + sent, framed.size() - sent));
      if (!w || *w == 0) co_return;
      sent += *w;
    }
  }
}

namespace {

class FlowDnsStream final : public DnsByteStream {
 public:
  explicit FlowDnsStream(TcpStream& s) : s_(s) {}
  Task<IoResult<std::size_t>> read(ByteSpan buf) override { return s_.read(buf); }
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override { return s_.write(data); }

 private:
  TcpStream& s_;
};

class KernelDnsStream final : public DnsByteStream {
 public:
  explicit KernelDnsStream(asio::ip::tcp::socket& s) : s_(s) {}
  Task<IoResult<std::size_t>> read(ByteSpan buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_fail(IoErrorKind::Other, ec.message());
    co_return n;
  }
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override {
    auto [ec, n] =
        co_await s_.async_write_some(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return io_fail(IoErrorKind::Other, ec.message());
    co_return n;
  }

 private:
  asio::ip::tcp::socket& s_;
};

}  // namespace

Task<void> serve_flow_tcp_dns(std::unique_ptr<TcpStream> stream, std::shared_ptr<EngineAccess> engine,
                              std::shared_ptr<AsyncSemaphore> gate) {
  FlowDnsStream s(*stream);
  co_await serve_tcp_dns(s, [engine] { return engine->resolver(); }, std::move(gate));
}

Task<void> serve_kernel_stack_tcp_dns(int fd, std::shared_ptr<dns::Resolver> resolver,
                                      std::shared_ptr<AsyncSemaphore> gate) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
  boost::system::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  KernelDnsStream s(socket);
  co_await serve_tcp_dns(s, [resolver] { return resolver; }, std::move(gate));
}

}  // namespace quarn::tun
