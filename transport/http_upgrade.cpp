#include "transport/http_upgrade.h"

#include <fmt/format.h>

#include "common/text.h"
#include "http/buffered_conn.h"

namespace quarn::transport {

namespace {

bool has_space_or_control(std::string_view s) noexcept {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) return true;
  }
  return false;
}

std::string head_failure(const http::HeadReadOutcome& outcome) {
  switch (outcome.result) {
    case http::HeadRead::Closed:
    case http::HeadRead::Truncated:
      return "connection closed before receiving HTTP response";
    case http::HeadRead::TooLarge:
      return fmt::format("HTTP response headers exceeded {} bytes", kHttpUpgradeMaxHead);
    case http::HeadRead::TooManyHeaders:
      return "HTTP response parse error: too many headers";
    default:
      return "HTTP response parse error: invalid response head";
  }
}

}  // namespace

Result<std::shared_ptr<const HttpUpgradeLayer>, std::string> HttpUpgradeLayer::create(
    const HttpUpgradeConfig& config) {
  if (config.path.empty() || config.path.front() != '/') {
    return unexpected(std::string("httpupgrade: path must start with '/'"));
  }
  if (has_space_or_control(config.path)) {
    return unexpected(std::string("httpupgrade: path contains whitespace or control bytes"));
  }
  if (config.host_header && has_space_or_control(*config.host_header)) {
    return unexpected(std::string("httpupgrade: host_header contains whitespace or control bytes"));
  }
  for (const auto& [name, value] : config.extra_headers) {
    if (!is_http_token(name)) return unexpected(fmt::format("httpupgrade: invalid extra header name {:?}", name));
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return unexpected(fmt::format("httpupgrade: invalid value for extra header {:?}", name));
    }
  }
  std::string request = "GET " + config.path + " HTTP/1.1\r\nHost: " + config.host_header.value_or("localhost") +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  for (const auto& [name, value] : config.extra_headers) {
    request += name;
    request += ": ";
    request += value;
    request += "\r\n";
  }
  request += "\r\n";
  return std::make_shared<const HttpUpgradeLayer>(std::move(request));
}

Task<TResult<ConnPtr>> HttpUpgradeLayer::connect(ConnPtr lower) const {
  auto w = co_await write_all(*lower, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(request_.data()),
                                                    request_.size()));
  if (w) w = co_await lower->poll_flush();
  if (!w) co_return transport_fail(TransportError::io(std::move(w).error()));
  // The head may end in the read that crosses the limit: room for one more
  // read of 512 bytes.
  auto buffered = std::make_unique<http::BufferedConn>(std::move(lower), kHttpUpgradeMaxHead + 512, 512);
  http::ResponseHead head;
  http::ResponseRules rules;
  rules.any_minor_version = true;
  const auto outcome = co_await http::read_response_head(*buffered, head, rules);
  if (outcome.result == http::HeadRead::Failed) co_return transport_fail(TransportError::io(outcome.io));
  if (outcome.result != http::HeadRead::Complete) {
    co_return transport_fail(TransportError::http_upgrade(head_failure(outcome)));
  }
  if (head.status != 101) {
    co_return transport_fail(TransportError::http_upgrade(
        fmt::format("server returned {}, expected 101 Switching Protocols", head.status)));
  }
  if (!head.headers.contains("upgrade")) {
    co_return transport_fail(TransportError::http_upgrade("server returned 101 without Upgrade header"));
  }
  if (buffered->available().empty()) co_return buffered->release_lower();
  co_return ConnPtr(std::move(buffered));
}

}  // namespace quarn::transport
