#include "transport/ws_layer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "http/buffered_conn.h"
#include "http/websocket_conn.h"
#include "transport/request_target.h"

namespace quarn::transport {

namespace ws = http::ws;

namespace {

constexpr std::string_view kDefaultEarlyDataHeader = "Sec-WebSocket-Protocol";
constexpr std::string_view kWsLayerLogTarget = "quarn_transport::ws";
// The longest handshake response head taken.
constexpr std::size_t kMaxHandshakeHead = 16384;

std::string_view early_header_name(const WsConfig& config) {
  return config.early_data_header_name ? std::string_view(*config.early_data_header_name) : kDefaultEarlyDataHeader;
}

// The sub-protocols the request offers: its Sec-WebSocket-Protocol values.
std::vector<std::string> offered_protocols(const WsConfig& config, std::string_view early_data) {
  std::vector<std::string> out;
  auto add_list = [&](std::string_view list) {
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  };
  for (const auto& [name, value] : config.extra_headers) {
    if (ascii_iequals(name, kDefaultEarlyDataHeader)) add_list(value);
  }
  if (!early_data.empty() && ascii_iequals(early_header_name(config), kDefaultEarlyDataHeader)) add_list(early_data);
  return out;
}

std::string head_failure(const http::HeadReadOutcome& outcome) {
  switch (outcome.result) {
    case http::HeadRead::Closed:
    case http::HeadRead::Truncated:
      return "connection closed before the handshake response";
    case http::HeadRead::TooLarge:
      return fmt::format("handshake response head over {} bytes", kMaxHandshakeHead);
    case http::HeadRead::Failed:
      return outcome.io.to_string();
    default:
      return "malformed handshake response";
  }
}

ws::Limits client_limits() { return ws::Limits{.max_message = kWsMaxMessage, .max_frame = kWsMaxFrame}; }

// Sends the request and reads the response; the connection on success, the
// failure text otherwise.
Task<Result<std::unique_ptr<ws::Connection>, std::string>> run_handshake(ConnPtr lower, std::string request,
                                                                         std::string key,
                                                                         std::vector<std::string> offered) {
  auto w = co_await write_all(*lower, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(request.data()),
                                                    request.size()));
  if (w) w = co_await lower->poll_flush();
  if (!w) co_return unexpected(w.error().to_string());
  auto buffered = std::make_unique<http::BufferedConn>(std::move(lower), kMaxHandshakeHead, 1024);
  http::ResponseHead head;
  const auto outcome = co_await http::read_response_head(*buffered, head, http::ResponseRules{});
  if (outcome.result != http::HeadRead::Complete) co_return unexpected(head_failure(outcome));
  std::string offered_text;
  for (const auto& p : offered) offered_text += (offered_text.empty() ? "" : ",") + p;
  if (auto bad = check_ws_response(head.status, head.headers, key, offered_text)) co_return unexpected(*bad);
  ConnPtr below;
  if (buffered->available().empty()) {
    below = buffered->release_lower();
  } else {
    below = std::move(buffered);
  }
  co_return std::make_unique<ws::Connection>(std::move(below), ws::Role::Client, client_limits(), kWsReadBuffer);
}

class WsStream final : public ProxyConn {
 public:
  explicit WsStream(std::unique_ptr<ws::Connection> conn) : conn_(std::move(conn)), state_(State::Ready) {}
  WsStream(std::shared_ptr<const WsConfig> config, ConnPtr lower)
      : config_(std::move(config)), lower_(std::move(lower)), state_(State::Deferred) {
    early_.reserve(config_->max_early_data);
  }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (state_ != State::Ready) {
      auto up = co_await upgrade();
      if (!up) co_return unexpected(std::move(up).error());
    }
    for (;;) {
      if (pos_ < current_.size()) {
        const std::size_t n = std::min(buf.size(), current_.size() - pos_);
        std::memcpy(buf.data(), current_.data() + pos_, n);
        pos_ += n;
        co_return n;
      }
      if (buf.empty()) co_return std::size_t{0};
      auto m = co_await conn_->read_message();
      if (!m) co_return unexpected(std::move(m).error());
      if (m->closed) co_return std::size_t{0};
      if (m->opcode == ws::Opcode::Text) co_return io_fail(IoErrorKind::InvalidData, "ws: unexpected text frame");
      current_ = m->payload;
      pos_ = 0;
    }
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (state_ == State::Deferred) {
      const std::size_t budget = config_->max_early_data;
      const std::size_t n = std::min(data.size(), budget - std::min(budget, early_.size()));
      early_.insert(early_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      if (early_.size() >= budget) {
        auto up = co_await upgrade();
        if (!up) co_return unexpected(std::move(up).error());
      }
      co_return n;
    }
    if (state_ != State::Ready) {
      auto up = co_await upgrade();
      if (!up) co_return unexpected(std::move(up).error());
    }
    // One message per write, as much as fits the write buffer.
    const std::size_t n = std::min(data.size(), kWsMaxWritePayload);
    auto r = co_await conn_->write_message(ws::Opcode::Binary, data.first(n));
    if (!r) co_return unexpected(std::move(r).error());
    co_return n;
  }

  Task<IoResult<void>> poll_flush() override {
    if (state_ != State::Ready) co_return co_await upgrade();
    co_return co_await conn_->lower().poll_flush();
  }

  Task<IoResult<void>> poll_shutdown() override {
    if (state_ != State::Ready) {
      auto up = co_await upgrade();
      if (!up) co_return up;
    }
    co_return co_await conn_->close();
  }

 private:
  enum class State : std::uint8_t { Deferred, Upgrading, Ready, Failed };

  // Runs the deferred handshake once; operations arriving meanwhile wait
  // for it and share its outcome.
  Task<IoResult<void>> upgrade() {
    if (state_ == State::Ready) co_return IoResult<void>{};
    auto guard = co_await upgrade_lock_.lock();
    if (!guard) co_return io_fail(IoErrorKind::Interrupted, "ws: upgrade wait cancelled");
    if (state_ == State::Ready) co_return IoResult<void>{};
    if (state_ == State::Failed) co_return unexpected(failure_);
    state_ = State::Upgrading;
    const std::string early = base64_url_encode_nopad(ConstByteSpan(early_.data(), early_.size()));
    std::vector<std::uint8_t>().swap(early_);
    const std::string key = ws::new_handshake_key();
    auto request = build_ws_request(*config_, key, early);
    if (!request) {
      // The trial build when the layer was made rules this out.
      state_ = State::Failed;
      failure_ = IoError(IoErrorKind::Other, request.error());
      co_return unexpected(failure_);
    }
    auto conn = co_await run_handshake(std::move(lower_), std::move(*request), key, offered_protocols(*config_, early));
    if (!conn) {
      state_ = State::Failed;
      failure_ = IoError(IoErrorKind::Other, "websocket handshake: " + conn.error());
      co_return unexpected(failure_);
    }
    conn_ = std::move(*conn);
    state_ = State::Ready;
    co_return IoResult<void>{};
  }

  std::shared_ptr<const WsConfig> config_;
  ConnPtr lower_;
  std::vector<std::uint8_t> early_;
  std::unique_ptr<ws::Connection> conn_;
  State state_;
  AsyncMutex upgrade_lock_;
  IoError failure_;
  // The message being read out: a view into the connection's decoder,
  // valid until the next read_message.
  ConstByteSpan current_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::string, std::string> build_ws_request(const WsConfig& config, std::string_view key,
                                                  std::string_view early_data) {
  const std::string host = config.host_header.value_or("");
  if (host.empty()) return unexpected(std::string("empty host in the request URI"));
  if (!valid_authority(host)) return unexpected(fmt::format("invalid authority {:?} in the request URI", host));
  const auto target = target_from_path(config.path);
  if (!target) return unexpected(fmt::format("invalid path {:?} in the request URI", config.path));

  std::string out;
  out.reserve(256 + early_data.size());
  out += "GET ";
  out += *target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  out += key;
  out += "\r\n";
  for (const auto& [name, value] : config.extra_headers) {
    if (ascii_iequals(name, "host")) continue;
    if (!is_http_token(name)) return unexpected(fmt::format("invalid header name {:?}", name));
    if (!valid_header_value(value)) return unexpected(fmt::format("invalid value for header {:?}", name));
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!early_data.empty()) {
    const std::string_view name = early_header_name(config);
    if (!is_http_token(name)) return unexpected(fmt::format("invalid header name {:?}", name));
    out += name;
    out += ": ";
    out += early_data;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::optional<std::string> check_ws_response(int status, const http::HeaderMap& headers, std::string_view key,
                                             std::string_view offered_protocol) {
  if (status != 101) return fmt::format("server answered {} instead of 101 Switching Protocols", status);
  const auto upgrade = headers.first("upgrade");
  if (!upgrade || !ascii_iequals(*upgrade, "websocket")) return std::string("response without Upgrade: websocket");
  if (!http::connection_has(headers, "upgrade")) return std::string("response without Connection: upgrade");
  const auto accept = headers.first("sec-websocket-accept");
  if (!accept || *accept != ws::accept_key(key)) return std::string("Sec-WebSocket-Accept does not match the key");
  const auto chosen = headers.first("sec-websocket-protocol");
  if (offered_protocol.empty()) {
    if (chosen) return std::string("server chose a sub-protocol although none was offered");
  } else {
    if (!chosen) return std::string("server chose no sub-protocol of those offered");
    bool found = false;
    std::string_view list = offered_protocol;
    while (!found) {
      const std::size_t comma = list.find(',');
      if (list.substr(0, comma) == *chosen) found = true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!found) return std::string("server chose a sub-protocol that was not offered");
  }
  return std::nullopt;
}

TResult<std::shared_ptr<const WsLayer>> WsLayer::create(WsConfig config) {
  if (!config.host_header) {
    return transport_fail(TransportError::config(
        "ws: host_header must be set; fall back to the proxy server address in the config layer"));
  }
  auto trial = build_ws_request(config, "AAAAAAAAAAAAAAAAAAAAAA==", config.max_early_data > 0 ? "ZWFybHk" : "");
  if (!trial) return transport_fail(TransportError::config("ws: invalid request config: " + trial.error()));
  const bool host_twice = std::any_of(config.extra_headers.begin(), config.extra_headers.end(),
                                      [](const auto& h) { return ascii_iequals(h.first, "host"); });
  if (host_twice) {
    log::emit(log::Level::Warn, kWsLayerLogTarget,
              "ws: both host_header and extra_headers[\"Host\"] are set; host_header wins (extra Host entry dropped)",
              {});
  }
  return std::make_shared<const WsLayer>(std::make_shared<const WsConfig>(std::move(config)));
}

Task<TResult<ConnPtr>> WsLayer::connect(ConnPtr lower) const {
  if (config_->max_early_data > 0) co_return ConnPtr(std::make_unique<WsStream>(config_, std::move(lower)));
  const std::string key = ws::new_handshake_key();
  auto request = build_ws_request(*config_, key, {});
  if (!request) co_return transport_fail(TransportError::config(request.error()));
  auto conn = co_await run_handshake(std::move(lower), std::move(*request), key, offered_protocols(*config_, {}));
  if (!conn) co_return transport_fail(TransportError::websocket(conn.error()));
  co_return ConnPtr(std::make_unique<WsStream>(std::move(*conn)));
}

}  // namespace quarn::transport
