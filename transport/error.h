#pragma once
// TransportError: the error of building a stream layer and of applying it to
// a lower stream (TLS handshake, WebSocket upgrade, framing set-up, ...).
// Its display texts are what a failed transport chain reports.

#include <cstdint>
#include <string>

#include "common/io_error.h"
#include "common/result.h"

namespace quarn::transport {

class TransportError {
 public:
  enum class Kind : std::uint8_t { Io, Tls, WebSocket, Grpc, H2, Xhttp, HttpUpgrade, Http, Config };

  TransportError() : kind_(Kind::Config) {}

  static TransportError io(IoError e);
  static TransportError tls(std::string message) { return TransportError(Kind::Tls, std::move(message)); }
  static TransportError websocket(std::string message) { return TransportError(Kind::WebSocket, std::move(message)); }
  static TransportError grpc(std::string message) { return TransportError(Kind::Grpc, std::move(message)); }
  static TransportError h2(std::string message) { return TransportError(Kind::H2, std::move(message)); }
  static TransportError xhttp(std::string message) { return TransportError(Kind::Xhttp, std::move(message)); }
  static TransportError http_upgrade(std::string message) {
    return TransportError(Kind::HttpUpgrade, std::move(message));
  }
  static TransportError http(std::string message) { return TransportError(Kind::Http, std::move(message)); }
  static TransportError config(std::string message) { return TransportError(Kind::Config, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  // The payload text (empty for Io).
  const std::string& message() const noexcept { return message_; }
  // The wrapped I/O error (Io only).
  const IoError& io_error() const noexcept { return io_; }

  // "tls handshake: ...", "invalid config: ...", "io: ...", ...
  std::string to_string() const;
  // The variant name and the payload: Tls("...").
  std::string debug_string() const;

  friend bool operator==(const TransportError& a, const TransportError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.io_ == b.io_;
  }

 private:
  TransportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  IoError io_;
};

template <class T>
using TResult = Result<T, TransportError>;

inline Unexpected<TransportError> transport_fail(TransportError e) { return {std::move(e)}; }

}  // namespace quarn::transport
