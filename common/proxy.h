#pragma once
// The outbound, connection and packet-connection interfaces.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/health.h"
#include "common/metadata.h"
#include "common/resolver.h"

namespace quarn {

class Proxy;

// Byte totals of an engine splice: created by the caller with both 0,
// increased by the engine side.
struct SpliceTotals {
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::uint64_t> downloaded{0};
  // A direction has ended (the upload's FIN passed on to the socket, or the
  // socket's end of stream read): from then on the half-close timeout runs.
  std::atomic<bool> half_closed{false};
};

// A running splice on a TUN engine thread.
class EngineSpliceHandle {
 public:
  virtual ~EngineSpliceHandle() = default;
  // Completes when the splice has ended.
  virtual Task<IoResult<void>> closed() = 0;
  // Stops the splice; `closed` then completes.
  virtual void abort() = 0;
};

// Outcome of ProxyConn::splice_to_engine: a running splice, or the
// descriptor handed back when the connection declines.
struct SpliceOffer {
  std::unique_ptr<EngineSpliceHandle> handle;
  UniqueFd declined;
  bool accepted() const noexcept { return handle != nullptr; }
};

// The writer side that the relay hands to ProxyConn::poll_gather_write.
class GatherSink {
 public:
  virtual ~GatherSink() = default;
  virtual Task<IoResult<std::size_t>> write(ConstByteSpan data) = 0;
  virtual Task<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) = 0;
};

struct GatherResult {
  enum class Status : std::uint8_t { NotHandled, Written, Failed };
  Status status = Status::NotHandled;
  std::size_t written = 0;  // for Written; 0 means end of stream
  IoError error;            // for Failed

  static GatherResult not_handled() { return {}; }
  static GatherResult wrote(std::size_t n) { return {Status::Written, n, {}}; }
  static GatherResult failed(IoError e) { return {Status::Failed, 0, std::move(e)}; }
};

// One relayed TCP connection: an asynchronous byte stream owned by one task.
class ProxyConn {
 public:
  virtual ~ProxyConn() = default;

  // Reads into `buf`; 0 bytes means end of stream.
  virtual Task<IoResult<std::size_t>> poll_read(ByteSpan buf) = 0;
  // Writes part of `data`; never takes more than given.
  virtual Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) = 0;
  // Pushes out buffered bytes. Default: nothing is buffered.
  virtual Task<IoResult<void>> poll_flush();
  // Ends the write side; the read side stays usable.
  virtual Task<IoResult<void>> poll_shutdown() = 0;
  // Default: writes the first non-empty buffer.
  virtual Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs);
  virtual bool is_write_vectored() const { return false; }

  // The remote end the connection reached; empty by default.
  virtual std::string remote_destination() const { return {}; }
  // The kernel socket a TUN engine thread may take over, or -1.
  virtual int engine_socket_fd() const { return -1; }
  // Asks the connection to move its byte copying onto its engine thread with
  // the given kernel socket. Default: declines and hands the descriptor back.
  virtual SpliceOffer splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals);
  // Lets the connection write bytes it already holds straight into `sink`.
  // Default: not handled (the caller falls back to an ordinary copy).
  virtual Task<GatherResult> poll_gather_write(GatherSink& sink);
  virtual bool supports_engine_splice() const { return false; }
};

using ConnPtr = std::unique_ptr<ProxyConn>;

// Writes all of `data` (a write of 0 bytes fails with WriteZero).
Task<IoResult<void>> write_all(ProxyConn& stream, ConstByteSpan data);
// Fills all of `buf` (an end of stream first fails with UnexpectedEof).
Task<IoResult<void>> read_exact(ProxyConn& stream, ByteSpan buf);

struct PacketFrom {
  std::size_t len = 0;
  SocketAddr from;
  // The datagram was longer than the buffer: only its first `len` bytes
  // arrived (only packet connections that can tell set it).
  bool truncated = false;
};

// One UDP association through an outbound. One reader and one writer may use
// it at the same time (from coroutines on the same strand); it is shared by
// them through a shared pointer.
class ProxyPacketConn {
 public:
  virtual ~ProxyPacketConn() = default;
  // Waits for one datagram, places its payload at the start of `buf`.
  virtual Task<QResult<PacketFrom>> read_packet(ByteSpan buf) = 0;
  // Waits until a datagram is there for read_packet, without taking it, so
  // that an idle reader holds no buffer: true then. False at once when the
  // connection cannot tell (the default; read_packet then waits with the
  // reader's buffer).
  virtual Task<QResult<bool>> wait_readable();
  // Sends one datagram; returns the payload bytes sent.
  virtual Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) = 0;
  // Sends without waiting, where the connection can: `data` as datagrams of
  // `segment` bytes each (the last one possibly shorter; 0, or not below
  // the size: one datagram), all to `destination`. Nothing when it has no
  // such send (write_packet then takes them one by one); a WouldBlock I/O
  // error when it cannot take them now, in which case nothing was sent.
  virtual std::optional<QResult<void>> try_write_packets(ConstByteSpan data, std::size_t segment,
                                                         SocketAddr destination);
  virtual QResult<SocketAddr> local_addr() const = 0;
  // Releases the association; pending reads end.
  virtual QResult<void> close() = 0;
};

using PacketConnPtr = std::shared_ptr<ProxyPacketConn>;

// Every outbound and every group.
//
// Executor safety. dial_tcp, dial_udp and
// the connect_* operations may be called from any executor, not only from
// the runtime's: the rule-provider download, for one, runs on its own thread
// with a temporary runtime. An outbound that keeps pooled sessions across
// dials (HTTP/2, QUIC, multiplexers) therefore never touches a session from
// the caller's executor: the session's work always runs on the session's own
// strand, results are posted back to the caller's executor, and a session
// outlives the caller's runtime without referring to it. transport/h2_session.h
// is the model; its tests include a caller on a foreign event loop.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  virtual std::string_view name() const = 0;
  virtual AdapterType adapter_type() const = 0;
  // The server address; empty for DIRECT, REJECT and groups.
  virtual std::string_view addr() const = 0;
  virtual bool support_udp() const = 0;
  virtual Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) = 0;
  virtual Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) = 0;
  // Runs this outbound's protocol over the previous hop's stream.
  virtual Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx);
  virtual bool support_udp_over_stream() const { return false; }
  virtual Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                        const DialContext& ctx);
  virtual Task<QResult<ConnPtr>> connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                     const DialContext& ctx);
  virtual Task<QResult<PacketConnPtr>> connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                               const DialContext& ctx);
  // The member a group currently uses for this connection.
  virtual std::shared_ptr<Proxy> unwrap_proxy(const Metadata& metadata) const { return nullptr; }
  // Number of idle connections whose release was scheduled.
  virtual std::size_t release_idle_connections() { return 0; }
  virtual std::size_t release_idle_health_check_connections() { return release_idle_connections(); }
  virtual ProxyHealth& health() const = 0;

  // The concrete type, when it is T.
  template <class T>
  const T* as_any() const {
    return dynamic_cast<const T*>(this);
  }

 protected:
  // The error of the operations an outbound cannot perform:
  // "<name>: <operation> not supported".
  QuarnError not_supported_error(std::string_view operation) const;
};

// An outbound with health state, shared by name.
class Proxy : public ProxyAdapter {
 public:
  virtual bool alive() const = 0;
  virtual bool alive_for_url(std::string_view url) const = 0;
  virtual std::uint16_t last_delay() const = 0;
  virtual std::uint16_t last_delay_for_url(std::string_view url) const = 0;
  virtual std::vector<DelayHistory> delay_history() const = 0;
  // A group's member names.
  virtual std::optional<std::vector<std::string>> members() const { return std::nullopt; }
  // The name of the member a group routes through now.
  virtual std::optional<std::string> current() const { return std::nullopt; }
};

using ProxyPtr = std::shared_ptr<Proxy>;

}  // namespace quarn
