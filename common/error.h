#pragma once
// QuarnError: the one error type of connection-level operations (dialing,
// connecting over another stream, DNS exchanges, relay chains). Its display
// texts reach logs, controller answers and request records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"

namespace quarn {

class ChainError;

class QuarnError {
 public:
  // Tag order is fixed.
  enum class Kind : std::uint8_t {
    Io = 0,
    Config = 1,
    Dns = 2,
    Proxy = 3,
    NotSupported = 4,
    ProxyAuthFailed = 5,
    HttpConnectFailed = 6,
    Socks5ConnectFailed = 7,
    NoAcceptableMethod = 8,
    NoProxyAvailable = 9,
    RelayHopFailed = 10,
    UdpNotSupported = 11,
    Other = 12,
  };

  QuarnError() : kind_(Kind::Other) {}
  QuarnError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}  // NOLINT: implicit like `?` conversion

  static QuarnError io(IoError e) { return QuarnError(std::move(e)); }
  static QuarnError config(std::string text) { return QuarnError(Kind::Config, std::move(text)); }
  static QuarnError dns(std::string text) { return QuarnError(Kind::Dns, std::move(text)); }
  static QuarnError proxy(std::string text) { return QuarnError(Kind::Proxy, std::move(text)); }
  static QuarnError not_supported(std::string text) { return QuarnError(Kind::NotSupported, std::move(text)); }
  static QuarnError proxy_auth_failed() { return QuarnError(Kind::ProxyAuthFailed, {}); }
  static QuarnError http_connect_failed(std::uint16_t status);
  static QuarnError socks5_connect_failed(std::uint8_t reply);
  static QuarnError no_acceptable_method() { return QuarnError(Kind::NoAcceptableMethod, {}); }
  static QuarnError no_proxy_available() { return QuarnError(Kind::NoProxyAvailable, {}); }
  static QuarnError relay_hop_failed(std::size_t hop, QuarnError source);
  static QuarnError udp_not_supported() { return QuarnError(Kind::UdpNotSupported, {}); }
  static QuarnError other(std::string text) { return QuarnError(Kind::Other, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // Payloads; each is meaningful only for its kind.
  const std::string& text() const noexcept { return text_; }
  const IoError& io_error() const noexcept { return io_; }
  std::uint16_t status() const noexcept { return status_; }
  std::uint8_t reply_code() const noexcept { return reply_; }
  std::size_t hop() const noexcept { return hop_; }
  const QuarnError* inner() const noexcept { return source_.get(); }

  std::string to_string() const;
  std::string debug_string() const;

  // The error source chain below this error, outermost first: the wrapped I/O
  // error for Io, the inner error (and its own chain) for RelayHopFailed.
  std::vector<std::string> source_chain() const;
  // This error and its sources as a context-chained error.
  ChainError to_chain() const;

 private:
  QuarnError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  IoError io_;
  std::uint16_t status_ = 0;
  std::uint8_t reply_ = 0;
  std::size_t hop_ = 0;
  std::shared_ptr<const QuarnError> source_;
};

template <class T>
using QResult = Result<T, QuarnError>;

inline Unexpected<QuarnError> fail(QuarnError e) { return {std::move(e)}; }

}  // namespace quarn
