#include "listener/socks5_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/log.h"
#include "common/text.h"
#include "listener/accept_loop.h"
#include "listener/http_inbound.h"
#include "listener/sniff_stream.h"
#include "listener/sniffer.h"
#include "listener/socks5_udp.h"
#include "listener/socks5_wire.h"
#include "transport/socket_conn.h"

namespace quarn::listener {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace w = socks5_wire;

namespace {

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return io_error_from(ec).to_string();
}

using Deadline = std::chrono::steady_clock::time_point;

// The bytes of the negotiation, held in the handshake's frame. The longest
// message is the username/password sub-negotiation (513 bytes), read with at
// most a shortest request (7 bytes) behind it; the greeting (up to 257) and
// the request (up to 262) are shorter.
class HandshakeBuffer {
 public:
  static constexpr std::size_t kCapacity = kSocks5HandshakeBytes;

  std::size_t size() const noexcept { return size_; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  operator ConstByteSpan() const noexcept { return ConstByteSpan(bytes_.data(), size_); }
  // Grows (uninitialised bytes) or shrinks; never past the capacity.
  void resize(std::size_t n) noexcept { size_ = std::min(n, kCapacity); }
  // Drops the first `n` bytes.
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    std::memmove(bytes_.data(), bytes_.data() + n, size_ - n);
    size_ -= n;
  }

 private:
  std::array<std::uint8_t, kCapacity> bytes_;
  std::size_t size_ = 0;
};

// The fewest bytes a client can send after the greeting before any data of
// its own: a request naming a one-letter host (7 bytes; with
// username/password the sub-negotiation comes first and adds at least 3).
// Reading up to this many bytes past what is needed never takes bytes
// that belong to the relay.
constexpr std::size_t kShortestRequest = 7;
static_assert(kSocks5ExactFirstRead == 3 + kShortestRequest);

// Reads until `buf` holds `want` bytes, before the handshake's deadline,
// taking up to `at_most` bytes when the client has sent them (a client that
// sent its messages together is read with one call).
Task<Result<void, std::string>> read_to(tcp::socket& s, HandshakeBuffer& buf, std::size_t want, Deadline deadline,
                                        std::size_t at_most) {
  if (want <= buf.size()) co_return Result<void, std::string>{};
  if (want > HandshakeBuffer::kCapacity) co_return unexpected(std::string("SOCKS5 message too long"));
  const std::size_t limit = std::min(std::max(at_most, want), HandshakeBuffer::kCapacity);
  while (buf.size() < want) {
    const std::size_t have = buf.size();
    buf.resize(limit);
    auto n = co_await detail::read_some_before(s, ByteSpan(buf.data() + have, limit - have), deadline);
    buf.resize(have + (n ? *n : 0));
    if (!n && n.error().kind() == IoErrorKind::TimedOut) {
      co_return unexpected(std::string("SOCKS5 handshake timed out"));
    }
    if (!n) co_return unexpected(n.error().to_string());
    if (*n == 0) co_return unexpected(io_text(asio::error::eof));
  }
  co_return Result<void, std::string>{};
}

// Writes a whole reply. A reply the socket takes at once (the usual case
// for these few bytes) is written without suspending.
Task<Result<void, std::string>> write_bytes(tcp::socket& s, ConstByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return unexpected(IoError::last_os_error().to_string());
    break;
  }
  if (data.empty()) co_return Result<void, std::string>{};
  auto source = asio::buffer(data.data(), data.size());
  auto [ec, n] = co_await asio::async_write(s, source, kAwait);
  if (ec) co_return unexpected(io_error_from(ec).to_string());
  if (n == 0 && !data.empty()) co_return unexpected(std::string("failed to write whole buffer"));
  co_return Result<void, std::string>{};
}

Socks5Outcome fail_with(std::string text) { return Socks5Outcome{Socks5Outcome::Kind::Error, std::move(text), {}}; }

}  // namespace

Task<Socks5Outcome> handle_socks5_inner(tcp::socket& stream, const Socks5Context& ctx, ConstByteSpan already_read) {
  // A listener bound to one address knows the local end of its connections.
  SocketAddr local_addr;
  if (ctx.listen_addr && !ctx.listen_addr->ip().is_unspecified()) {
    local_addr = *ctx.listen_addr;
  } else {
    boost::system::error_code ec;
    const auto local = stream.local_endpoint(ec);
    if (ec) co_return fail_with(io_error_from(ec).to_string());
    local_addr = from_endpoint(local);
  }

  // The whole handshake, up to the request, has the head time limit.
  const Deadline deadline = std::chrono::steady_clock::now() + inbound_head_timeout();
  HandshakeBuffer buf;
  const std::size_t preloaded = std::min(already_read.size(), HandshakeBuffer::kCapacity);
  buf.resize(preloaded);
  std::copy_n(already_read.begin(), preloaded, buf.data());
  // Without a sniffer (which peeks at the payload in the socket) every read
  // takes whatever the client has sent; the bytes behind the request start
  // the payload. With one, no read goes past the shortest next message.
  const bool exact = ctx.sniffer != nullptr;
  const auto limit = [&](std::size_t next) { return exact ? next : HandshakeBuffer::kCapacity; };
  // A greeting offers at least one method (one that offers none is turned
  // away before the client may send more).
  if (auto r = co_await read_to(stream, buf, 2, deadline, limit(kSocks5ExactFirstRead)); !r) {
    co_return fail_with(r.error());
  }
  if (buf[0] != 0x05) co_return fail_with("invalid SOCKS version");
  const std::size_t nmethods = buf[1];
  const std::size_t greeting = 2 + nmethods;
  if (auto r = co_await read_to(stream, buf, greeting, deadline, limit(greeting + kShortestRequest)); !r) {
    co_return fail_with(r.error());
  }
  // What follows the greeting (sent before the method reply) stays for the
  // next message.
  const auto methods = ConstByteSpan(buf).subspan(2, nmethods);
  auto offers = [&](std::uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  const bool offers_no_auth = offers(0x00);
  const bool offers_user_pass = offers(0x02);
  buf.consume(greeting);

  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are
  // judged as the IPv4 clients they are.
  const SocketAddr client = w::unmap_v4(ctx.src_addr);
  const auto auth = auth_for_client(ctx.auth, client);
  std::optional<ShortStr> user;
  if (auth) {
    if (!offers_user_pass) {
      (void)co_await write_bytes(stream, w::kNoAcceptableMethod);
      co_return fail_with("client does not support username/password auth");
    }
    if (auto r = co_await write_bytes(stream, w::kMethodUserPass); !r) co_return fail_with(r.error());
    for (;;) {
      const auto parsed = w::parse_auth(buf);
      if (parsed.status == w::Status::NeedMore) {
        if (auto r = co_await read_to(stream, buf, parsed.size, deadline, limit(parsed.size + kShortestRequest)); !r) {
          co_return fail_with(r.error());
        }
        continue;
      }
      if (parsed.status == w::Status::Failed) {
        if (parsed.reply_failure) (void)co_await write_bytes(stream, w::kAuthFailure);
        co_return fail_with(parsed.error);
      }
      if (!auth->credentials->verify(parsed.user, parsed.password)) {
        (void)co_await write_bytes(stream, w::kAuthFailure);
        co_return fail_with(fmt::format("SOCKS5 auth failed for user {}", quote_debug(parsed.user)));
      }
      user = ShortStr(parsed.user);
      buf.consume(parsed.size);
      if (auto r = co_await write_bytes(stream, w::kAuthSuccess); !r) co_return fail_with(r.error());
      break;
    }
  } else {
    if (!offers_no_auth) {
      (void)co_await write_bytes(stream, w::kNoAcceptableMethod);
      co_return fail_with("client does not support no-auth SOCKS5");
    }
    if (auto r = co_await write_bytes(stream, w::kMethodNoAuth); !r) co_return fail_with(r.error());
  }

  w::RequestParse req;
  for (;;) {
    req = w::parse_request(buf);
    if (req.status == w::Status::Done) break;
    if (req.status == w::Status::Failed) {
      if (req.reply_failure) (void)co_await write_bytes(stream, w::kGeneralFailure);
      co_return fail_with(req.error);
    }
    if (auto r = co_await read_to(stream, buf, req.size, deadline, limit(kShortestRequest)); !r) {
      co_return fail_with(r.error());
    }
  }
  if (req.command == w::kCmdUdpAssociate) co_return Socks5Outcome{Socks5Outcome::Kind::UdpAssociate, {}, {}};
  if (req.command != w::kCmdConnect) {
    (void)co_await write_bytes(stream, w::kCommandNotSupported);
    co_return fail_with(fmt::format("unsupported SOCKS5 command: {}", req.command));
  }
  if (auto r = co_await write_bytes(stream, w::kConnectSucceeded); !r) co_return fail_with(r.error());

  Metadata metadata;
  metadata.network = Network::Tcp;
  metadata.type = InboundType::Socks5;
  metadata.source_ip = client.ip();
  metadata.source_port = client.port();
  metadata.destination_ip = req.destination.ip;
  metadata.host = req.destination.host;
  metadata.destination_port = req.destination.port;
  metadata.inbound_name = ShortStr(ctx.inbound_name);
  metadata.inbound_port = ctx.inbound_port;
  metadata.inbound_user = user;
  metadata.inbound_local_addr = local_addr;

  Socks5Outcome connect{Socks5Outcome::Kind::Connect, {}, std::move(metadata), {}};
  buf.consume(req.size);
  if (buf.size() > 0) connect.payload.assign(buf.data(), buf.data() + buf.size());
  co_return connect;
}

namespace {

// Why a dispatch ended without a connection, for the DEBUG line; empty for
// a failed dial (the dispatch logged it).
std::string_view dispatch_failure_text(const tunnel::TcpDispatchFailure& failure) {
  switch (failure.kind) {
    case tunnel::TcpDispatchFailure::Kind::Refused: return "stale fake-IP destination, refusing connection";
    case tunnel::TcpDispatchFailure::Kind::NoRule: return "no matching rule";
    case tunnel::TcpDispatchFailure::Kind::DialFailed: break;
  }
  return {};
}

}  // namespace

Task<void> handle_socks5(tcp::socket stream, Socks5Context context, ConstByteSpan already_read) {
  // The negotiation's frame ends here; only the metadata goes on. The
  // CONNECT runs in this frame: the connection's one long-lived frame of
  // its own besides the relay's.
  auto outcome = co_await handle_socks5_inner(stream, context, already_read);
  if (outcome.kind == Socks5Outcome::Kind::Connect) {
    if (context.sniffer) co_await sniff_stream(*context.sniffer, stream, outcome.metadata);
    if (log::enabled(log::Level::Debug, kSocks5LogTarget)) {
      log::debug(kSocks5LogTarget, "SOCKS5 CONNECT to {}", outcome.metadata.destination_display().to_string());
    }
    auto& inner = context.tunnel.inner();
    auto dialed = co_await tunnel::dispatch_tcp(inner, outcome.metadata);
    if (dialed && !outcome.payload.empty()) {
      // The client's first bytes, read with its request, go ahead of the
      // relay and count as its upload.
      const ConstByteSpan payload(outcome.payload.data(), outcome.payload.size());
      if (auto w = co_await write_all(*dialed->outbound, payload); !w) {
        if (log::enabled(log::Level::Debug, kSocks5LogTarget)) {
          log::debug(kSocks5LogTarget, "SOCKS5 error from {}: {}", context.src_addr.to_string(),
                     w.error().to_string());
        }
        co_return;
      }
      dialed->guard.count_upload(payload.size());
    }
    if (dialed) {
      auto inbound = transport::make_socket_conn(std::move(stream));
      co_await tunnel::relay_tcp(inner, std::move(inbound), std::move(*dialed), outcome.metadata, "SOCKS5");
      co_return;
    }
    outcome.kind = Socks5Outcome::Kind::Finished;
    if (const auto text = dispatch_failure_text(dialed.error()); !text.empty()) {
      outcome.kind = Socks5Outcome::Kind::Error;
      outcome.error = text;
    }
  }
  if (outcome.kind == Socks5Outcome::Kind::Error) {
    if (log::enabled(log::Level::Debug, kSocks5LogTarget)) {
      log::debug(kSocks5LogTarget, "SOCKS5 error from {}: {}", context.src_addr.to_string(), outcome.error);
    }
  } else if (outcome.kind == Socks5Outcome::Kind::UdpAssociate) {
    auto result = co_await handle_udp_associate(stream, context.src_addr, context.tunnel, context.inbound_name,
                                                context.sniffer, context.inbound_port);
    if (!result && log::enabled(log::Level::Debug, kSocks5LogTarget)) {
      log::debug(kSocks5LogTarget, "SOCKS5 UDP ASSOCIATE error from {}: {}", context.src_addr.to_string(),
                 result.error().to_string());
    }
  }
}

}  // namespace quarn::listener
