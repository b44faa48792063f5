#pragma once
// The message vocabulary between a netstack task and its users: requests
// carrying one command of five families, the one response each request
// gets on its own reply channel, the two handle kinds and the netstack
// error with its reasons and kinds. Debug forms never show payload bytes,
// only their length (`buf_len`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "common/net.h"
#include "common/oneshot.h"
#include "netstack/packet.h"
#include "wg-netstack/stack.h"

namespace quarn::wgnet {

using ipstack::SocketHandle;
// A shared immutable byte buffer (payloads of sends and receives).
using SharedBytes = netstack::Packet;

struct ListenerHandle {
  std::size_t value = 0;
  friend auto operator<=>(const ListenerHandle&, const ListenerHandle&) = default;
};

enum class BadRequestReason : std::uint8_t { Unaddressable, BigPacket, ZeroSizeBuffer, WrongIpVersion };
enum class InternalErrorKind : std::uint8_t {
  InvalidSocketState,
  InternalResponseMismatch,
  InternalChannelClosed,
  BadListenerHandle,
  BadSocketHandle,
  BufferFull,
};

class Error {
 public:
  enum class Kind : std::uint8_t { BadRequest, Internal, ConnectionReset };

  static Error bad_request(BadRequestReason r) noexcept { return Error(Kind::BadRequest, std::uint8_t(r)); }
  static Error internal(InternalErrorKind k) noexcept { return Error(Kind::Internal, std::uint8_t(k)); }
  static Error connection_reset() noexcept { return Error(Kind::ConnectionReset, 0); }

  Kind kind() const noexcept { return kind_; }
  BadRequestReason reason() const noexcept { return BadRequestReason(detail_); }
  InternalErrorKind internal_kind() const noexcept { return InternalErrorKind(detail_); }

  std::string to_string() const;
  std::string debug_string() const;
  // The byte-stream form: BadRequest becomes invalid input (reason not
  // kept), Internal an error carrying this text, ConnectionReset a reset.
  IoError to_io_error() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::uint8_t d) noexcept : kind_(k), detail_(d) {}
  Kind kind_;
  std::uint8_t detail_;
};

// ---- commands -------------------------------------------------------------------

struct SetIps {
  std::vector<IpAddr> new_ips;
};
using StackControlCommand = std::variant<SetIps>;

struct TcpListenListen {
  SocketAddr local_endpoint;
};
struct TcpListenAccept {
  ListenerHandle handle;
};
struct TcpListenClose {
  ListenerHandle handle;
};
using TcpListenCommand = std::variant<TcpListenListen, TcpListenAccept, TcpListenClose>;

struct TcpConnect {
  SocketAddr local_endpoint;
  SocketAddr remote_endpoint;
};
struct TcpRecv {
  std::optional<std::size_t> max_len;
};
struct TcpSend {
  SharedBytes buf;
};
struct TcpClose {};
// Sends FIN; reading goes on.
struct TcpShutdown {};
using TcpStreamCommand = std::variant<TcpConnect, TcpRecv, TcpSend, TcpClose, TcpShutdown>;

struct UdpBind {
  SocketAddr endpoint;
};
struct UdpSend {
  SocketAddr endpoint;
  SharedBytes buf;
};
struct UdpRecv {
  std::optional<std::size_t> max_len;  // absent or at least 1
};
struct UdpClose {};
using UdpCommand = std::variant<UdpBind, UdpSend, UdpRecv, UdpClose>;

struct RawOpen {
  std::uint8_t ip_version = 4;
  std::uint8_t protocol = 0;
};
struct RawSend {
  SharedBytes buf;
};
struct RawRecv {
  std::optional<std::size_t> max_len;
};
struct RawClose {};
using RawCommand = std::variant<RawOpen, RawSend, RawRecv, RawClose>;

using Command = std::variant<StackControlCommand, TcpListenCommand, TcpStreamCommand, UdpCommand, RawCommand>;

// ---- responses ------------------------------------------------------------------

struct UdpBound {
  SocketHandle handle;
  SocketAddr local;
};
struct UdpRecvFrom {
  SocketAddr remote;
  std::vector<std::uint8_t> buf;
  std::optional<std::size_t> truncated;
};
using UdpResponse = std::variant<UdpBound, UdpRecvFrom>;

struct TcpListening {
  ListenerHandle handle;
};
struct TcpAccepted {
  SocketAddr remote;
  SocketHandle handle;
};
using TcpListenResponse = std::variant<TcpListening, TcpAccepted>;

struct TcpConnected {
  SocketHandle handle;
};
struct TcpSent {
  std::size_t n = 0;
};
struct TcpReceived {
  std::vector<std::uint8_t> buf;
};
struct TcpFinished {};
using TcpStreamResponse = std::variant<TcpConnected, TcpSent, TcpReceived, TcpFinished>;

struct RawOpened {
  SocketHandle handle;
};
struct RawReceived {
  std::vector<std::uint8_t> buf;
  std::optional<std::size_t> truncated;
};
using RawResponse = std::variant<RawOpened, RawReceived>;

struct Ok {};
struct WouldBlock {
  std::optional<SocketHandle> handle;
  Command command;
};

using Response = std::variant<Ok, Error, WouldBlock, UdpResponse, TcpListenResponse, TcpStreamResponse, RawResponse>;

struct Request {
  std::optional<SocketHandle> handle;
  Command command;
  OneshotSender<Response> reply;
};

std::string debug_string(const ListenerHandle& h);
std::string debug_string(const SocketHandle& h);
std::string debug_string(const std::optional<SocketHandle>& h);
std::string debug_string(const Command& c);
std::string debug_string(const Response& r);
std::string_view to_string(BadRequestReason r) noexcept;
std::string_view to_string(InternalErrorKind k) noexcept;

}  // namespace quarn::wgnet
