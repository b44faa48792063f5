#pragma once
// The sniffer settings: which destination ports are sniffed for TLS, HTTP
// and QUIC, whether a found name replaces the destination host, the domain
// filters and the limits of QUIC Initial holding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

struct SnifferConfig {
  bool enable = false;
  bool parse_pure_ip = true;
  bool override_destination = false;
  bool always_override_proxy_domain = false;
  std::vector<std::uint16_t> tls_ports{443, 8443};
  std::vector<std::uint16_t> http_ports{80, 8080, 8880};
  std::vector<std::uint16_t> quic_ports{443, 8443};
  // Per-protocol override switches; unset follows `override_destination`.
  std::optional<bool> tls_override;
  std::optional<bool> http_override;
  std::optional<bool> quic_override;
  std::vector<std::string> skip_domain;
  std::vector<std::string> force_domain;
  std::chrono::milliseconds timeout{100};
  std::size_t max_pending_quic_flows = 32;
  std::size_t max_pending_quic_packets = 8;
};

}  // namespace quarn
