#include "common/metadata.h"

#include "common/log.h"

#include "common/unicode.h"

namespace quarn {

bool is_clean_host(std::string_view name) noexcept { return !log::needs_escape(name); }

std::string_view to_string(Network n) noexcept { return n == Network::Udp ? "udp" : "tcp"; }
std::string_view debug_name(Network n) noexcept { return n == Network::Udp ? "Udp" : "Tcp"; }

std::string_view to_string(InboundType t) noexcept {
  static constexpr std::string_view kNames[] = {"Http",  "Https", "Socks4", "Socks5", "Vless",     "Redir",
                                                "TProxy", "Trojan", "Tunnel", "Tuic",  "Hysteria2", "Inner"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Inner");
}

std::string_view to_string(DnsMode m) noexcept {
  switch (m) {
    case DnsMode::Normal: return "normal";
    case DnsMode::Mapping: return "mapping";
    case DnsMode::FakeIp: return "fake-ip";
  }
  return "normal";
}

std::string_view to_string(AdapterType t) noexcept {
  static constexpr std::string_view kNames[] = {
      "Direct", "Reject", "RejectDrop", "Selector", "Fallback", "URLTest",   "LoadBalance",
      "Relay",  "Socks5", "Http",       "Vless",    "Trojan",   "Tuic",      "WireGuard",
      "Hysteria2", "Naive", "AnyTLS",   "Sudoku",   "Tailscale"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Direct");
}

std::string_view to_string(TunnelMode m) noexcept {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  return "rule";
}

Result<TunnelMode, std::string> parse_tunnel_mode(std::string_view text) {
  std::string lower = unicode_lower(text);
  if (lower == "global") return TunnelMode::Global;
  if (lower == "rule") return TunnelMode::Rule;
  if (lower == "direct") return TunnelMode::Direct;
  return unexpected("unknown tunnel mode: " + std::string(text));
}

std::string AddrDisplay::to_string() const {
  if (!host.empty()) return std::string(host) + ":" + std::to_string(port);
  if (ip) return SocketAddr(*ip, port).to_string();
  return ":" + std::to_string(port);
}

ShortStr Metadata::lower_host(std::string_view text) {
  bool has_upper = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      has_upper = true;
      break;
    }
  }
  if (!has_upper) return ShortStr(text);
  std::string copy(text);
  for (char& c : copy)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ShortStr(copy);
}

Metadata Metadata::pure() const {
  Metadata m;
  m.network = network;
  m.type = type;
  m.source_ip = source_ip;
  m.source_port = source_port;
  m.destination_ip = destination_ip;
  m.destination_port = destination_port;
  m.host = host;
  m.dns_mode = dns_mode;
  m.process = process;
  m.process_path = process_path;
  m.uid = uid;
  m.sniff_host = sniff_host;
  return m;
}

std::string Metadata::to_string() const {
  std::string src = source_display().to_string();
  std::string net(quarn::to_string(network));
  if (!host.empty()) return src + ": --> " + host.str() + ":" + std::to_string(destination_port) + " (" + net + ")";
  if (destination_ip)
    return src + " --> " + destination_ip->to_string() + ":" + std::to_string(destination_port) + " (" + net + ")";
  return src + " --> :" + std::to_string(destination_port) + " (" + net + ")";
}

}  // namespace quarn
