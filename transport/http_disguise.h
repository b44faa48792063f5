#pragma once
// The HTTP/1.1 disguise layer: the first write goes out behind an HTTP/1.1
// request head (a path and header values picked at random from the
// configured ones, Content-Length the size of that write), and the first
// bytes read must start with an HTTP/1.1 response head, which is parsed and
// dropped. After that both directions pass through unchanged.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport.h"

namespace quarn::transport {

struct HttpConfig {
  std::string method = "GET";
  std::vector<std::string> paths{"/"};
  // The Host value when no Host header is configured.
  std::string host;
  // Each name with the values one is picked from.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
};

// The longest response head taken.
inline constexpr std::size_t kHttpDisguiseMaxHead = 8192;

class HttpLayer final : public Transport {
 public:
  explicit HttpLayer(std::shared_ptr<const HttpConfig> config) : config_(std::move(config)) {}
  // Does no I/O and cannot fail.
  Task<TResult<ConnPtr>> connect(ConnPtr lower) const override;
  const HttpConfig& config() const noexcept { return *config_; }

 private:
  std::shared_ptr<const HttpConfig> config_;
};

// The request head put before a first write of `body_len` bytes.
std::string build_disguise_head(const HttpConfig& config, std::size_t body_len);

}  // namespace quarn::transport
