#pragma once
// The WebSocket layer: the stream below becomes a WebSocket client
// connection and the layer above sees plain bytes. Every write is one binary
// message (at most 65,528 bytes of it: a longer write takes what fits and
// reports that count); binary messages received are read out as bytes; a
// text message is an error; a close frame or the end of the stream ends the
// stream.
//
// Early data: with a budget above zero, connect does no I/O. The first
// writes (up to the budget) are collected and sent inside the upgrade
// request, base64url in one header ("Sec-WebSocket-Protocol" unless
// configured otherwise), saving the handshake's round trip. The handshake
// starts once the budget is full, or at the first flush, read or shutdown;
// the operation that starts it waits for it, and so do all others meanwhile.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "common/result.h"
#include "http/codec.h"
#include "http/websocket.h"
#include "transport/transport.h"

namespace quarn::transport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsConfig {
  // Request path with its query; "/" when none was configured.
  std::string path = "/";
  // Headers after the fixed handshake headers, in order. A "Host" entry is
  // dropped in favour of host_header.
  HeaderList extra_headers;
  // Host header and authority of the request; required.
  std::optional<std::string> host_header;
  // Header carrying early data; "Sec-WebSocket-Protocol" when absent.
  std::optional<std::string> early_data_header_name;
  // Early-data budget in bytes; 0 turns early data off.
  std::size_t max_early_data = 0;
};

// Limits of the WebSocket connection.
inline constexpr std::size_t kWsMaxMessage = 4u << 20;
inline constexpr std::size_t kWsMaxFrame = 1u << 20;
inline constexpr std::size_t kWsReadBuffer = 131072;
inline constexpr std::size_t kWsMaxWriteBuffer = 65536;
// The largest message payload whose masked frame fits the write buffer.
inline constexpr std::size_t kWsMaxWritePayload = kWsMaxWriteBuffer - 8;

class WsLayer final : public Transport {
 public:
  // Validates the settings with a trial request: "ws: host_header must be
  // set; ..." or "ws: invalid request config: {}" (Config errors).
  static TResult<std::shared_ptr<const WsLayer>> create(WsConfig config);

  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override;
  const WsConfig& config() const noexcept { return *config_; }

  explicit WsLayer(std::shared_ptr<const WsConfig> config) : config_(std::move(config)) {}

 private:
  std::shared_ptr<const WsConfig> config_;
};

// The upgrade request: request line, Host, Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key, the extra headers (Host entries
// left out), then the early-data header when `early_data` is not empty.
// Fails with the reason when the path, host, a header name or value cannot
// go into a request.
Result<std::string, std::string> build_ws_request(const WsConfig& config, std::string_view key,
                                                  std::string_view early_data);

// Checks a handshake response head against the request's key and the
// sub-protocol offered (empty when none); the failure text otherwise.
std::optional<std::string> check_ws_response(int status, const http::HeaderMap& headers, std::string_view key,
                                             std::string_view offered_protocol);

}  // namespace quarn::transport
