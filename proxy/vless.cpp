#include "proxy/vless.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/dial.h"
#include "common/log.h"
#include "proxy/mux_cool.h"
#include "proxy/vision.h"
#include "proxy/vless_encryption.h"
#include "proxy/xudp.h"
#include "transport/socket_conn.h"
#include "transport/tls_interface.h"

namespace quarn {

namespace asio = boost::asio;

namespace vless {

QResult<std::vector<std::uint8_t>> encode_destination(const Metadata& metadata) {
  const std::string_view host = metadata.host.view();
  if (!host.empty()) {
    if (host.size() > 255) return fail(QuarnError::proxy("vless: destination domain longer than 255 bytes"));
    return xudp::encode_addr_port(host, metadata.destination_port);
  }
  if (!metadata.destination_ip) return fail(QuarnError::proxy("vless: no destination"));
  return xudp::encode_addr_port(metadata.destination_ip->to_string(), metadata.destination_port);
}

std::vector<std::uint8_t> request_header(const Uuid& user, bool vision, std::uint8_t command,
                                         std::span<const std::uint8_t> destination) {
  std::vector<std::uint8_t> h;
  h.reserve(1 + 16 + 1 + 18 + 1 + destination.size());
  h.push_back(0x00);
  h.insert(h.end(), user.begin(), user.end());
  if (vision) {
    h.push_back(0x12);
    h.push_back(0x0A);
    h.push_back(static_cast<std::uint8_t>(kVisionFlow.size()));
    h.insert(h.end(), kVisionFlow.begin(), kVisionFlow.end());
  } else {
    h.push_back(0x00);
  }
  h.push_back(command);
  if (command == kCmdTcp || command == kCmdUdp) h.insert(h.end(), destination.begin(), destination.end());
  return h;
}

}  // namespace vless

// ---- VlessConn -------------------------------------------------------------------

Task<IoResult<std::unique_ptr<VlessConn>>> VlessConn::open(ConnPtr inner, std::vector<std::uint8_t> header,
                                                           bool defer) {
  if (defer) co_return std::make_unique<VlessConn>(std::move(inner), std::move(header));
  auto written = co_await write_all(*inner, header);
  if (!written) co_return unexpected(std::move(written).error());
  auto flushed = co_await inner->poll_flush();
  if (!flushed) co_return unexpected(std::move(flushed).error());
  co_return std::make_unique<VlessConn>(std::move(inner), std::vector<std::uint8_t>{});
}

VlessConn::VlessConn(ConnPtr inner, std::vector<std::uint8_t> pending_header)
    : inner_(std::move(inner)), pending_header_(std::move(pending_header)) {}

Task<IoResult<void>> VlessConn::read_response_header() {
  while (response_ == Response::Header) {
    auto n = co_await inner_->poll_read(ByteSpan(response_head_.data() + response_count_, 2 - response_count_));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "vless: server closed before response header");
    response_count_ += *n;
    if (response_count_ < 2) continue;
    if (response_head_[0] != 0x00) {
      co_return io_fail(IoErrorKind::InvalidData,
                             fmt::format("vless: version mismatch: expected 0x00, got {:#04x}", response_head_[0]));
    }
    response_count_ = response_head_[1];
    response_ = response_count_ == 0 ? Response::Done : Response::Addons;
  }
  std::array<std::uint8_t, 255> scratch;
  while (response_ == Response::Addons) {
    auto n = co_await inner_->poll_read(ByteSpan(scratch.data(), response_count_));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "vless: EOF during addon discard");
    response_count_ -= *n;
    if (response_count_ == 0) response_ = Response::Done;
  }
  log::debug(kVlessLogTarget, "VLESS: response header consumed lazily");
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> VlessConn::poll_read(ByteSpan buf) {
  if (response_ != Response::Done) {
    auto head = co_await read_response_header();
    if (!head) co_return unexpected(std::move(head).error());
  }
  co_return co_await inner_->poll_read(buf);
}

Task<IoResult<std::size_t>> VlessConn::poll_write(ConstByteSpan data) {
  if (pending_header_.empty() || data.empty()) {
    if (data.empty()) co_return std::size_t{0};
    co_return co_await inner_->poll_write(data);
  }
  // Header and first payload leave in one write where the stream takes them
  // at once; the caller learns its count only when both are out.
  std::vector<std::uint8_t> first = std::move(pending_header_);
  pending_header_.clear();
  first.insert(first.end(), data.begin(), data.end());
  std::size_t done = 0;
  while (done < first.size()) {
    auto n = co_await inner_->poll_write(ConstByteSpan(first).subspan(done));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "vless: deferred header write returned zero");
    done += *n;
  }
  co_return data.size();
}

// ---- Standard UDP ------------------------------------------------------------------

namespace {

inline constexpr std::size_t kMaxUdpPayload = 65535;

// Datagrams to one fixed destination, each as a big-endian length and the
// payload. One reader and one writer at a time, each holding its lock for a
// whole packet.
class VlessUdpConn final : public ProxyPacketConn {
 public:
  VlessUdpConn(ConnPtr stream, SocketAddr bound) : stream_(std::move(stream)), bound_(bound) {}

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    AsyncMutex::Guard hold = co_await read_lock_.lock();
    if (!hold) co_return fail(QuarnError::io(io_error_from(asio::error::operation_aborted)));
    std::array<std::uint8_t, 2> head;
    auto got = co_await read_exact(*stream_, head);
    if (!got) co_return fail(QuarnError::io(std::move(got).error()));
    const std::size_t length = (std::size_t{head[0]} << 8) | head[1];
    if (length > buf.size()) {
      // Read and dropped, so the next read starts at the next packet.
      std::array<std::uint8_t, 1024> scratch;
      std::size_t rest = length;
      while (rest != 0) {
        const std::size_t chunk = std::min(rest, scratch.size());
        auto skipped = co_await read_exact(*stream_, ByteSpan(scratch.data(), chunk));
        if (!skipped) co_return fail(QuarnError::io(std::move(skipped).error()));
        rest -= chunk;
      }
      co_return fail(QuarnError::proxy(
          fmt::format("vless: UDP packet ({} bytes) exceeds read buffer ({} bytes)", length, buf.size())));
    }
    got = co_await read_exact(*stream_, buf.first(length));
    if (!got) co_return fail(QuarnError::io(std::move(got).error()));
    co_return PacketFrom{length, bound_};
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    if (destination != bound_) {
      co_return fail(QuarnError::not_supported(
          fmt::format("vless: standard UDP is bound to {}; use XUDP for per-packet destination {}",
                      bound_.to_string(), destination.to_string())));
    }
    if (data.size() > kMaxUdpPayload) co_return fail(QuarnError::proxy("vless: UDP packet exceeds 65535 bytes"));
    AsyncMutex::Guard hold = co_await write_lock_.lock();
    if (!hold) co_return fail(QuarnError::io(io_error_from(asio::error::operation_aborted)));
    frame_.resize(2 + data.size());
    frame_[0] = static_cast<std::uint8_t>(data.size() >> 8);
    frame_[1] = static_cast<std::uint8_t>(data.size());
    if (!data.empty()) std::memcpy(frame_.data() + 2, data.data(), data.size());
    auto written = co_await write_all(*stream_, frame_);
    if (!written) co_return fail(QuarnError::io(std::move(written).error()));
    // Each datagram is flushed: a gathering layer below would hold it.
    auto flushed = co_await stream_->poll_flush();
    if (!flushed) co_return fail(QuarnError::io(std::move(flushed).error()));
    co_return data.size();
  }

  QResult<SocketAddr> local_addr() const override {
    return fail(QuarnError::not_supported("vless standard UDP has no local UDP address"));
  }
  QResult<void> close() override { return {}; }

 private:
  ConnPtr stream_;
  SocketAddr bound_;
  AsyncMutex read_lock_;
  AsyncMutex write_lock_;
  std::vector<std::uint8_t> frame_;  // guarded by the write lock
};

const char* flow_debug(vless::Flow flow) {
  switch (flow) {
    case vless::Flow::None: return "None";
    case vless::Flow::Vision: return "Some(XtlsRprxVision)";
    case vless::Flow::VisionUdp443: return "Some(XtlsRprxVisionUdp443)";
  }
  return "None";
}

}  // namespace

// ---- VlessAdapter -------------------------------------------------------------------

std::optional<QuarnError> VlessAdapter::refuse_udp(const Metadata& metadata) const {
  if (auto destination = vless::encode_destination(metadata); !destination) return std::move(destination).error();
  if (metadata.destination_port == 443 && flow_ == vless::Flow::Vision) {
    return QuarnError::not_supported(
        "vless: xtls-rprx-vision rejects UDP/443; use flow: xtls-rprx-vision-udp443 to opt in");
  }
  return std::nullopt;
}

VlessAdapter::VlessAdapter(std::string name, std::string server, std::uint16_t port, const vless::Uuid& user,
                           vless::Flow flow, bool udp, transport::TransportChain transport)
    : transport_(std::move(transport)),
      name_(name),
      server_(server),
      addr_(fmt::format("{}:{}", server, port)),
      user_(user),
      port_(port),
      flow_(flow),
      udp_(udp) {}

VlessAdapter::~VlessAdapter() = default;

void VlessAdapter::enable_mux(std::uint64_t max_connections, std::uint64_t max_streams) {
  mux_ = std::make_shared<MuxCoolPool>(max_connections, max_streams);
}

Task<QResult<ConnPtr>> VlessAdapter::secure_stream(ConnPtr stream, const DialContext&) const {
  auto secured = co_await transport_.connect(std::move(stream));
  if (!secured) co_return fail(std::move(secured).error());
  if (!encryption_) co_return std::move(*secured);
  co_return co_await encryption_chain_.connect(std::move(*secured));
}

void VlessAdapter::set_encryption(std::shared_ptr<const VlessEncryption> encryption) {
  encryption_ = std::move(encryption);
  encryption_chain_ = transport::TransportChain();
  if (encryption_) encryption_chain_.push(encryption_);
}

Task<QResult<ConnPtr>> VlessAdapter::dial_stream(const DialContext& ctx) const {
  auto socket = co_await connect_tcp_proxy_host(ctx, server_.str(), port_);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  co_return co_await secure_stream(transport::make_socket_conn(std::move(*socket)), ctx);
}

Task<QResult<ConnPtr>> VlessAdapter::open_over(ConnPtr stream, const Metadata& metadata) const {
  auto destination = vless::encode_destination(metadata);
  if (!destination) co_return fail(std::move(destination).error());
  const bool vision = flow_ != vless::Flow::None;
  // Raw passthrough needs the TLS 1.3 stream directly under VLESS.
  bool raw = false;
  if (vision && vision_raw_) {
    const transport::TlsStream* tls = transport::as_tls_stream(*stream);
    if (!tls) {
      co_return fail(QuarnError::config("vless: Vision raw mode requires a directly wrapped TLS/REALITY stream"));
    }
    if (tls->protocol_version() != "TLSv1.3") {
      co_return fail(QuarnError::proxy("vless: xtls-rprx-vision requires outer TLS 1.3"));
    }
    raw = true;
  }
  auto header = vless::request_header(user_, vision, vless::kCmdTcp, *destination);
  auto conn = co_await VlessConn::open(std::move(stream), std::move(header), vision);
  if (!conn) co_return fail(QuarnError::io(std::move(conn).error()));
  if (vision) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    ConnPtr out = std::make_unique<VisionConn>(std::move(*conn), user_, raw, ex);
    co_return std::move(out);
  }
  ConnPtr out = std::make_unique<transport::StreamConn>(std::move(*conn));
  co_return std::move(out);
}

Task<QResult<ConnPtr>> VlessAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  if (log::enabled(log::Level::Debug, kVlessLogTarget)) {
    log::debug(kVlessLogTarget, "VLESS connecting to {} via {} flow={}", metadata.destination_display().to_string(),
               addr_.view(), flow_debug(flow_));
  }
  // A destination that cannot be sent fails before anything is dialed.
  auto destination = vless::encode_destination(metadata);
  if (!destination) co_return fail(std::move(destination).error());
  if (mux_) {
    if (flow_ != vless::Flow::None) {
      co_return fail(QuarnError::config(
          "vless: Mux.Cool TCP sessions are incompatible with xtls-rprx-vision; only XUDP may run on a Vision "
          "connection"));
    }
    // The pool outlives this call only through its own reference.
    std::shared_ptr<MuxCoolPool> pool = mux_;
    const MuxCoolPool::Dial dial = [this, &ctx]() -> Task<QResult<ConnPtr>> {
      auto stream = co_await dial_stream(ctx);
      if (!stream) co_return fail(std::move(stream).error());
      auto conn = co_await VlessConn::open(std::move(*stream), vless::request_header(user_, false, vless::kCmdMux, {}),
                                           false);
      if (!conn) co_return fail(QuarnError::io(std::move(conn).error()));
      ConnPtr out = std::move(*conn);
      co_return std::move(out);
    };
    co_return co_await pool->open(std::move(*destination), dial);
  }
  auto stream = co_await dial_stream(ctx);
  if (!stream) co_return fail(std::move(stream).error());
  co_return co_await open_over(std::move(*stream), metadata);
}

Task<QResult<ConnPtr>> VlessAdapter::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) {
  if (auto destination = vless::encode_destination(metadata); !destination) {
    co_return fail(std::move(destination).error());
  }
  auto secured = co_await secure_stream(std::move(stream), ctx);
  if (!secured) co_return fail(std::move(secured).error());
  co_return co_await open_over(std::move(*secured), metadata);
}

Task<QResult<PacketConnPtr>> VlessAdapter::open_udp_over(ConnPtr stream, const Metadata& metadata,
                                                         const DialContext& ctx) const {
  auto destination = vless::encode_destination(metadata);
  if (!destination) co_return fail(std::move(destination).error());
  // The address datagrams are reported from: the destination address when
  // known, else the host as a literal, else the host resolved.
  SocketAddr bound;
  if (metadata.destination_ip) {
    bound = SocketAddr(*metadata.destination_ip, metadata.destination_port);
  } else if (auto ip = IpAddr::parse(metadata.host.view())) {
    bound = SocketAddr(*ip, metadata.destination_port);
  } else {
    auto resolved = co_await resolve_host(ctx, metadata.host.str(), metadata.destination_port);
    if (!resolved) co_return fail(QuarnError::io(std::move(resolved).error()));
    bound = *resolved;
  }
  const xudp::GlobalId global_id = (metadata.source_ip && metadata.source_port != 0)
                                       ? xudp::global_id_for_source(SocketAddr(*metadata.source_ip, metadata.source_port))
                                       : xudp::GlobalId{};
  if (flow_ == vless::Flow::None) {
    if (standard_udp_) {
      auto header = vless::request_header(user_, false, vless::kCmdUdp, *destination);
      auto conn = co_await VlessConn::open(std::move(stream), std::move(header), false);
      if (!conn) co_return fail(QuarnError::io(std::move(conn).error()));
      PacketConnPtr out = std::make_shared<VlessUdpConn>(std::move(*conn), bound);
      co_return std::move(out);
    }
    auto header = vless::request_header(user_, false, vless::kCmdMux, {});
    auto conn = co_await VlessConn::open(std::move(stream), std::move(header), false);
    if (!conn) co_return fail(QuarnError::io(std::move(conn).error()));
    PacketConnPtr out =
        std::make_shared<XudpPacketConn>("vless", std::move(*conn), std::move(*destination), bound, global_id, ctx);
    co_return std::move(out);
  }
  if (auto refused = refuse_udp(metadata)) co_return fail(std::move(*refused));
  // XUDP over Vision, without raw passthrough.
  auto header = vless::request_header(user_, true, vless::kCmdMux, {});
  auto conn = co_await VlessConn::open(std::move(stream), std::move(header), true);
  if (!conn) co_return fail(QuarnError::io(std::move(conn).error()));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  ConnPtr vision = std::make_unique<VisionConn>(std::move(*conn), user_, false, ex);
  PacketConnPtr out =
      std::make_shared<XudpPacketConn>("vless", std::move(vision), std::move(*destination), bound, global_id, ctx);
  co_return std::move(out);
}

Task<QResult<PacketConnPtr>> VlessAdapter::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  if (log::enabled(log::Level::Debug, kVlessLogTarget)) {
    log::debug(kVlessLogTarget, "VLESS UDP connecting to {} via {}", metadata.destination_display().to_string(),
               addr_.view());
  }
  // What cannot be carried is refused before anything is dialed.
  if (auto refused = refuse_udp(metadata)) co_return fail(std::move(*refused));
  auto stream = co_await dial_stream(ctx);
  if (!stream) co_return fail(std::move(stream).error());
  co_return co_await open_udp_over(std::move(*stream), metadata, ctx);
}

Task<QResult<PacketConnPtr>> VlessAdapter::connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                            const DialContext& ctx) {
  if (!udp_) {
    stream.reset();
    co_return fail(QuarnError::not_supported("VLESS UDP is disabled for this proxy (set `udp: true`)"));
  }
  if (auto refused = refuse_udp(metadata)) {
    stream.reset();
    co_return fail(std::move(*refused));
  }
  auto secured = co_await secure_stream(std::move(stream), ctx);
  if (!secured) co_return fail(std::move(secured).error());
  co_return co_await open_udp_over(std::move(*secured), metadata, ctx);
}

}  // namespace quarn
