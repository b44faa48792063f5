#include "proxy/hy2.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <tuple>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/log.h"
#include "proxy/hy2_client.h"
#include "proxy/socks5_addr.h"
#include "quic/proxy_packet_socket.h"

namespace quarn {

using proxy::hy2::ClientConnection;
using proxy::hy2::Error;
using proxy::hy2::StreamLease;

namespace {

// A Hysteria2 error where the engine's error type is expected:
// "hysteria2 <step>: <error>", an I/O error unchanged.
QuarnError engine_error(std::string_view step, const Error& e) {
  if (e.kind() == Error::Kind::Io) return QuarnError::io(e.io_error());
  return QuarnError::proxy(fmt::format("hysteria2 {}: {}", step, e.to_string()));
}

IoError stream_error(std::string_view text) { return IoError(IoErrorKind::Other, std::string(text)); }

// ---- TCP -------------------------------------------------------------------------------------

class Hy2Conn final : public ProxyConn {
 public:
  Hy2Conn(std::string target, StreamLease lease, std::unique_ptr<quic::Stream> stream, bool request_sent)
      : target_(std::move(target)), lease_(std::move(lease)), stream_(std::move(stream)), request_sent_(request_sent) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (response_failed_) co_return unexpected(stream_error("hysteria2 TCP stream read failed"));
    if (!response_done_) {
      // Nothing can answer a request that was never sent.
      if (auto sent = co_await send_request({}); !sent) co_return unexpected(sent.error());
      for (;;) {
        auto n = co_await stream_->poll_read(buf);
        if (!n) co_return unexpected(n.error());
        if (*n == 0) {
          response_failed_ = true;
          co_return unexpected(IoError(IoErrorKind::UnexpectedEof, "early eof"));
        }
        const std::size_t used = response_.feed(buf.first(*n));
        if (response_.state() == proxy::hy2::TcpResponseReader::State::Failed) {
          response_failed_ = true;
          co_return unexpected(response_.error()->to_io_error());
        }
        if (response_.state() == proxy::hy2::TcpResponseReader::State::Done) {
          response_done_ = true;
          if (used < *n) {
            std::memmove(buf.data(), buf.data() + used, *n - used);
            co_return *n - used;
          }
          break;
        }
      }
    }
    co_return co_await stream_->poll_read(buf);
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (write_failed_) co_return unexpected(IoError(*write_failed_, "hysteria2 TCP stream write failed"));
    if (finished_unsent_) co_return unexpected(stream_error("hysteria2 TCP send stream missing"));
    if (!request_sent_) {
      auto sent = co_await send_request(data);
      if (!sent) co_return unexpected(sent.error());
      if (*sent) co_return data.size();
      if (finished_unsent_) co_return unexpected(stream_error("hysteria2 TCP send stream missing"));
    }
    co_return co_await stream_->poll_write(data);
  }

  Task<IoResult<void>> poll_flush() override { return stream_->poll_flush(); }

  Task<IoResult<void>> poll_shutdown() override {
    if (write_failed_) co_return unexpected(IoError(*write_failed_, "hysteria2 TCP stream write failed"));
    if (finished_unsent_) co_return unexpected(stream_error("hysteria2 TCP send stream missing"));
    if (!request_sent_) {
      // Ends the stream without the request: the server sees a stream that
      // ends before any request, and nothing of ours may follow.
      AsyncMutex::Guard guard = co_await request_lock_.lock();
      if (!guard) co_return unexpected(IoError(IoErrorKind::Interrupted, "hysteria2 request cancelled"));
      if (!request_sent_) {
        finished_unsent_ = true;
        co_return co_await stream_->poll_shutdown();
      }
    }
    co_return co_await stream_->poll_shutdown();
  }

  std::string remote_destination() const override { return target_; }

 private:
  // Sends the request with `data` when it is still unsent; true when this
  // call sent it (with the data).
  Task<IoResult<bool>> send_request(ConstByteSpan data) {
    if (request_sent_ || finished_unsent_) co_return false;
    AsyncMutex::Guard guard = co_await request_lock_.lock();
    if (!guard) co_return unexpected(IoError(IoErrorKind::Interrupted, "hysteria2 request cancelled"));
    if (request_sent_ || finished_unsent_) co_return false;
    auto request = proxy::hy2::encode_tcp_request(target_, data);
    if (!request) co_return unexpected(request.error().to_io_error());
    auto w = co_await write_all(*stream_, *request);
    if (!w) {
      write_failed_ = w.error().kind();
      co_return unexpected(w.error());
    }
    request_sent_ = true;
    co_return true;
  }

  std::string target_;
  StreamLease lease_;
  std::unique_ptr<quic::Stream> stream_;
  bool request_sent_;
  // The stream was finished before its request went out.
  bool finished_unsent_ = false;
  AsyncMutex request_lock_;
  proxy::hy2::TcpResponseReader response_;
  bool response_done_ = false;
  bool response_failed_ = false;
  std::optional<IoErrorKind> write_failed_;
};

// ---- UDP -------------------------------------------------------------------------------------

class Hy2PacketConn final : public ProxyPacketConn {
 public:
  explicit Hy2PacketConn(std::shared_ptr<ClientConnection> conn)
      : conn_(std::move(conn)), session_(conn_->next_session_id()), rx_(conn_->router()->add(session_)) {}
  ~Hy2PacketConn() override { conn_->router()->remove(session_); }

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    AsyncMutex::Guard hold = co_await read_lock_.lock();
    if (!hold) co_return fail(QuarnError::io(IoError(IoErrorKind::Interrupted, "hysteria2 udp read cancelled")));
    for (;;) {
      if (ended_) co_return fail(QuarnError::proxy("hysteria2 udp: session closed"));
      auto m = co_await rx_.recv();
      if (!m) {
        if (closed_.load(std::memory_order_acquire)) co_return fail(QuarnError::proxy("hysteria2 udp: session closed"));
        // The connection no longer delivers to this session.
        end();
        co_return fail(engine_error("udp recv", Error::closed()));
      }
      auto whole = reassembler_.add(std::move(*m));
      if (!whole) {
        // A broken reassembly ends the association.
        end();
        co_return fail(engine_error("udp recv", whole.error()));
      }
      if (!*whole) continue;
      const proxy::hy2::UdpMessage& p = **whole;
      const auto from = SocketAddr::parse(p.address);
      if (!from) {
        co_return fail(QuarnError::proxy(
            fmt::format("hysteria2 udp: invalid source address '{}': invalid socket address syntax", p.address)));
      }
      const std::size_t n = std::min(buf.size(), p.payload.size());
      std::memcpy(buf.data(), p.payload.data(), n);
      co_return PacketFrom{n, *from};
    }
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    if (closed_.load(std::memory_order_acquire)) co_return fail(QuarnError::proxy("hysteria2 udp: session closed"));
    if (data.size() > proxy::hy2::kMaxUdpPayload) {
      co_return fail(engine_error("udp send", Error::protocol("UDP payload is too large")));
    }
    quic::Connection& quic = conn_->quic();
    const bool datagrams = quic.peer_takes_datagrams();
    const std::size_t limit = proxy::hy2::udp_size_limit(
        conn_->udp_mtu(), datagrams ? std::optional<std::size_t>(quic.max_datagram_size()) : std::nullopt);
    auto parts = proxy::hy2::fragment_udp_packet(session_, next_packet_.fetch_add(1, std::memory_order_relaxed),
                                                 destination.to_string(), data, limit);
    if (!parts) co_return fail(engine_error("udp send", parts.error()));
    if (!datagrams) co_return fail(engine_error("udp send", Error::protocol("UDP datagrams are not available")));
    for (const auto& part : *parts) {
      auto sent = co_await quic.send_datagram(part);
      if (!sent) {
        const IoError& e = sent.error();
        if (e.kind() == IoErrorKind::InvalidInput) {
          co_return fail(engine_error("udp send", Error::protocol("UDP datagram is too large")));
        }
        co_return fail(engine_error("udp send", Error::quic(e.to_string())));
      }
    }
    co_return data.size();
  }

  QResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::unspecified(IpAddr::Family::V4), 0); }

  QResult<void> close() override {
    if (!closed_.exchange(true)) conn_->router()->remove(session_);
    return {};
  }

 private:
  // The association ended from the receive side: later reads and writes
  // find it closed.
  void end() {
    ended_ = true;
    (void)close();
  }

  std::shared_ptr<ClientConnection> conn_;
  std::uint32_t session_;
  Receiver<proxy::hy2::UdpMessage> rx_;
  AsyncMutex read_lock_;
  proxy::hy2::Reassembler reassembler_;
  std::atomic<std::uint16_t> next_packet_{0};
  std::atomic<bool> closed_{false};
  bool ended_ = false;  // under read_lock_
};

std::string address_text(std::string_view server, std::uint16_t port) {
  if (auto ip = IpAddr::parse(server)) return SocketAddr(*ip, port).to_string();
  return fmt::format("{}:{}", server, port);
}

}  // namespace

// ---- the adapter -----------------------------------------------------------------------------

Result<std::shared_ptr<Hy2Adapter>, std::string> Hy2Adapter::create(Hy2Options options) {
  if (options.password.empty()) return unexpected(fmt::format("hysteria2[{}]: password must not be empty", options.name));
  if (options.port == 0) return unexpected(fmt::format("hysteria2[{}]: port must be non-zero", options.name));
  std::string addr = address_text(options.server, options.port);
  return std::make_shared<Hy2Adapter>(std::move(options), std::move(addr));
}

Hy2Adapter::Hy2Adapter(Hy2Options options, std::string addr)
    : name_(options.name), addr_(std::move(addr)), udp_(options.udp), fast_open_(options.fast_open) {
  auto config = std::make_shared<proxy::hy2::Config>();
  config->server_addr = addr_;
  config->sni = options.sni.value_or("");
  config->password = std::move(options.password);
  config->fingerprint = options.fingerprint.value_or("");
  config->down = options.down;
  config->udp_mtu = options.udp_mtu;
  config->cwnd = options.cwnd;
  config->skip_cert_verify = options.skip_cert_verify;
  config->fast_open = options.fast_open;
  if (options.salamander) config->obfs_password = options.obfs_password.value_or("");
  config->ports = options.ports.value_or("");
  if (options.hop_interval) std::tie(config->hop_min, config->hop_max) = *options.hop_interval;
  if (options.skip_cert_verify) {
    log::warn(kHy2LogTarget,
              "hysteria2[{}]: skip-cert-verify is set: the server certificate's chain and name are not checked{}",
              name_.view(), config->fingerprint.empty() ? "" : " (the pinned fingerprint still is)");
  }
  client_ = std::make_shared<proxy::hy2::ReconnectableClient>(std::move(config));
}

Hy2Adapter::~Hy2Adapter() = default;

QResult<std::string> Hy2Adapter::target_from_metadata(const Metadata& md) {
  if (md.destination_port == 0) return fail(QuarnError::proxy("hysteria2: metadata has no destination port"));
  if (!md.host.empty()) return address_text(md.host.view(), md.destination_port);
  if (md.destination_ip) return SocketAddr(*md.destination_ip, md.destination_port).to_string();
  return fail(QuarnError::proxy("hysteria2: metadata has no destination"));
}

Task<QResult<ConnPtr>> Hy2Adapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  auto target = target_from_metadata(metadata);
  if (!target) co_return fail(std::move(target).error());
  log::debug(kHy2LogTarget, "Hysteria2 connecting to {} via {}", *target, addr_);
  auto lease = co_await client_->pick(ctx);
  if (!lease) co_return fail(engine_error("tcp connect", lease.error()));
  auto stream = co_await lease->connection()->quic().open_bidi_stream();
  if (!stream) co_return fail(engine_error("tcp connect", Error::quic(stream.error().to_string())));
  auto conn = std::make_unique<Hy2Conn>(std::move(*target), std::move(*lease), std::move(*stream), false);
  if (!fast_open_) {
    // Written now: the first write then carries payload only.
    auto w = co_await conn->poll_write({});
    if (!w) co_return fail(QuarnError::io(w.error()));
  }
  co_return ConnPtr(std::move(conn));
}

Task<QResult<PacketConnPtr>> Hy2Adapter::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  if (!udp_) co_return fail(QuarnError::not_supported("Hysteria2 UDP is disabled for this proxy"));
  log::debug(kHy2LogTarget, "Hysteria2 UDP-associating for {} via {}", metadata.destination_display().to_string(),
             addr_);
  auto conn = co_await client_->connection(ctx);
  if (!conn) co_return fail(engine_error("udp associate", conn.error()));
  if (!(*conn)->udp_allowed()) {
    co_return fail(engine_error("udp associate", Error::protocol("UDP disabled by hysteria2 server")));
  }
  co_return PacketConnPtr(std::make_shared<Hy2PacketConn>(std::move(*conn)));
}

Task<QResult<ConnPtr>> Hy2Adapter::connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                       const DialContext& ctx) {
  auto target = target_from_metadata(metadata);
  if (!target) co_return fail(std::move(target).error());
  log::debug(kHy2LogTarget, "Hysteria2 connecting to {} via {} over proxy packet transport", *target, addr_);
  const auto ex = co_await boost::asio::this_coro::executor;
  auto conn = co_await proxy::hy2::connect_new_over_socket(client_->config_ptr(),
                                                           quic::make_proxy_packet_socket(ex, std::move(packet)), ctx);
  if (!conn) co_return fail(engine_error("packet-transport tcp connect", conn.error()));
  auto stream = co_await (*conn)->quic().open_bidi_stream();
  if (!stream) {
    co_return fail(engine_error("packet-transport tcp connect", Error::quic(stream.error().to_string())));
  }
  // The lease keeps the dedicated connection for as long as the stream.
  auto out = std::make_unique<Hy2Conn>(std::move(*target), StreamLease(std::move(*conn)), std::move(*stream), false);
  if (!fast_open_) {
    auto w = co_await out->poll_write({});
    if (!w) co_return fail(QuarnError::io(w.error()));
  }
  co_return ConnPtr(std::move(out));
}

Task<QResult<PacketConnPtr>> Hy2Adapter::connect_udp_over_packet(PacketConnPtr packet, const Metadata&,
                                                                 const DialContext& ctx) {
  if (!udp_) co_return fail(QuarnError::not_supported("Hysteria2 UDP is disabled for this proxy"));
  const auto ex = co_await boost::asio::this_coro::executor;
  auto conn = co_await proxy::hy2::connect_new_over_socket(client_->config_ptr(),
                                                           quic::make_proxy_packet_socket(ex, std::move(packet)), ctx);
  if (!conn) co_return fail(engine_error("packet-transport udp associate", conn.error()));
  if (!(*conn)->udp_allowed()) {
    co_return fail(engine_error("packet-transport udp associate", Error::protocol("UDP disabled by hysteria2 server")));
  }
  co_return PacketConnPtr(std::make_shared<Hy2PacketConn>(std::move(*conn)));
}

}  // namespace quarn
