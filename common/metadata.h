#pragma once
// Connection metadata and the small enumerations that travel with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net.h"
#include "common/result.h"
#include "common/short_str.h"

namespace quarn {

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };
std::string_view to_string(Network n) noexcept;        // "tcp", "udp"
std::string_view debug_name(Network n) noexcept;       // "Tcp", "Udp"

enum class InboundType : std::uint8_t {
  Http = 0,
  Https = 1,
  Socks4 = 2,
  Socks5 = 3,
  Vless = 4,
  Redir = 5,
  TProxy = 6,
  Trojan = 7,
  Tunnel = 8,
  Tuic = 9,
  Hysteria2 = 10,
  Inner = 11,
};
std::string_view to_string(InboundType t) noexcept;    // "Http" ... "Inner"

enum class DnsMode : std::uint8_t { Normal = 0, Mapping = 1, FakeIp = 2 };
std::string_view to_string(DnsMode m) noexcept;        // "normal", "mapping", "fake-ip"

enum class AdapterType : std::uint8_t {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Selector = 3,
  Fallback = 4,
  URLTest = 5,
  LoadBalance = 6,
  Relay = 7,
  Socks5 = 8,
  Http = 9,
  Vless = 10,
  Trojan = 11,
  Tuic = 12,
  WireGuard = 13,
  Hysteria2 = 14,
  Naive = 15,
  AnyTLS = 16,
  Sudoku = 17,
  Tailscale = 18,
};
std::string_view to_string(AdapterType t) noexcept;    // "Direct" ... "Tailscale"

enum class TunnelMode : std::uint8_t { Global = 0, Rule = 1, Direct = 2 };
std::string_view to_string(TunnelMode m) noexcept;     // "global", "rule", "direct"
// Lower-cases the whole text (full Unicode lowering) and accepts exactly
// "global", "rule" or "direct". The error text is "unknown tunnel mode: {}"
// with the input unchanged.
Result<TunnelMode, std::string> parse_tunnel_mode(std::string_view text);

// A borrowed view used only to print an endpoint.
struct AddrDisplay {
  std::string_view host;
  std::uint16_t port = 0;
  std::optional<IpAddr> ip;

  // "host:port", else the socket-address form of ip and port, else ":port".
  std::string to_string() const;
};

// A destination host name as a client may name it: valid UTF-8 without
// control characters (no NUL, line break or escape). Inbounds refuse any
// other name as a malformed request, so it reaches neither the DNS cache
// nor a log line.
bool is_clean_host(std::string_view name) noexcept;

// One connection's description. Owned by the task handling the connection;
// copied when another owner needs it (strings share their storage).
struct Metadata {
  Network network = Network::Tcp;
  InboundType type = InboundType::Http;
  std::optional<IpAddr> source_ip;
  std::uint16_t source_port = 0;
  std::optional<IpAddr> destination_ip;
  std::uint16_t destination_port = 0;
  ShortStr host;  // lower case; empty when only an address is known
  DnsMode dns_mode = DnsMode::Normal;
  ShortStr process;
  ShortStr process_path;
  ShortStr responsible_path;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint8_t> dscp;
  std::vector<ShortStr> source_geo_ip;
  std::vector<ShortStr> destination_geo_ip;
  ShortStr sniff_host;
  ShortStr inbound_name;
  std::uint16_t inbound_port = 0;
  std::optional<ShortStr> inbound_user;
  ShortStr special_proxy;
  std::optional<SocketAddr> inbound_local_addr;
  std::optional<IpAddr> dial_ip;

  // The form stored in `host`: ASCII upper-case letters lowered, every other
  // byte unchanged; no copy when nothing needs lowering.
  static ShortStr lower_host(std::string_view text);

  // A cleaned copy for a new dial: keeps network, type, source and
  // destination addresses and ports, host, DNS mode, process, process path,
  // uid and sniffed host; resets everything else.
  Metadata pure() const;

  // The source endpoint as printed in logs.
  AddrDisplay source_display() const { return AddrDisplay{{}, source_port, source_ip}; }
  // The destination: host and port, else address and port, else ":port".
  AddrDisplay destination_display() const { return AddrDisplay{host.view(), destination_port, destination_ip}; }

  // Listener log form, e.g. "10.0.0.2:50000: --> example.com:443 (tcp)".
  std::string to_string() const;
};

}  // namespace quarn
