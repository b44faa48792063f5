#include "cronet/error.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode.h"

namespace quarn::cronet {

std::string CronetError::display() const {
  switch (kind_) {
    case Kind::Config: return fmt::format("Cronet configuration: {}", text_);
    case Kind::EngineStart: return fmt::format("Cronet engine start failed with result {}", code_);
    case Kind::Null: return fmt::format("Cronet returned a null {}", text_);
    case Kind::StreamStart: return fmt::format("Cronet stream start failed with result {}", code_);
    case Kind::Net: return fmt::format("Cronet request failed with net error {}", code_);
    case Kind::Canceled: return "Cronet request was canceled";
    case Kind::NoResponse: return "Cronet request ended before response headers";
    case Kind::CallbackClosed: return "Cronet callback channel closed";
    case Kind::RealityRegistration: return fmt::format("Cronet REALITY registration failed for SNI {}", text_);
    case Kind::RouteExhausted: return "Cronet request route ports are exhausted";
  }
  return {};
}

std::string CronetError::debug() const {
  switch (kind_) {
    case Kind::Config: return fmt::format("Config({})", quote_debug(text_));
    case Kind::EngineStart: return fmt::format("EngineStart({})", code_);
    case Kind::Null: return fmt::format("Null({})", quote_debug(text_));
    case Kind::StreamStart: return fmt::format("StreamStart({})", code_);
    case Kind::Net: return fmt::format("Net({})", code_);
    case Kind::Canceled: return "Canceled";
    case Kind::NoResponse: return "NoResponse";
    case Kind::CallbackClosed: return "CallbackClosed";
    case Kind::RealityRegistration: return fmt::format("RealityRegistration({})", quote_debug(text_));
    case Kind::RouteExhausted: return "RouteExhausted";
  }
  return {};
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

std::string c_string_lossy(const char* text) { return text == nullptr ? std::string() : lossy_utf8(text); }

std::string_view net_error_name(int net_error) noexcept {
  switch (net_error) {
    case -7: return "ERR_TIMED_OUT";
    case -100: return "ERR_CONNECTION_CLOSED";
    case -101: return "ERR_CONNECTION_RESET";
    case -102: return "ERR_CONNECTION_REFUSED";
    case -103: return "ERR_CONNECTION_ABORTED";
    case -104: return "ERR_CONNECTION_FAILED";
    case -105: return "ERR_NAME_NOT_RESOLVED";
    case -106: return "ERR_INTERNET_DISCONNECTED";
    case -107: return "ERR_SSL_PROTOCOL_ERROR";
    case -108: return "ERR_ADDRESS_INVALID";
    case -109: return "ERR_ADDRESS_UNREACHABLE";
    case -111: return "ERR_TUNNEL_CONNECTION_FAILED";
    case -118: return "ERR_CONNECTION_TIMED_OUT";
    case -122: return "ERR_ALPN_NEGOTIATION_FAILED";
    case -130: return "ERR_PROXY_CONNECTION_FAILED";
    case -337: return "ERR_HTTP2_PROTOCOL_ERROR";
    case -351: return "ERR_HTTP2_SERVER_REFUSED_STREAM";
    case -352: return "ERR_HTTP2_PING_FAILED";
    default: return "UNKNOWN_NET_ERROR";
  }
}

}  // namespace quarn::cronet
