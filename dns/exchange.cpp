#include "dns/exchange.h"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/text.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kHeaderSize = 12;

// Checks a stream answer and hands it back.
ClientResult<Bytes> checked_answer(ConstByteSpan query, IoResult<Bytes> answer) {
  if (!answer) return client_fail(ClientError::io(std::move(answer).error()));
  if (auto why = response_mismatch(query, *answer)) return client_fail(ClientError::invalid_response(std::string(*why)));
  return std::move(*answer);
}

std::shared_ptr<const transport::GeneralTlsConfig> build_client_config(std::vector<std::string> alpn) {
  transport::TlsConfig config;
  config.alpn = std::move(alpn);
  auto built = transport::build_general_tls_config(config);
  if (!built) return nullptr;
  return std::move(*built);
}

}  // namespace

// ---- ClientError ----------------------------------------------------------

ClientError ClientError::io(IoError e) {
  ClientError c;
  c.kind_ = Kind::Io;
  c.io_ = std::move(e);
  return c;
}
ClientError ClientError::proto(Error e) {
  ClientError c;
  c.kind_ = Kind::Proto;
  c.codec_ = e;
  return c;
}
ClientError ClientError::decode(Error e) {
  ClientError c;
  c.kind_ = Kind::Decode;
  c.codec_ = e;
  return c;
}
ClientError ClientError::timeout(std::chrono::nanoseconds d) {
  ClientError c;
  c.kind_ = Kind::Timeout;
  c.duration_ = d;
  return c;
}
ClientError ClientError::invalid_response(std::string reason) {
  ClientError c;
  c.kind_ = Kind::InvalidResponse;
  c.text_ = std::move(reason);
  return c;
}
ClientError ClientError::tls(std::string text) {
  ClientError c;
  c.kind_ = Kind::Tls;
  c.text_ = std::move(text);
  return c;
}
ClientError ClientError::http2(std::string text) {
  ClientError c;
  c.kind_ = Kind::Http2;
  c.text_ = std::move(text);
  return c;
}
ClientError ClientError::http2_not_negotiated() {
  ClientError c;
  c.kind_ = Kind::Http2NotNegotiated;
  return c;
}
ClientError ClientError::upstream_rcode(Rcode code) {
  ClientError c;
  c.kind_ = Kind::UpstreamRcode;
  c.rcode_ = code;
  return c;
}

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + io_.to_string();
    case Kind::Proto:
      return "dns proto: " + codec_.to_string();
    case Kind::Decode:
      return "dns decode: " + codec_.to_string();
    case Kind::Timeout:
      return "query timed out after " + format_duration(duration_);
    case Kind::InvalidResponse:
      return "invalid response: " + text_;
    case Kind::Tls:
      return "tls: " + text_;
    case Kind::Http2:
      return "http/2: " + text_;
    case Kind::Http2NotNegotiated:
      return "doh upstream did not negotiate HTTP/2";
    case Kind::UpstreamRcode:
      return "upstream returned rcode " + dns::to_string(rcode_);
  }
  return {};
}

// ---- Answer check -----------------------------------------------------------

std::optional<std::string_view> response_mismatch(ConstByteSpan query, ConstByteSpan response) noexcept {
  constexpr std::string_view kQuestion = "response question mismatch";
  if (response.size() < kHeaderSize) return "response shorter than header";
  if (query.size() < kHeaderSize || query[0] != response[0] || query[1] != response[1]) {
    return "response id mismatch";
  }
  if ((response[2] & 0x80) == 0) return "response is not an answer";
  unsigned q_count = query[4] << 8 | query[5];
  unsigned r_count = response[4] << 8 | response[5];
  unsigned rcode = response[3] & 0x0F;
  if (r_count == 0 && rcode != 0 && rcode != 3) return std::nullopt;
  if (q_count != r_count) return kQuestion;

  auto lower = [](std::uint8_t c) -> std::uint8_t { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  std::size_t pos = kHeaderSize;  // the same offset in both: the first name cannot be compressed
  for (unsigned i = 0; i < q_count; ++i) {
    while (true) {
      if (pos >= query.size() || pos >= response.size()) return kQuestion;
      std::uint8_t len = query[pos];
      if (response[pos] != len || len > 63) return kQuestion;
      ++pos;
      if (len == 0) break;
      if (pos + len > query.size() || pos + len > response.size()) return kQuestion;
      for (std::size_t k = pos; k < pos + len; ++k) {
        if (lower(query[k]) != lower(response[k])) return kQuestion;
      }
      pos += len;
    }
    if (pos + 4 > query.size() || pos + 4 > response.size()) return kQuestion;
    for (std::size_t k = pos; k < pos + 4; ++k) {
      if (query[k] != response[k]) return kQuestion;
    }
    pos += 4;
  }
  return std::nullopt;
}

// ---- Exchanges --------------------------------------------------------------

Task<IoResult<Bytes>> dot_exchange_on_stream(ProxyConn& stream, ConstByteSpan query) {
  if (query.size() > 65535) co_return io_fail(IoErrorKind::InvalidInput, "dns message too large");
  std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(query.size() >> 8),
                                     static_cast<std::uint8_t>(query.size() & 0xFF)};
  ConstByteSpan prefix_span(prefix);
  if (auto w = co_await write_all(stream, prefix_span); !w) co_return unexpected(std::move(w).error());
  if (auto w = co_await write_all(stream, query); !w) co_return unexpected(std::move(w).error());
  if (auto f = co_await stream.poll_flush(); !f) co_return unexpected(std::move(f).error());

  std::array<std::uint8_t, 2> len_buf{};
  ByteSpan len_span(len_buf);
  if (auto r = co_await read_exact(stream, len_span); !r) co_return unexpected(std::move(r).error());
  Bytes answer(static_cast<std::size_t>(len_buf[0] << 8 | len_buf[1]));
  ByteSpan answer_span(answer);
  if (auto r = co_await read_exact(stream, answer_span); !r) co_return unexpected(std::move(r).error());
  co_return answer;
}

Task<ClientResult<Bytes>> tcp_exchange(SocketAddr server, ConstByteSpan query) {
  auto socket = co_await connect_tcp(server);
  if (!socket) co_return client_fail(ClientError::io(std::move(socket).error()));
  ConnPtr conn = transport::make_socket_conn(std::move(*socket));
  auto answer = co_await dot_exchange_on_stream(*conn, query);
  co_return checked_answer(query, std::move(answer));
}

Task<ClientResult<Bytes>> udp_exchange(SocketAddr server, ConstByteSpan query) {
  BindAddr local(SocketAddr(IpAddr::unspecified(server.ip().family()), 0));
  auto socket = co_await bind_udp_for_destination(std::move(local), server.ip());
  if (!socket) co_return client_fail(ClientError::io(std::move(socket).error()));

  const asio::ip::udp::endpoint endpoint = to_udp_endpoint(server);
  auto [connect_ec] = co_await socket->async_connect(endpoint, kAwait);
  if (connect_ec) co_return client_fail(ClientError::io(io_error_from(connect_ec)));

  const asio::const_buffer out = asio::buffer(query.data(), query.size());
  auto [send_ec, sent] = co_await socket->async_send(out, kAwait);
  if (send_ec) co_return client_fail(ClientError::io(io_error_from(send_ec)));
  (void)sent;

  // One byte more than the receive size: a datagram that fills it did not
  // fit, and is treated as truncated rather than cut.
  Bytes buf(kUdpReceiveSize + 1);
  const asio::mutable_buffer in = asio::buffer(buf.data(), buf.size());
  while (true) {
    auto [recv_ec, n] = co_await socket->async_receive(in, kAwait);
    if (recv_ec) co_return client_fail(ClientError::io(io_error_from(recv_ec)));
    if (n < kHeaderSize) co_return client_fail(ClientError::invalid_response("udp response shorter than header"));
    ConstByteSpan datagram(buf.data(), n);
    // Not the answer to this query (stray, late or forged): keep reading;
    // the caller's deadline bounds the wait.
    if (response_mismatch(query, datagram)) continue;
    if ((buf[2] & 0x02) != 0 || n > kUdpReceiveSize) {
      boost::system::error_code ignored;
      socket->close(ignored);
      co_return co_await tcp_exchange(server, query);
    }
    buf.resize(n);
    co_return buf;
  }
}

Task<ClientResult<std::unique_ptr<transport::TlsStream>>> upstream_tls_connect(
    ConnPtr lower, std::string_view server_name, std::shared_ptr<const transport::GeneralTlsConfig> config) {
  auto name = transport::ServerName::parse(server_name);
  if (!name) co_return client_fail(ClientError::tls(fmt::format("invalid SNI: {}", name.error())));
  if (!config) co_return client_fail(ClientError::tls("no TLS client configuration"));
  transport::GeneralTlsInner inner{std::move(*name), std::move(config)};
  auto stream = co_await transport::GeneralTlsStream::connect(std::move(inner), std::move(lower));
  if (!stream) {
    const transport::TransportError& e = stream.error();
    std::string text = e.kind() == transport::TransportError::Kind::Io ? e.io_error().to_string() : e.message();
    co_return client_fail(ClientError::tls(std::move(text)));
  }
  co_return std::unique_ptr<transport::TlsStream>(std::move(*stream));
}

Task<ClientResult<Bytes>> dot_exchange(SocketAddr server, std::string server_name,
                                       std::shared_ptr<const transport::GeneralTlsConfig> config,
                                       ConstByteSpan query) {
  auto socket = co_await connect_tcp(server);
  if (!socket) co_return client_fail(ClientError::io(std::move(socket).error()));
  auto stream = co_await upstream_tls_connect(transport::make_socket_conn(std::move(*socket)), server_name,
                                              std::move(config));
  if (!stream) co_return client_fail(std::move(stream).error());
  auto answer = co_await dot_exchange_on_stream(**stream, query);
  co_return checked_answer(query, std::move(answer));
}

std::string socket_label(const SocketAddr& addr, std::uint16_t default_port) {
  if (addr.port() == default_port) return addr.ip().to_string();
  if (addr.is_v4()) return fmt::format("{}:{}", addr.ip().to_string(), addr.port());
  if (addr.scope_id() != 0) return fmt::format("[{}%{}]:{}", addr.ip().to_string(), addr.scope_id(), addr.port());
  return fmt::format("[{}]:{}", addr.ip().to_string(), addr.port());
}

std::shared_ptr<const transport::GeneralTlsConfig> tls_client_config(std::string_view label) {
  if (label == "dot") {
    static const auto dot = build_client_config({"dot"});
    return dot;
  }
  if (label == "doh_http_1_1") {
    static const auto doh_http_1_1 = build_client_config({"http/1.1"});
    return doh_http_1_1;
  }
  static const auto doh = build_client_config({"h2", "http/1.1"});
  return doh;
}

}  // namespace quarn::dns
