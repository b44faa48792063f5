#include "proxy/trojan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/unicode.h"
#include "proxy/socks5_addr.h"
#include "transport/socket_conn.h"

namespace quarn {

namespace asio = boost::asio;

namespace trojan {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::uint16_t get_u16(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{in[0]} << 8) | in[1]);
}

}  // namespace

std::string password_key(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  std::string out(std::size_t{len} * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

QResult<Header> build_header(std::string_view key, const Metadata& metadata, std::uint8_t command) {
  const std::string_view host = metadata.host.view();
  if (host.size() > socks5::kMaxNameLen) {
    return fail(QuarnError::proxy(fmt::format("trojan: domain name too long ({} > {})", host.size(),
                                              socks5::kMaxNameLen)));
  }
  Header h;
  std::uint8_t* out = h.bytes.data();
  const std::size_t key_len = std::min(key.size(), kKeyLen);
  std::memcpy(out, key.data(), key_len);
  std::size_t n = key_len;
  out[n++] = '\r';
  out[n++] = '\n';
  out[n++] = command;
  if (!host.empty()) {
    n += socks5::encode_domain_addr(out + n, host, metadata.destination_port);
  } else {
    const IpAddr ip = metadata.destination_ip.value_or(IpAddr());
    n += socks5::encode_ip_addr(out + n, ip, metadata.destination_port);
  }
  out[n++] = '\r';
  out[n++] = '\n';
  h.size = n;
  return h;
}

std::size_t encode_frame_head(std::uint8_t* out, const SocketAddr& to, std::uint16_t length) noexcept {
  std::size_t n = socks5::encode_ip_addr(out, to.ip(), to.port());
  out[n++] = static_cast<std::uint8_t>(length >> 8);
  out[n++] = static_cast<std::uint8_t>(length & 0xFF);
  out[n++] = '\r';
  out[n++] = '\n';
  return n;
}

FrameHead parse_frame_head(ConstByteSpan data) {
  FrameHead r;
  const socks5::AddrParse a = socks5::parse_addr(data);
  if (a.status == socks5::ParseStatus::Failed) {
    r.status = FrameStatus::Failed;
    r.error = QuarnError::proxy(fmt::format("trojan udp: unknown ATYP {:#x}", a.atyp));
    return r;
  }
  if (a.status == socks5::ParseStatus::NeedMore) {
    r.size = a.size;
    return r;
  }
  if (a.addr.ip) {
    r.from = SocketAddr(*a.addr.ip, a.addr.port);
  } else {
    if (auto bad = check_utf8(a.addr.domain)) {
      r.status = FrameStatus::Failed;
      r.error = QuarnError::proxy(fmt::format("trojan udp: bad domain utf8: {}", bad->to_string()));
      return r;
    }
    r.from = SocketAddr(IpAddr::parse(a.addr.domain).value_or(IpAddr()), a.addr.port);
  }
  const std::size_t end = a.size + 4;
  if (data.size() < end) {
    r.size = end;
    return r;
  }
  const std::uint8_t* tail = data.data() + a.size;
  if (tail[2] != '\r' || tail[3] != '\n') {
    r.status = FrameStatus::Failed;
    r.error = QuarnError::proxy(fmt::format("trojan udp: expected CRLF, got [{}, {}]", tail[2], tail[3]));
    return r;
  }
  r.length = get_u16(tail);
  r.status = FrameStatus::Done;
  r.size = end;
  return r;
}

}  // namespace trojan

namespace {

// The destination as log lines print it: host and port (an IPv6 literal in
// brackets), else address and port, else ":port".
std::string destination_text(const Metadata& md) {
  if (!md.host.empty()) return socks5::join_host_port(md.host.view(), md.destination_port);
  if (md.destination_ip) return SocketAddr(*md.destination_ip, md.destination_port).to_string();
  return fmt::format(":{}", md.destination_port);
}

class TrojanPacketConn final : public ProxyPacketConn {
 public:
  explicit TrojanPacketConn(ConnPtr stream) : stream_(std::move(stream)) {}

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    AsyncMutex::Guard hold = co_await read_lock_.lock();
    if (!hold) co_return fail(QuarnError::io(io_error_from(asio::error::operation_aborted)));
    if (broken_) co_return fail(*broken_);

    std::array<std::uint8_t, trojan::kMaxFrameHeadLen> head;
    std::size_t have = 0;
    trojan::FrameHead parsed;
    for (;;) {
      parsed = trojan::parse_frame_head(ConstByteSpan(head.data(), have));
      if (parsed.status == trojan::FrameStatus::Done) break;
      if (parsed.status == trojan::FrameStatus::Failed) {
        broken_ = parsed.error;
        co_return fail(std::move(parsed.error));
      }
      auto got = co_await read_exact(*stream_, ByteSpan(head.data() + have, parsed.size - have));
      if (!got) co_return fail(QuarnError::io(std::move(got).error()));
      have = parsed.size;
    }

    const std::size_t take = std::min<std::size_t>(parsed.length, buf.size());
    auto got = co_await read_exact(*stream_, buf.first(take));
    if (!got) co_return fail(QuarnError::io(std::move(got).error()));
    // The part that does not fit is read and dropped, so the next read
    // starts at the next frame.
    std::size_t rest = parsed.length - take;
    std::array<std::uint8_t, 512> scratch;
    while (rest != 0) {
      const std::size_t chunk = std::min(rest, scratch.size());
      auto skipped = co_await read_exact(*stream_, ByteSpan(scratch.data(), chunk));
      if (!skipped) co_return fail(QuarnError::io(std::move(skipped).error()));
      rest -= chunk;
    }
    co_return PacketFrom{take, parsed.from};
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    if (data.size() > trojan::kMaxUdpPayload) {
      co_return fail(QuarnError::proxy(
          fmt::format("trojan udp: packet too large ({} > {})", data.size(), trojan::kMaxUdpPayload)));
    }
    AsyncMutex::Guard hold = co_await write_lock_.lock();
    if (!hold) co_return fail(QuarnError::io(io_error_from(asio::error::operation_aborted)));
    // One buffer per frame, kept between writes (guarded by the write lock),
    // so the frame goes out in one piece without a fresh allocation.
    frame_.resize(trojan::kMaxFrameHeadLen + data.size());
    const std::size_t head =
        trojan::encode_frame_head(frame_.data(), destination, static_cast<std::uint16_t>(data.size()));
    if (!data.empty()) std::memcpy(frame_.data() + head, data.data(), data.size());
    auto written = co_await write_all(*stream_, ConstByteSpan(frame_.data(), head + data.size()));
    if (!written) co_return fail(QuarnError::io(std::move(written).error()));
    auto flushed = co_await stream_->poll_flush();
    if (!flushed) co_return fail(QuarnError::io(std::move(flushed).error()));
    co_return data.size();
  }

  QResult<SocketAddr> local_addr() const override { return SocketAddr(); }
  QResult<void> close() override { return {}; }

 private:
  ConnPtr stream_;
  AsyncMutex read_lock_;
  AsyncMutex write_lock_;
  std::optional<QuarnError> broken_;  // guarded by the read lock
  std::vector<std::uint8_t> frame_;   // guarded by the write lock
};

}  // namespace

std::shared_ptr<TrojanAdapter> TrojanAdapter::new_with_transport(std::string name, std::string server,
                                                                 std::uint16_t port, std::string_view password,
                                                                 bool udp, transport::TransportChain transport) {
  return std::make_shared<TrojanAdapter>(std::move(name), std::move(server), port, password, udp,
                                         std::move(transport));
}

std::shared_ptr<TrojanAdapter> TrojanAdapter::new_with_transport(std::string name, std::string server,
                                                                 std::uint16_t port, std::string_view password,
                                                                 bool udp, transport::TlsLayer tls) {
  transport::TransportChain chain;
  chain.push(std::make_shared<transport::TlsTransport>(std::move(tls)));
  return new_with_transport(std::move(name), std::move(server), port, password, udp, std::move(chain));
}

TrojanAdapter::TrojanAdapter(std::string name, std::string server, std::uint16_t port, std::string_view password,
                             bool udp, transport::TransportChain transport)
    : transport_(std::move(transport)),
      name_(name),
      server_(server),
      addr_(socks5::join_host_port(server, port)),
      key_(trojan::password_key(password)),
      port_(port),
      udp_(udp) {}

Task<QResult<ConnPtr>> TrojanAdapter::secure_and_send(ConnPtr stream, const trojan::Header& header) const {
  auto secured = co_await transport_.connect(std::move(stream));
  if (!secured) co_return fail(std::move(secured).error());
  ConnPtr conn = std::move(*secured);
  auto written = co_await write_all(*conn, header.view());
  if (!written) co_return fail(QuarnError::io(std::move(written).error()));
  auto flushed = co_await conn->poll_flush();
  if (!flushed) co_return fail(QuarnError::io(std::move(flushed).error()));
  co_return std::move(conn);
}

Task<QResult<ConnPtr>> TrojanAdapter::open_with_header(const Metadata& metadata, std::uint8_t command,
                                                       const DialContext& ctx) const {
  auto header = trojan::build_header(key_, metadata, command);
  if (!header) co_return fail(std::move(header).error());
  std::string host = server_.str();
  auto socket = co_await connect_tcp_proxy_host(ctx, std::move(host), port_);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  ConnPtr conn = transport::make_socket_conn(std::move(*socket));
  co_return co_await secure_and_send(std::move(conn), *header);
}

Task<QResult<ConnPtr>> TrojanAdapter::open_over_with_header(ConnPtr stream, const Metadata& metadata,
                                                            std::uint8_t command) const {
  auto header = trojan::build_header(key_, metadata, command);
  if (!header) co_return fail(std::move(header).error());
  co_return co_await secure_and_send(std::move(stream), *header);
}

Task<QResult<ConnPtr>> TrojanAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  if (log::enabled(log::Level::Debug, kTrojanLogTarget)) {
    log::debug(kTrojanLogTarget, "Trojan connecting to {} via {}", destination_text(metadata), addr_.view());
  }
  co_return co_await open_with_header(metadata, trojan::kCmdConnect, ctx);
}

Task<QResult<PacketConnPtr>> TrojanAdapter::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  if (!udp_) co_return fail(QuarnError::not_supported("Trojan UDP is disabled for this proxy (set `udp: true`)"));
  if (log::enabled(log::Level::Debug, kTrojanLogTarget)) {
    log::debug(kTrojanLogTarget, "Trojan UDP-associating for {} via {}", destination_text(metadata), addr_.view());
  }
  auto stream = co_await open_with_header(metadata, trojan::kCmdUdpAssociate, ctx);
  if (!stream) co_return fail(std::move(stream).error());
  PacketConnPtr conn = std::make_shared<TrojanPacketConn>(std::move(*stream));
  co_return std::move(conn);
}

Task<QResult<ConnPtr>> TrojanAdapter::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext&) {
  co_return co_await open_over_with_header(std::move(stream), metadata, trojan::kCmdConnect);
}

Task<QResult<PacketConnPtr>> TrojanAdapter::connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                             const DialContext&) {
  if (!udp_) {
    stream.reset();
    co_return fail(QuarnError::not_supported("Trojan UDP is disabled for this proxy (set `udp: true`)"));
  }
  auto secured = co_await open_over_with_header(std::move(stream), metadata, trojan::kCmdUdpAssociate);
  if (!secured) co_return fail(std::move(secured).error());
  PacketConnPtr conn = std::make_shared<TrojanPacketConn>(std::move(*secured));
  co_return std::move(conn);
}

}  // namespace quarn
