// The textual forms of the account start's routing mode and protocol.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/business_command.h"

namespace quarn {

std::string_view proxy_mode_name(ProxyMode mode) noexcept { return mode == ProxyMode::Global ? "global" : "rule"; }

std::string_view proxy_protocol_arg_name(ProxyProtocol p) noexcept {
  switch (p) {
    case ProxyProtocol::Auto: return "auto";
    case ProxyProtocol::Corvale: return "corvale";
    case ProxyProtocol::Vless: return "vless";
    case ProxyProtocol::Trojan: return "trojan";
    case ProxyProtocol::Hysteria2: return "hy2";
    case ProxyProtocol::Tuic: return "tuic";
    case ProxyProtocol::Sudoku: return "sudoku";
    case ProxyProtocol::Naive: return "naive";
  }
  return "auto";
}

std::optional<ProxyMode> parse_proxy_mode_arg(std::string_view text) noexcept {
  if (text == "rule") return ProxyMode::Rule;
  if (text == "global") return ProxyMode::Global;
  return std::nullopt;
}

std::optional<ProxyProtocol> parse_proxy_protocol_arg(std::string_view text) noexcept {
  for (std::uint8_t v = 0; v <= 7; ++v) {
    auto p = static_cast<ProxyProtocol>(v);
    if (text == proxy_protocol_arg_name(p)) return p;
  }
  if (text == "http") return ProxyProtocol::Corvale;
  if (text == "hysteria2") return ProxyProtocol::Hysteria2;
  return std::nullopt;
}

std::string_view proxy_protocol_json_name(ProxyProtocol p) noexcept {
  return p == ProxyProtocol::Hysteria2 ? std::string_view("hysteria2") : proxy_protocol_arg_name(p);
}

std::optional<ProxyProtocol> parse_proxy_protocol_json(std::string_view text) noexcept {
  for (std::uint8_t v = 0; v <= 7; ++v) {
    auto p = static_cast<ProxyProtocol>(v);
    if (text == proxy_protocol_json_name(p)) return p;
  }
  return std::nullopt;
}

std::string_view proxy_protocol_label(ProxyProtocol p) noexcept {
  switch (p) {
    case ProxyProtocol::Auto: return "Auto";
    case ProxyProtocol::Corvale: return "Corvale";
    case ProxyProtocol::Vless: return "VLESS";
    case ProxyProtocol::Trojan: return "Trojan";
    case ProxyProtocol::Hysteria2: return "HY2";
    case ProxyProtocol::Tuic: return "TUIC";
    case ProxyProtocol::Sudoku: return "Sudoku";
    case ProxyProtocol::Naive: return "Naive";
  }
  return "Auto";
}

}  // namespace quarn
