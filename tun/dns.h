#pragma once
// DNS that the TUN data path takes over: UDP datagrams to port 53 caught
// before they reach a stack, TCP flows to port 53 and the system stack's
// DNS sockets are all answered by the engine's own DNS server, under one
// fair gate per TUN start that bounds the queries running at once, and a
// per-query time limit from the runtime tuning.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/channel.h"
#include "netstack/packet.h"
#include "tun/engine_access.h"
#include "tun/flow.h"
#include "tun/netstack.h"

namespace quarn::dns {
class Resolver;
}

namespace quarn::tun {

// Where a DNS datagram's UDP header lies in its packet.
struct DnsDatagram {
  std::size_t udp_offset = 0;
  std::size_t udp_length = 0;
  ConstByteSpan payload;  // the DNS message
};

// A UDP datagram to port 53 (any destination address): IPv4 with its UDP
// header complete and not a fragment, or IPv6 with UDP right after the
// base header. Anything else goes on to the stacks.
std::optional<DnsDatagram> dns_datagram(ConstByteSpan packet) noexcept;

// The answer as the reply to `query`: the two ends swapped, from the
// address the query was sent to. Nothing when the query's headers or the
// answer's size do not allow it.
std::optional<netstack::Packet> build_udp_reply(ConstByteSpan query, ConstByteSpan answer);

// The TUN's UDP DNS queries over the whole process: admitted queries
// started and completed (answered, failed, timed out or abandoned), those
// in flight now and the most at once, those dropped at the gate's burst
// capacity and those that ran out of the task timeout.
struct DnsQueryLedger {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak_in_flight{0};
  std::atomic<std::uint64_t> dropped_at_burst_capacity{0};
  std::atomic<std::uint64_t> timed_out{0};

  // A query starts: in flight now, the peak raised to it.
  void start() noexcept;
  // A query ends, however it ends.
  void end() noexcept;
};
inline DnsQueryLedger DNS_QUERY_LEDGER;

// One admitted UDP query: the message, the resolver and the gate permit.
class PendingUdpDnsQuery {
 public:
  PendingUdpDnsQuery(std::vector<std::uint8_t> payload, std::shared_ptr<dns::Resolver> resolver,
                     AsyncSemaphore::Permit permit);
  PendingUdpDnsQuery(PendingUdpDnsQuery&&) noexcept;
  PendingUdpDnsQuery& operator=(PendingUdpDnsQuery&&) noexcept;
  ~PendingUdpDnsQuery();

  // The DNS server's answer within the DNS task timeout, or nothing (a
  // failure or the timeout, logged); the permit goes back either way.
  Task<std::optional<std::vector<std::uint8_t>>> run() &&;

 private:
  std::vector<std::uint8_t> payload_;
  std::shared_ptr<dns::Resolver> resolver_;
  AsyncSemaphore::Permit permit_;
};

// Admits a UDP query when the gate has a free permit (copying the
// message); nothing, counted and with the rate-limited warning, when it has
// none (or there is no gate).
std::optional<PendingUdpDnsQuery> try_serve_kernel_stack_udp_dns(std::shared_ptr<dns::Resolver> resolver,
                                                                 const std::shared_ptr<AsyncSemaphore>& gate,
                                                                 ConstByteSpan payload);

// A DNS datagram from the device: answered in a flow task, the reply
// written to `egress` as a whole IP packet. Never waits.
void dispatch_dns(Frame query, const DnsDatagram& datagram, const EngineAccess& engine,
                  const std::shared_ptr<AsyncSemaphore>& gate, const Sender<IpPacket>& egress,
                  const FlowTaskContext& ctx);

// A byte stream DNS over TCP is served on.
class DnsByteStream {
 public:
  virtual ~DnsByteStream() = default;
  // Bytes into `buf`; 0 at the end of the stream.
  virtual Task<IoResult<std::size_t>> read(ByteSpan buf) = 0;
  virtual Task<IoResult<std::size_t>> write(ConstByteSpan data) = 0;
};

using ResolverSource = std::function<std::shared_ptr<dns::Resolver>()>;

// How long a DNS-over-TCP client may take for a length prefix, and again
// for the message it announces.
inline constexpr std::chrono::milliseconds kTcpDnsReadLimit{std::chrono::seconds(10)};

// Serves length-prefixed DNS messages on one connection, one after the
// other, until the client stops, a read takes more than `read_limit`, a
// message is out of bounds, or something fails; every failure closes the
// connection.
Task<void> serve_tcp_dns(DnsByteStream& stream, ResolverSource resolver, std::shared_ptr<AsyncSemaphore> gate,
                         std::chrono::milliseconds read_limit = kTcpDnsReadLimit);

// DNS over a TCP flow a packet stack accepted (port 53).
Task<void> serve_flow_tcp_dns(std::unique_ptr<TcpStream> stream, std::shared_ptr<EngineAccess> engine,
                              std::shared_ptr<AsyncSemaphore> gate);

// The system stack's TCP entry point: DNS over an accepted kernel TCP
// connection (its descriptor, owned from now on), with a fixed resolver.
Task<void> serve_kernel_stack_tcp_dns(int fd, std::shared_ptr<dns::Resolver> resolver,
                                      std::shared_ptr<AsyncSemaphore> gate);

}  // namespace quarn::tun
