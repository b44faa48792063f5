/*
 * Turns a transport error into text, switching on its kind to choose a prefix or variant name and
 * then adding the payload, which sits in `io_` for Io and in `message_` for the other kinds.
 */
#include "transport/error.h"

#include "common/text.h"

namespace quarn::transport {

// `message_` stays empty here, so both text methods must read `io_` for this kind.
TransportError TransportError::io(IoError e) {
  TransportError out(Kind::Io, {});
  out.io_ = std::move(e);
  return out;
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io: " + io_.to_string();
    case Kind::Tls: return "tls handshake: " + message_;
    case Kind::WebSocket: return "websocket handshake: " + message_;
    case Kind::Grpc: return "grpc framing: " + message_;
    case Kind::H2: return "h2: " + message_;
    case Kind::Xhttp: return "xhttp: " + message_;
    case Kind::HttpUpgrade: return "http upgrade: " + message_;
    case Kind::Http: return "http transport: " + message_;
    // `config("h2: hosts must not be empty")` gives "invalid config: h2: hosts must not be empty";
    // a default-constructed error gives the bare prefix.
    case Kind::Config: return "invalid config: " + message_;
  }
  // Reached only when `kind_` matches no case, so control never runs off the end.
  return message_;
}

std::string TransportError::debug_string() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug_string() + ")";
    case Kind::Tls: return "Tls(" + quote_debug(message_) + ")";
    case Kind::WebSocket: return "WebSocket(" + quote_debug(message_) + ")";
    case Kind::Grpc: return "Grpc(" + quote_debug(message_) + ")";
    case Kind::H2: return "H2(" + quote_debug(message_) + ")";
    case Kind::Xhttp: return "Xhttp(" + quote_debug(message_) + ")";
    case Kind::HttpUpgrade: return "HttpUpgrade(" + quote_debug(message_) + ")";
    case Kind::Http: return "Http(" + quote_debug(message_) + ")";
    case Kind::Config: return "Config(" + quote_debug(message_) + ")";
  }
  return message_;
}

}  // namespace quarn::transport
