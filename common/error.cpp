#include "common/error.h"

#include <cstdio>

#include "common/text.h"

namespace quarn {

QuarnError QuarnError::http_connect_failed(std::uint16_t status) {
  QuarnError e(Kind::HttpConnectFailed, {});
  e.status_ = status;
  return e;
}

QuarnError QuarnError::socks5_connect_failed(std::uint8_t reply) {
  QuarnError e(Kind::Socks5ConnectFailed, {});
  e.reply_ = reply;
  return e;
}

QuarnError QuarnError::relay_hop_failed(std::size_t hop, QuarnError source) {
  QuarnError e(Kind::RelayHopFailed, {});
  e.hop_ = hop;
  e.source_ = std::make_shared<const QuarnError>(std::move(source));
  return e;
}

std::string QuarnError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_.to_string();
    case Kind::Config: return "Config error: " + text_;
    case Kind::Dns: return "DNS error: " + text_;
    case Kind::Proxy: return "Proxy error: " + text_;
    case Kind::NotSupported: return "Not supported: " + text_;
    case Kind::ProxyAuthFailed: return "proxy authentication failed";
    case Kind::HttpConnectFailed: return "HTTP CONNECT failed with status " + std::to_string(status_);
    case Kind::Socks5ConnectFailed: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", unsigned(reply_));
      return std::string("SOCKS5 connect failed with reply code ") + buf;
    }
    case Kind::NoAcceptableMethod: return "SOCKS5: no acceptable authentication method";
    case Kind::NoProxyAvailable: return "no proxy available";
    case Kind::RelayHopFailed:
      return "relay chain failed at hop " + std::to_string(hop_) + ": " + (source_ ? source_->to_string() : std::string());
    case Kind::UdpNotSupported: return "UDP not supported by this relay chain";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string QuarnError::debug_string() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug_string() + ")";
    case Kind::Config: return "Config(" + quote_debug(text_) + ")";
    case Kind::Dns: return "Dns(" + quote_debug(text_) + ")";
    case Kind::Proxy: return "Proxy(" + quote_debug(text_) + ")";
    case Kind::NotSupported: return "NotSupported(" + quote_debug(text_) + ")";
    case Kind::ProxyAuthFailed: return "ProxyAuthFailed";
    case Kind::HttpConnectFailed: return "HttpConnectFailed(" + std::to_string(status_) + ")";
    case Kind::Socks5ConnectFailed: return "Socks5ConnectFailed(" + std::to_string(reply_) + ")";
    case Kind::NoAcceptableMethod: return "NoAcceptableMethod";
    case Kind::NoProxyAvailable: return "NoProxyAvailable";
    case Kind::RelayHopFailed:
      return "RelayHopFailed { hop: " + std::to_string(hop_) +
             ", source: " + (source_ ? source_->debug_string() : std::string()) + " }";
    case Kind::UdpNotSupported: return "UdpNotSupported";
    case Kind::Other: return "Other(" + quote_debug(text_) + ")";
  }
  return {};
}

std::vector<std::string> QuarnError::source_chain() const {
  std::vector<std::string> out;
  if (kind_ == Kind::Io) {
    out.push_back(io_.to_string());
  } else if (kind_ == Kind::RelayHopFailed && source_) {
    out.push_back(source_->to_string());
    auto rest = source_->source_chain();
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

ChainError QuarnError::to_chain() const { return ChainError::with_causes(to_string(), source_chain()); }

}  // namespace quarn
