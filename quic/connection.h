#pragma once
// The client side of QUIC (on ngtcp2 and the engine's BoringSSL): an
// endpoint owns one UDP socket and the connections made through it, which it
// tells apart by connection ID; a connection carries bidirectional and
// unidirectional streams and datagrams.
//
// Threads: an endpoint and its connections live on one strand of the event
// loop the endpoint was started on; a driver coroutine there reads the
// socket, and one per connection runs its timers and sends. Callers may be
// on any executor, another event loop included: every operation runs on the
// endpoint's strand and its result is posted back to the caller's executor.
// A caller that stops waiting (cancellation) gets Interrupted and leaves
// the stream as it was: what a write took is still sent, a read loses
// nothing. A connect given up drops its half-made connection. No exception
// crosses a callback of the C libraries.
//
// Flow control: receive credit is granted as the application reads, so a
// slow reader stops its peer. The windows can be changed on a live
// connection: a larger one is announced at once (to open streams too), a
// smaller one holds back the credit of the reads that follow until it is
// paid for. Bytes written to a stream stay buffered until the peer
// acknowledged them; a writer waits while `send_buffer` bytes are pending.
//
// Errors: ConnectionAborted once the connection has ended (its reason as the
// text), ConnectionReset for a stream the peer reset, TimedOut for an idle
// timeout, InvalidInput for a datagram larger than the connection allows,
// Interrupted when the caller's wait was cancelled.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/proxy.h"
#include "quic/udp_socket.h"

namespace quarn::quic {

class EndpointCore;
class ConnectionCore;
struct StreamState;

// How the server's certificate is checked. With `verify_chain` the chain
// must lead to the built-in roots (transport/tls_roots.h) and name the
// server; a set pin (SHA-256 of the end-entity certificate) is checked in
// every case, `verify_chain` or not. The handshake signature is always
// verified.
struct Verification {
  bool verify_chain = true;
  std::optional<std::array<std::uint8_t, 32>> pin;
  // Further trusted roots (DER) for the chain check, besides the built-in
  // ones.
  std::vector<std::vector<std::uint8_t>> additional_roots;
  // A REALITY entry registered for the server name (transport's REALITY
  // registry) turns the connection into a REALITY one: its ClientHello is
  // sealed and the certificate check is the REALITY signature alone; a
  // failed check ends the handshake with alert 42 (bad_certificate).
  bool reality_by_server_name = false;
};

// A congestion controller the application supplies in place of ngtcp2's
// own (CUBIC). One object per connection, called on the connection's
// strand; it reads and sets the connection's `Window`. It must not throw.
class CongestionController {
 public:
  struct Window {
    std::uint64_t cwnd = 0;  // set by the controller
    // Bytes per nanosecond; 0 leaves pacing to ngtcp2.
    double pacing_rate = 0;
    std::uint64_t bytes_in_flight = 0;
    std::size_t max_udp_payload = 0;
    std::chrono::nanoseconds smoothed_rtt{0}, min_rtt{0}, latest_rtt{0};
  };
  struct Packet {
    std::int64_t number = 0;
    std::size_t bytes = 0;
    std::chrono::nanoseconds sent{0};  // on the connection's clock
    bool app_limited = false;
  };
  struct Ack {
    std::uint64_t bytes_delivered = 0;
    std::uint64_t bytes_lost = 0;
    std::uint64_t prior_bytes_in_flight = 0;
    std::chrono::nanoseconds rtt{0};
  };
  using Time = std::chrono::nanoseconds;

  virtual ~CongestionController() = default;
  virtual void on_sent(Window&, const Packet&) {}
  virtual void on_acked(Window&, const Packet&, Time) {}
  virtual void on_lost(Window&, const Packet&, Time) {}
  virtual void on_ack(Window&, const Ack&, Time) {}
  virtual void on_rtt_sample(Window&, Time) {}
  // Loss in a flight sent at `sent`.
  virtual void on_congestion(Window&, Time sent, Time) {}
  virtual void on_persistent_congestion(Window&, Time) {}
  virtual void on_spurious_congestion(Window&, Time) {}
  virtual void reset(Window&, Time) {}
};

using CongestionControllerFactory = std::function<std::unique_ptr<CongestionController>()>;

struct TransportConfig {
  // Receive windows: per stream and for the whole connection.
  std::uint64_t stream_receive_window = 8u << 20;
  std::uint64_t connection_receive_window = 4u << 20;
  // Unacknowledged bytes a stream's writer may have pending.
  std::size_t send_buffer = 2u << 20;
  std::uint64_t max_bidi_streams = 1024;
  std::uint64_t max_uni_streams = 1024;
  std::chrono::milliseconds idle_timeout{30000};
  // 0: no keep-alive.
  std::chrono::milliseconds keep_alive{10000};
  std::chrono::milliseconds initial_rtt{333};
  // Datagrams: the largest frame accepted (0: datagrams off) and the bytes
  // each direction may queue; beyond it the oldest received datagram is
  // dropped, and a send reports WouldBlock.
  std::uint64_t max_datagram_frame_size = 65535;
  std::size_t datagram_queue_bytes = 1u << 20;
  // Upper bound of path MTU discovery (UDP payload bytes).
  std::size_t max_udp_payload = 1452;
  // The congestion window a connection starts with, in bytes (0: the
  // controller's own, from the packet size).
  std::uint64_t initial_window = 0;
  // ngtcp2's own congestion controllers.
  enum class Congestion : std::uint8_t { Cubic, Reno, Bbr };
  Congestion congestion = Congestion::Cubic;
  // Off: packets stay at the 1200-byte minimum, nothing is probed.
  bool path_mtu_discovery = true;
  // How long the handshake may take; 0: the idle timeout (or no limit when
  // that is 0 too: the peer's idle timeout then governs).
  std::chrono::milliseconds handshake_timeout{0};
  // Makes each connection's controller, which then replaces `congestion`;
  // empty: the built-in one.
  CongestionControllerFactory congestion_controller;
};

// What a later connection needs to resume a session and send 0-RTT data:
// the last session ticket of each server name and the transport parameters
// the server announced with it. Shared by connections on any thread.
class SessionCache {
 public:
  struct Entry;  // the ticket and the parameters (defined with the connection)

  SessionCache();
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  std::size_t size() const;
  std::shared_ptr<const Entry> find(const std::string& server_name) const;
  void store(const std::string& server_name, std::shared_ptr<const Entry> entry);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

struct ClientConfig {
  // Sent as SNI (unless `send_sni` is off) and checked against the
  // certificate.
  std::string server_name;
  bool send_sni = true;
  std::vector<std::string> alpn;
  Verification verification;
  TransportConfig transport;
  // Tickets received are stored here, and a stored one resumes the session.
  std::shared_ptr<SessionCache> session_cache;
  // With a stored ticket: send 0-RTT data. `connect` then returns before the
  // handshake has finished, and streams opened at once travel as early data
  // (see Connection::early_data).
  bool early_data = false;
};

// What became of a connection's 0-RTT data.
enum class EarlyData : std::uint8_t {
  NotAttempted,
  Accepted,
  // Streams opened before the handshake finished were dropped (their
  // operations fail with ConnectionReset); open them again.
  Rejected,
};

struct ConnectionStats {
  std::uint64_t udp_tx_bytes = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_rx_datagrams = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::size_t max_udp_payload = 0;
  // Packets declared lost and their bytes (path MTU probes apart).
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  // Receive calls on the connection's endpoint that brought datagrams.
  std::uint64_t udp_rx_ios = 0;
  // Path MTU probes sent and declared lost; black holes detected (the MTU
  // lowered again: never, with this QUIC implementation).
  std::uint64_t mtu_probes_sent = 0;
  std::uint64_t mtu_probes_lost = 0;
  std::uint64_t black_holes = 0;
  // Flow-control frames received and sent, and ACK frames sent.
  std::uint64_t rx_data_blocked = 0;
  std::uint64_t rx_stream_data_blocked = 0;
  std::uint64_t tx_max_data = 0;
  std::uint64_t tx_max_stream_data = 0;
  std::uint64_t tx_acks = 0;
};

// One stream. Reading a unidirectional stream of ours, or writing one of
// the peer's, fails with BrokenPipe. Dropping it resets what is still open
// (error code 0).
class Stream final : public ProxyConn {
 public:
  Stream(std::shared_ptr<ConnectionCore> core, std::shared_ptr<StreamState> state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int64_t id() const noexcept;

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // Bytes received and not read yet: what a read takes without waiting.
  Task<std::size_t> available();
  // Queues bytes (at most the free part of the send buffer; waits while it
  // is full).
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  // Waits until every queued byte was sent once.
  Task<IoResult<void>> poll_flush() override;
  // Ends our side after the queued bytes (FIN).
  Task<IoResult<void>> poll_shutdown() override;
  // Resets our side and asks the peer to stop sending, with `code`.
  Task<void> reset(std::uint64_t code);

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<StreamState> state_;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core);
  // Closes the connection (application error code 0) unless it ended already.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Open streams; each waits while the peer's stream limit is reached.
  Task<IoResult<std::unique_ptr<Stream>>> open_bidi_stream();
  Task<IoResult<std::unique_ptr<Stream>>> open_uni_stream();
  // The next unidirectional stream the peer opened.
  Task<IoResult<std::unique_ptr<Stream>>> accept_uni_stream();

  // Queues one datagram (WouldBlock when the queue is full, InvalidInput
  // when it exceeds max_datagram_size()).
  Task<IoResult<void>> send_datagram(ConstByteSpan data);
  // The next received datagram.
  Task<IoResult<std::vector<std::uint8_t>>> read_datagram();
  // The largest datagram payload that fits a packet now (0: the peer takes
  // no datagrams).
  std::size_t max_datagram_size() const noexcept;
  // The peer announced that it takes datagrams (known once the handshake
  // brought its transport parameters).
  bool peer_takes_datagrams() const noexcept;

  // Keying material exported from the TLS session (RFC 5705 / 8446).
  Task<IoResult<std::vector<std::uint8_t>>> export_keying_material(std::string label,
                                                                   std::vector<std::uint8_t> context,
                                                                   std::size_t length);
  // The ALPN protocol the server chose.
  std::string alpn() const;
  // Waits for the handshake, then tells whether 0-RTT data was sent and
  // whether the server took it.
  Task<IoResult<EarlyData>> early_data();

  // Live receive windows (per stream, for the whole connection); see the
  // flow-control note above.
  Task<void> set_stream_receive_window(std::uint64_t bytes);
  Task<void> set_connection_receive_window(std::uint64_t bytes);

  ConnectionStats stats() const;
  // Why the connection ended; nothing while it is open.
  std::optional<std::string> close_reason() const;
  // Sends CONNECTION_CLOSE with an application error code and reason.
  Task<void> close(std::uint64_t code, std::string reason);

 private:
  std::shared_ptr<ConnectionCore> core_;
};

class Endpoint {
 public:
  // Takes the socket and starts reading it on a fresh strand of `ex`'s loop.
  static std::shared_ptr<Endpoint> start(const boost::asio::any_io_executor& ex, UdpSocketPtr socket);
  // The socket is closed once this handle and every connection are gone.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Connects and waits for the handshake. Failures: the TLS or QUIC reason
  // (ConnectionAborted, PermissionDenied for a refused certificate),
  // TimedOut when the handshake did not finish within the idle timeout.
  Task<IoResult<std::shared_ptr<Connection>>> connect(SocketAddr server, ClientConfig config);

  explicit Endpoint(std::shared_ptr<EndpointCore> core);

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace quarn::quic
