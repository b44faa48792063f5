#include "proxy/sudoku/adapter.h"

#include <cstring>
#include <variant>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/base64.h"
#include "common/cancel_token.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/percent.h"
#include "common/random.h"
#include "common/text.h"
#include "common/tuning.h"
#include "common/unicode.h"
#include "transport/socket_conn.h"
#include "transport/ws_layer.h"

namespace quarn::sudoku {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kAdapterLogTarget = "quarn_proxy::sudoku";

QuarnError closed_error() { return QuarnError::proxy("sudoku UoT session is closed"); }

void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_ip(std::vector<std::uint8_t>& out, const IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) {
    out.push_back(0x01);
    out.insert(out.end(), ip.bytes().begin(), ip.bytes().begin() + 4);
  } else {
    out.push_back(0x04);
    out.insert(out.end(), ip.bytes().begin(), ip.bytes().end());
  }
  put_u16(out, port);
}

// The key material of the user hash: the trimmed key's hex bytes, else its text.
std::vector<std::uint8_t> key_material(std::string_view key) {
  const std::string_view t = trim_unicode_space(key);
  std::vector<std::uint8_t> raw;
  bool ok = t.size() % 2 == 0 && !t.empty();
  for (std::size_t i = 0; ok && i < t.size(); i += 2) {
    const int hi = hex_digit_value(t[i]), lo = hex_digit_value(t[i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else raw.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (ok) return raw;
  return {t.begin(), t.end()};
}

Task<QResult<void>> flush(ProxyConn& conn) {
  auto f = co_await conn.poll_flush();
  if (!f) co_return fail(QuarnError::io(std::move(f).error()));
  co_return QResult<void>{};
}

// Reads exactly `buf`; an end of stream first is "early eof".
Task<QResult<void>> read_full(ProxyConn& conn, ByteSpan buf) {
  std::size_t at = 0;
  while (at < buf.size()) {
    auto r = co_await conn.poll_read(buf.subspan(at));
    if (!r) co_return fail(QuarnError::io(std::move(r).error()));
    if (*r == 0) co_return fail(QuarnError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
    at += *r;
  }
  co_return QResult<void>{};
}

// One UDP association on a Sudoku session. Reads and writes each hold
// their own lock; `close` (any thread) fails every pending and later
// operation at once.
class SudokuPacketConn final : public ProxyPacketConn {
 public:
  explicit SudokuPacketConn(ConnPtr conn) : conn_(std::move(conn)) {}

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    using namespace asio::experimental::awaitable_operators;
    if (closing_.is_cancelled()) co_return fail(closed_error());
    auto raced = co_await (read_locked(buf) || closing_.cancelled());
    if (raced.index() != 0) co_return fail(closed_error());
    co_return std::get<0>(std::move(raced));
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    using namespace asio::experimental::awaitable_operators;
    if (closing_.is_cancelled()) co_return fail(closed_error());
    if (data.size() > 65535) co_return fail(QuarnError::proxy("sudoku UoT packet exceeds 65535 bytes"));
    auto raced = co_await (write_locked(data, destination) || closing_.cancelled());
    if (raced.index() != 0) co_return fail(closed_error());
    co_return std::get<0>(std::move(raced));
  }

  QResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::v4(0, 0, 0, 0), 0); }
  QResult<void> close() override {
    closing_.cancel();
    return {};
  }

 private:
  Task<QResult<PacketFrom>> read_locked(ByteSpan buf) {
    AsyncMutex::Guard hold = co_await read_lock_.lock();
    if (!hold || closing_.is_cancelled()) co_return fail(closed_error());
    std::array<std::uint8_t, 4> head{};
    if (auto r = co_await read_full(*conn_, head); !r) {
      co_return fail(std::move(r).error());
    }
    const std::size_t alen = std::size_t{head[0]} << 8 | head[1];
    const std::size_t plen = std::size_t{head[2]} << 8 | head[3];
    if (alen == 0 || alen > 259) {
      // The rest of the frame is read and dropped so that the next read
      // starts on a frame.
      if (auto d = co_await discard(alen + plen); !d) co_return fail(std::move(d).error());
      co_return fail(QuarnError::proxy(fmt::format("sudoku UoT invalid address length {}", alen)));
    }
    std::array<std::uint8_t, 259> addr{};
    if (auto r = co_await read_full(*conn_, ByteSpan(addr.data(), alen)); !r) co_return fail(std::move(r).error());
    std::optional<SocketAddr> from;
    if (addr[0] == 0x01 && alen == 7) {
      from = SocketAddr(IpAddr::v4(addr[1], addr[2], addr[3], addr[4]), static_cast<std::uint16_t>(addr[5] << 8 | addr[6]));
    } else if (addr[0] == 0x04 && alen == 19) {
      std::array<std::uint8_t, 16> o{};
      std::memcpy(o.data(), addr.data() + 1, 16);
      from = SocketAddr(IpAddr::v6(o), static_cast<std::uint16_t>(addr[17] << 8 | addr[18]));
    }
    if (!from) {
      if (auto d = co_await discard(plen); !d) co_return fail(std::move(d).error());
      if (addr[0] == 0x03) {
        co_return fail(QuarnError::proxy("sudoku UoT server returned a domain address where SocketAddr is required"));
      }
      co_return fail(QuarnError::proxy("sudoku UoT server returned an invalid address"));
    }
    if (plen > buf.size()) {
      if (auto d = co_await discard(plen); !d) co_return fail(std::move(d).error());
      co_return fail(QuarnError::proxy(
          fmt::format("sudoku UoT packet is {} bytes but receive buffer is {} bytes", plen, buf.size())));
    }
    if (auto r = co_await read_full(*conn_, buf.first(plen)); !r) co_return fail(std::move(r).error());
    co_return PacketFrom{plen, *from};
  }

  Task<QResult<std::size_t>> write_locked(ConstByteSpan data, SocketAddr destination) {
    AsyncMutex::Guard hold = co_await write_lock_.lock();
    if (!hold || closing_.is_cancelled()) co_return fail(closed_error());
    frame_.clear();
    put_u16(frame_, destination.is_v4() ? 7 : 19);
    put_u16(frame_, data.size());
    put_ip(frame_, destination.ip(), destination.port());
    frame_.insert(frame_.end(), data.begin(), data.end());
    auto w = co_await write_all(*conn_, frame_);
    if (!w) co_return fail(QuarnError::io(std::move(w).error()));
    if (auto f = co_await flush(*conn_); !f) co_return fail(std::move(f).error());
    co_return data.size();
  }

  Task<QResult<void>> discard(std::size_t n) {
    std::array<std::uint8_t, 2048> scratch{};
    while (n > 0) {
      const std::size_t k = std::min(n, scratch.size());
      if (auto r = co_await read_full(*conn_, ByteSpan(scratch.data(), k)); !r) co_return r;
      n -= k;
    }
    co_return QResult<void>{};
  }

  ConnPtr conn_;
  AsyncMutex read_lock_;
  AsyncMutex write_lock_;
  std::vector<std::uint8_t> frame_;
  CancelToken closing_;
};

}  // namespace

PacketConnPtr make_udp_session(ConnPtr stream) { return std::make_shared<SudokuPacketConn>(std::move(stream)); }

QResult<std::vector<std::uint8_t>> encode_metadata_address(const Metadata& metadata) {
  if (metadata.destination_port == 0) return fail(QuarnError::proxy("sudoku target destination port is zero"));
  std::vector<std::uint8_t> out;
  const std::string_view host = metadata.host.view();
  if (!host.empty()) {
    if (auto v4 = IpAddr::parse_v4(host)) {
      put_ip(out, *v4, metadata.destination_port);
    } else if (auto v6 = IpAddr::parse_v6(host)) {
      put_ip(out, *v6, metadata.destination_port);
    } else {
      if (host.size() > 255) return fail(QuarnError::proxy("sudoku target domain exceeds 255 bytes"));
      out.push_back(0x03);
      out.push_back(static_cast<std::uint8_t>(host.size()));
      out.insert(out.end(), host.begin(), host.end());
      put_u16(out, metadata.destination_port);
    }
    return out;
  }
  if (!metadata.destination_ip) return fail(QuarnError::proxy("sudoku target has neither host nor IP address"));
  put_ip(out, *metadata.destination_ip, metadata.destination_port);
  return out;
}

std::string legacy_mask_request(std::string_view server, std::uint16_t port, std::string_view path_root) {
  const std::string path = path_root.empty() ? std::string("/api") : fmt::format("/{}/api", path_root);
  // A bare IPv6 literal is bracketed in the Host.
  const bool v6 = server.find(':') != std::string_view::npos;
  const std::string host_name = v6 ? fmt::format("[{}]", server) : std::string(server);
  const std::string host = port == 80 ? host_name : fmt::format("{}:{}", host_name, port);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nConnection: keep-alive\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n",
      path, host);
}

Task<QResult<void>> write_kip(ProxyConn& conn, std::uint8_t type, ConstByteSpan payload) {
  if (payload.size() > 65535) co_return fail(QuarnError::proxy("sudoku KIP payload exceeds 65535 bytes"));
  std::vector<std::uint8_t> msg = {'k', 'i', 'p', type};
  put_u16(msg, payload.size());
  msg.insert(msg.end(), payload.begin(), payload.end());
  auto w = co_await write_all(conn, msg);
  if (!w) co_return fail(QuarnError::io(std::move(w).error()));
  co_return QResult<void>{};
}

QResult<std::shared_ptr<SudokuAdapter>> SudokuAdapter::create(std::string name, std::string server,
                                                              std::uint16_t port, std::string_view key,
                                                              SudokuOptions options) {
  if (name.empty()) return fail(QuarnError::config("sudoku name must not be empty"));
  if (server.empty()) return fail(QuarnError::config(fmt::format("sudoku[{}]: server must not be empty", name)));
  if (port == 0) return fail(QuarnError::config(fmt::format("sudoku[{}]: port must be non-zero", name)));
  const std::string_view trimmed = trim_unicode_space(key);
  if (trimmed.empty()) return fail(QuarnError::config(fmt::format("sudoku[{}]: key must not be empty", name)));
  if (options.padding_min > 100 || options.padding_max > 100 || options.padding_min > options.padding_max) {
    return fail(QuarnError::config(
        fmt::format("sudoku[{}]: padding range must satisfy 0 <= min <= max <= 100", name)));
  }
  for (char c : options.path_root) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 0x80) && c != '-' && c != '_') {
      return fail(QuarnError::config(
          fmt::format("sudoku[{}]: path-root must be one alphanumeric, '_' or '-' segment", name)));
    }
  }
  const std::string mux = ascii_lower(trim_unicode_space(options.http_mask_multiplex));
  if (!mux.empty() && mux != "off" && mux != "on" && mux != "auto") {
    return fail(QuarnError::config(
        fmt::format("sudoku[{}]: http-mask-multiplex must be off, auto, or on; got '{}'", name, mux)));
  }
  options.http_mask_multiplex = mux;
  auto canonical = canonical_client_key(trimmed);
  if (!canonical) return fail(std::move(canonical).error());
  auto pairs = build_table_pairs(*canonical, options.table_type, options.custom_table, options.custom_tables);
  if (!pairs) return fail(std::move(pairs).error());
  std::shared_ptr<SudokuAdapter> a(new SudokuAdapter());
  a->addr_ = ShortStr(fmt::format("{}:{}", server, port));
  a->name_ = ShortStr(name);
  a->server_ = std::move(server);
  a->port_ = port;
  a->key_ = std::string(trimmed);
  a->canonical_key_ = std::move(*canonical);
  a->table_pairs_ = std::move(*pairs);
  a->options_ = std::move(options);
  const SudokuOptions& o = a->options_;
  if (o.http_mask && o.http_mask_mode != HttpMaskMode::Legacy) {
    std::string mask_host(trim_unicode_space(o.http_mask_host));
    if (mask_host.empty()) mask_host = a->server_;
    a->mask_host_header_ = mask_host_header(mask_host, port, o.http_mask_tls);
    if (o.http_mask_tls) {
      const std::string sni = mask_tls_name(mask_host);
      if (sni.empty()) return fail(QuarnError::config("sudoku HTTP mask TLS host must not be empty"));
      transport::TlsConfig tls;
      tls.sni = sni;
      auto layer = transport::TlsLayer::create(std::move(tls));
      if (!layer) return fail(QuarnError::config(fmt::format("sudoku HTTP mask TLS: {}", layer.error().to_string())));
      a->mask_tls_ = std::make_shared<const transport::TlsTransport>(std::move(*layer));
    }
  }
  return a;
}

Task<QResult<std::unique_ptr<CodecConn>>> SudokuAdapter::handshake(ConnPtr stream, bool legacy) const {
  if (legacy) {
    const std::string req = legacy_mask_request(server_, port_, options_.path_root);
    auto w = co_await write_all(*stream, {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
    if (!w) co_return fail(QuarnError::io(std::move(w).error()));
  }
  const auto& pair = table_pairs_.size() == 1
                         ? table_pairs_[0]
                         : table_pairs_[static_cast<std::size_t>(random_between(0, table_pairs_.size() - 1))];
  const BaseKeys psk = psk_bases(canonical_key_);
  auto conn = std::make_unique<CodecConn>(
      std::move(stream), SudokuCodec(options_.aead_method, pair, options_.padding_min, options_.padding_max,
                                     options_.enable_pure_downlink, psk.send, psk.recv));
  Key32 secret{}, pub{};
  random_fill(secret);
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  std::array<std::uint8_t, 16> nonce{};
  random_fill(nonce);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) co_return fail(QuarnError::proxy("sudoku system clock: time is before the Unix epoch"));
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::vector<std::uint8_t> material = key_material(key_);
  const auto user_hash = sha256(material);
  std::vector<std::uint8_t> hello;
  hello.reserve(72);
  for (int s = 56; s >= 0; s -= 8) hello.push_back(static_cast<std::uint8_t>(secs >> s));
  hello.insert(hello.end(), user_hash.begin(), user_hash.begin() + 8);
  hello.insert(hello.end(), nonce.begin(), nonce.end());
  hello.insert(hello.end(), pub.begin(), pub.end());
  hello.insert(hello.end(), {0, 0, 0, 23});
  if (table_pairs_.size() > 1) {
    for (int s = 24; s >= 0; s -= 8) hello.push_back(static_cast<std::uint8_t>(pair->hint >> s));
  }
  if (auto w = co_await write_kip(*conn, kKipClientHello, hello); !w) co_return fail(std::move(w).error());
  if (auto f = co_await flush(*conn); !f) co_return fail(std::move(f).error());
  std::array<std::uint8_t, 6> head{};
  if (auto r = co_await read_full(*conn, head); !r) co_return fail(std::move(r).error());
  if (head[0] != 'k' || head[1] != 'i' || head[2] != 'p') co_return fail(QuarnError::proxy("sudoku invalid KIP magic"));
  const std::size_t len = std::size_t{head[4]} << 8 | head[5];
  std::vector<std::uint8_t> payload(len);
  if (auto r = co_await read_full(*conn, payload); !r) co_return fail(std::move(r).error());
  if (head[3] != kKipServerHello || len != 52) {
    co_return fail(QuarnError::proxy(fmt::format("sudoku invalid KIP server hello type={} length={}", head[3], len)));
  }
  if (sodium_memcmp(payload.data(), nonce.data(), nonce.size()) != 0) {
    co_return fail(QuarnError::proxy("sudoku KIP nonce mismatch"));
  }
  Key32 shared{};
  // A low-order server key gives an all-zero secret, which is refused.
  const bool exchanged = crypto_scalarmult_curve25519(shared.data(), secret.data(), payload.data() + 16) == 0;
  sodium_memzero(secret.data(), secret.size());
  if (!exchanged) co_return fail(QuarnError::proxy("sudoku X25519 key exchange failed"));
  const BaseKeys session = session_bases(canonical_key_, shared, nonce);
  sodium_memzero(shared.data(), shared.size());
  conn->codec().rekey(session.send, session.recv);
  co_return std::move(conn);
}

Task<QResult<std::unique_ptr<CodecConn>>> SudokuAdapter::upgrade(ConnPtr stream, bool legacy) const {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, mask_dial_bound());
  auto raced = co_await (handshake(std::move(stream), legacy) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return fail(QuarnError::io(IoError(IoErrorKind::TimedOut, "sudoku handshake timed out")));
  }
  co_return std::get<0>(std::move(raced));
}

QResult<void> SudokuAdapter::check_over_stream() const {
  if (options_.http_mask && options_.http_mask_mode != HttpMaskMode::Legacy) {
    return fail(QuarnError::not_supported(
        fmt::format("sudoku[{}]: dialer-proxy cannot provide the extra underlay connections required by {} HTTP mask",
                    name_.view(), http_mask_mode_name(options_.http_mask_mode))));
  }
  return {};
}

std::shared_ptr<HttpMaskRuntime> SudokuAdapter::http_mask_runtime(HttpMaskMode mode, const DialContext& ctx) const {
  auto rt = std::make_shared<HttpMaskRuntime>();
  rt->server = server_;
  rt->key = canonical_key_;
  rt->host_header = mask_host_header_;
  rt->path_root = options_.path_root;
  rt->tls = mask_tls_;
  rt->ctx = ctx;
  rt->port = port_;
  rt->mode = mode;
  return rt;
}

Task<QResult<ConnPtr>> SudokuAdapter::open_websocket(const DialContext& ctx) const {
  const auto rt = http_mask_runtime(HttpMaskMode::WebSocket, ctx);
  auto token = mask_auth_token(rt->key, "ws", "GET", "/ws");
  if (!token) co_return fail(std::move(token).error());
  transport::WsConfig ws;
  ws.path = fmt::format("{}?auth={}", rt->path("/ws"), *token);
  ws.host_header = rt->host_header;
  ws.extra_headers = {{"Accept", "*/*"},
                      {"Accept-Language", "en-US,en;q=0.9"},
                      {"Cache-Control", "no-cache"},
                      {"Pragma", "no-cache"},
                      {"X-Sudoku-Tunnel", "ws"},
                      {"X-Sudoku-Version", "1"},
                      {"Authorization", fmt::format("Bearer {}", *token)}};
  auto layer = transport::WsLayer::create(std::move(ws));
  if (!layer) co_return fail(QuarnError::config(fmt::format("sudoku WebSocket: {}", layer.error().to_string())));
  auto lower = co_await rt->dial();
  if (!lower) co_return fail(std::move(lower).error());
  auto upgraded = co_await (*layer)->connect(std::move(*lower));
  if (!upgraded) co_return fail(QuarnError::proxy(fmt::format("sudoku WebSocket: {}", upgraded.error().to_string())));
  co_return std::move(*upgraded);
}

Task<QResult<ConnPtr>> SudokuAdapter::open_split_tunnel(const DialContext& ctx) const {
  if (options_.http_mask_mode != HttpMaskMode::Auto) {
    co_return co_await open_http_mask_tunnel(http_mask_runtime(options_.http_mask_mode, ctx));
  }
  auto streamed = co_await open_http_mask_tunnel(http_mask_runtime(HttpMaskMode::Stream, ctx));
  if (streamed) co_return streamed;
  log::debug(kAdapterLogTarget, "sudoku HTTP mask stream failed, falling back to poll: {}", streamed.error().to_string());
  co_return co_await open_http_mask_tunnel(http_mask_runtime(HttpMaskMode::Poll, ctx));
}

Task<QResult<ConnPtr>> SudokuAdapter::dial_protocol_stream(const DialContext& ctx) const {
  if (options_.http_mask) {
    switch (options_.http_mask_mode) {
      case HttpMaskMode::Legacy:
        break;
      case HttpMaskMode::WebSocket:
        co_return co_await open_websocket(ctx);
      case HttpMaskMode::Stream:
      case HttpMaskMode::Poll:
      case HttpMaskMode::Auto:
        co_return co_await open_split_tunnel(ctx);
    }
  }
  auto socket = co_await connect_tcp_proxy_host(ctx, server_, port_);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  boost::system::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return transport::make_socket_conn(std::move(*socket));
}

Task<QResult<std::shared_ptr<MuxSession>>> SudokuAdapter::get_or_create_mux_session(const DialContext& ctx) {
  AsyncMutex::Guard hold = co_await mux_lock_.lock();
  if (!hold) co_return fail(QuarnError::proxy("sudoku multiplex session is closed"));
  if (mux_ && !mux_->closed()) co_return mux_;
  auto stream = co_await dial_protocol_stream(ctx);
  if (!stream) co_return fail(std::move(stream).error());
  auto conn = co_await upgrade(std::move(*stream), legacy_mask());
  if (!conn) co_return fail(std::move(conn).error());
  if (auto w = co_await write_kip(**conn, kKipMux, {}); !w) co_return fail(std::move(w).error());
  if (auto f = co_await flush(**conn); !f) co_return fail(std::move(f).error());
  mux_ = MuxSession::start(std::move(*conn), co_await asio::this_coro::executor);
  co_return mux_;
}

Task<QResult<ConnPtr>> SudokuAdapter::dial_mux_tcp(const Metadata& metadata, const DialContext& ctx) {
  auto address = encode_metadata_address(metadata);
  if (!address) co_return fail(std::move(address).error());
  auto session = co_await get_or_create_mux_session(ctx);
  if (!session) co_return fail(std::move(session).error());
  auto first = co_await (*session)->open(*address);
  if (first || !(*session)->closed()) co_return first;
  // The session ended meanwhile: one more try on a new one.
  {
    AsyncMutex::Guard hold = co_await mux_lock_.lock();
    if (hold && mux_ == *session) mux_.reset();
  }
  auto again = co_await get_or_create_mux_session(ctx);
  if (!again) co_return fail(std::move(again).error());
  auto second = co_await (*again)->open(std::move(*address));
  if (second) co_return second;
  co_return fail(QuarnError::proxy(fmt::format("sudoku multiplex retry failed after {}: {}", first.error().to_string(),
                                               second.error().to_string())));
}

Task<QResult<ConnPtr>> SudokuAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  if (options_.http_mask && options_.http_mask_multiplex == "on") co_return co_await dial_mux_tcp(metadata, ctx);
  auto address = encode_metadata_address(metadata);
  if (!address) co_return fail(std::move(address).error());
  auto stream = co_await dial_protocol_stream(ctx);
  if (!stream) co_return fail(std::move(stream).error());
  auto conn = co_await upgrade(std::move(*stream), legacy_mask());
  if (!conn) co_return fail(std::move(conn).error());
  if (auto w = co_await write_kip(**conn, kKipTcp, *address); !w) co_return fail(std::move(w).error());
  if (auto f = co_await flush(**conn); !f) co_return fail(std::move(f).error());
  co_return ConnPtr(std::move(*conn));
}

Task<QResult<ConnPtr>> SudokuAdapter::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext&) {
  if (auto c = check_over_stream(); !c) co_return fail(std::move(c).error());
  auto address = encode_metadata_address(metadata);
  if (!address) co_return fail(std::move(address).error());
  auto conn = co_await upgrade(std::move(stream), legacy_mask());
  if (!conn) co_return fail(std::move(conn).error());
  if (auto w = co_await write_kip(**conn, kKipTcp, *address); !w) co_return fail(std::move(w).error());
  if (auto f = co_await flush(**conn); !f) co_return fail(std::move(f).error());
  co_return ConnPtr(std::move(*conn));
}

Task<QResult<PacketConnPtr>> SudokuAdapter::dial_udp(const Metadata&, const DialContext& ctx) {
  auto stream = co_await dial_protocol_stream(ctx);
  if (!stream) co_return fail(std::move(stream).error());
  auto conn = co_await upgrade(std::move(*stream), legacy_mask());
  if (!conn) co_return fail(std::move(conn).error());
  if (auto w = co_await write_kip(**conn, kKipUdp, {}); !w) co_return fail(std::move(w).error());
  if (auto f = co_await flush(**conn); !f) co_return fail(std::move(f).error());
  co_return make_udp_session(std::move(*conn));
}

Task<QResult<PacketConnPtr>> SudokuAdapter::connect_udp_over(ConnPtr stream, const Metadata&, const DialContext&) {
  if (auto c = check_over_stream(); !c) co_return fail(std::move(c).error());
  auto conn = co_await upgrade(std::move(stream), legacy_mask());
  if (!conn) co_return fail(std::move(conn).error());
  if (auto w = co_await write_kip(**conn, kKipUdp, {}); !w) co_return fail(std::move(w).error());
  if (auto f = co_await flush(**conn); !f) co_return fail(std::move(f).error());
  co_return make_udp_session(std::move(*conn));
}

}  // namespace quarn::sudoku
