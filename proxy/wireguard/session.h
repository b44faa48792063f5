#pragma once
// One running WireGuard tunnel: the peers of one WireGuard proxy (each
// with its protocol state), the carrier of the encrypted datagrams, a
// user-space netstack terminating the connections opened inside the
// tunnel, and the loops between them (netstack to peers, carrier to
// peers, the protocol timers). The loops and the carrier share one strand;
// the netstack runs on a strand of its own and is reached by requests.
// Dropping the last reference stops everything.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "common/wake_signal.h"
#include "proxy/wireguard/options.h"
#include "wg-netstack/netstack.h"

namespace quarn::wg {

// Moves encrypted datagrams: the engine's own UDP sockets, or a packet
// connection of another proxy. Used on the session's strand only.
class TunnelClock;

class WireGuardTransport {
 public:
  virtual ~WireGuardTransport() = default;
  virtual Task<QResult<void>> send(ConstByteSpan datagram, SocketAddr to) = 0;
  virtual Task<QResult<PacketFrom>> recv(ByteSpan buf) = 0;
  // Ends the carrier; a waiting recv fails.
  virtual void close() = 0;
  // Datagrams dropped before decoding (zero-length and other too short ones).
  virtual std::uint64_t dropped_datagrams() const noexcept { return 0; }
  // The carrier's own socket addresses, where it has sockets.
  virtual std::vector<SocketAddr> local_addresses() const { return {}; }
};

// The carrier over another proxy's packet connection (chaining): closing
// it closes that connection.
std::shared_ptr<WireGuardTransport> make_proxy_transport(PacketConnPtr packet);
// The carrier over the engine's own UDP sockets: one for each address
// family among the peers' endpoints.
Task<QResult<std::shared_ptr<WireGuardTransport>>> make_direct_transport(std::vector<SocketAddr> endpoints);

// A DNS server entry of the options: a socket address (a bare address
// means port 53), a host name and port to resolve, or a refusal text for a
// transport other than plain UDP.
struct DnsServerEntry {
  std::optional<SocketAddr> address;
  std::string host;
  std::uint16_t port = 53;
  std::optional<std::string> refused;  // the entry, for the refusal
};
DnsServerEntry parse_dns_server_entry(std::string_view entry);

// The peer a packet to `destination` goes to: the one whose allowed
// networks hold it with the longest prefix, the last of equals; -1 for none.
int choose_peer(const std::vector<std::vector<IpNet>>& allowed, const IpAddr& destination) noexcept;
// The destination address of an IP packet, if it has one.
std::optional<IpAddr> packet_destination(std::span<const std::uint8_t> packet) noexcept;
// Writes a peer's reserved bytes into a datagram (bytes 1 to 3).
void write_reserved(std::span<std::uint8_t> datagram, const std::array<std::uint8_t, 3>& reserved) noexcept;

class WireGuardSession : public std::enable_shared_from_this<WireGuardSession> {
 public:
  // Resolves the peers, builds the carrier (the engine's UDP sockets when
  // `transport` is empty), starts the netstack with the local addresses
  // and the loops on `executor`. The peers' protocol reads time from
  // `clock` (the system's when empty).
  static Task<QResult<std::shared_ptr<WireGuardSession>>> connect(std::shared_ptr<const WireGuardOptions> options,
                                                                   std::shared_ptr<WireGuardTransport> transport,
                                                                   const DialContext& ctx,
                                                                   boost::asio::any_io_executor executor,
                                                                   std::shared_ptr<TunnelClock> clock = nullptr);
  ~WireGuardSession();
  WireGuardSession(const WireGuardSession&) = delete;
  WireGuardSession& operator=(const WireGuardSession&) = delete;

  // Idempotent; never waits.
  void stop() noexcept;
  bool running() const noexcept { return running_.load(); }

  const std::vector<IpAddr>& local_addresses() const noexcept { return local_addresses_; }
  const wgnet::NetstackHandle& netstack() const noexcept { return netstack_; }
  // The first local address of `destination`'s version.
  QResult<IpAddr> local_address_for(const IpAddr& destination) const;
  // The metadata's destination: its address, or its host resolved by the
  // engine or, with remote-dns-resolve, by the DNS servers inside the tunnel.
  Task<QResult<SocketAddr>> resolve_destination(const Metadata& metadata, const DialContext& ctx);
  // One DNS-over-UDP question through the tunnel: the A or AAAA addresses.
  Task<QResult<std::vector<IpAddr>>> query_remote_dns_record(SocketAddr server, std::string name, bool aaaa);
  // The next local port (49152..=65535; the counter wraps).
  std::uint16_t allocate_port() noexcept;
  void set_next_port(std::uint16_t v) noexcept { next_port_.store(v); }

  struct Loops;

 private:
  WireGuardSession() = default;

  std::vector<IpAddr> local_addresses_;
  std::vector<std::string> dns_servers_;
  bool remote_dns_resolve_ = false;
  wgnet::NetstackHandle netstack_;
  wgnet::NetstackTask netstack_task_;
  std::shared_ptr<Loops> loops_;
  std::atomic<std::uint16_t> next_port_{49152};
  std::atomic<bool> running_{true};
};

// TCP inside a session.
class WireGuardTcpConn final : public ProxyConn {
 public:
  WireGuardTcpConn(std::unique_ptr<wgnet::TcpStream> stream, std::shared_ptr<WireGuardSession> session)
      : stream_(std::move(stream)), session_(std::move(session)) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  // Half-closes: the destination sees the end of the request, reading goes on.
  Task<IoResult<void>> poll_shutdown() override;
  std::string remote_destination() const override;

 private:
  std::unique_ptr<wgnet::TcpStream> stream_;
  std::shared_ptr<WireGuardSession> session_;
};

// UDP inside a session.
class WireGuardPacketConn final : public ProxyPacketConn {
 public:
  WireGuardPacketConn(SocketAddr destination, std::shared_ptr<wgnet::UdpSocket> socket,
                      std::shared_ptr<WireGuardSession> session)
      : destination_(destination), socket_(std::move(socket)), session_(std::move(session)) {}
  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override;
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override;
  QResult<SocketAddr> local_addr() const override { return socket_->local_addr(); }
  // Wakes a waiting read, which then fails as closed.
  QResult<void> close() override;

 private:
  SocketAddr destination_;
  std::shared_ptr<wgnet::UdpSocket> socket_;
  std::shared_ptr<WireGuardSession> session_;
  std::atomic<bool> closed_{false};
  WakeSignal closing_;
};

// The two dial steps inside a session.
Task<QResult<ConnPtr>> dial_tcp_in(std::shared_ptr<WireGuardSession> session, SocketAddr destination);
Task<QResult<PacketConnPtr>> dial_udp_in(std::shared_ptr<WireGuardSession> session, SocketAddr destination);

}  // namespace quarn::wg
