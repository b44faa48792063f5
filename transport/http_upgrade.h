#pragma once
// The HTTP upgrade layer: the stream opens with an HTTP/1.1 upgrade request
// shaped like a WebSocket upgrade (without a key), and once the server
// answers 101 the raw stream goes on unchanged both ways. Bytes the server
// sent right behind its response head are read out first.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "transport/transport.h"
#include "transport/ws_layer.h"

namespace quarn::transport {

struct HttpUpgradeConfig {
  std::string path;
  HeaderList extra_headers;
  // "localhost" when absent.
  std::optional<std::string> host_header;
};

// Response heads longer than this are refused.
inline constexpr std::size_t kHttpUpgradeMaxHead = 8192;

class HttpUpgradeLayer final : public Transport {
 public:
  // Checks the settings and encodes the request once; the refusal text
  // ("httpupgrade: ...") otherwise.
  static Result<std::shared_ptr<const HttpUpgradeLayer>, std::string> create(const HttpUpgradeConfig& config);

  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override;
  // The request sent on every connection.
  std::string_view request() const noexcept { return request_; }

  explicit HttpUpgradeLayer(std::string request) : request_(std::move(request)) {}

 private:
  std::string request_;
};

}  // namespace quarn::transport
