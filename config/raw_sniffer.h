#pragma once
// The `sniffer` section of the configuration document: `RawSniffer`, with
// one `RawSniffProtocol` entry per protocol name under `sniff`.
//
// The record keeps what the document says; the configuration build turns
// it into the sniffer settings, checks ranges and fills the defaults. The
// readers check key names, value types and the grammar of port lists. Keys
// outside the tables are skipped with their values. The writers emit every
// key in declared order, null when absent; `sniff` entries come out in the
// map's own iteration order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/codec.h"
#include "config/section_codec.h"

namespace quarn::config {

// The most ports that the port lists of one sniffer section may hold once
// their ranges are expanded: every port once for four protocols. A list
// that would go beyond fails instead of growing without bound.
inline constexpr std::size_t kMaxSnifferPorts = 4 * 65536;

// Reads a list of ports and port ranges (`ports` of a `sniff` entry).
//
// Null is an absent list. A sequence is read element by element, each
// element typed as YAML types it (on both paths): an integer 0 to 65535 is
// one port; a text without a hyphen is one port ("+80", " 443 ", "0080");
// a text "a-b" (split at the first hyphen, both sides trimmed) is every
// port from a to b in ascending order. Anything else fails with the texts
// "invalid port: ...", "invalid port range start: ...", "invalid port range
// end: ...", "invalid port range: a-b" or "expected port number or range
// string, got: ...". A value that is not a sequence fails expecting "a
// list of ports or port ranges (e.g. [80, \"8080-8880\"])".
//
// `budget` is the number of ports that may still be added; it is reduced
// by the ports read, and a list that would exceed it fails.
ReadResult<std::optional<std::vector<std::uint16_t>>> deserialize_port_list(const Cursor& c, std::size_t& budget);
// The same with a budget of `kMaxSnifferPorts` for this list alone.
ReadResult<std::optional<std::vector<std::uint16_t>>> deserialize_port_list(const Cursor& c);

// One entry of `sniffer.sniff`.
struct RawSniffProtocol {
  std::optional<std::vector<std::uint16_t>> ports;
  std::optional<bool> override_destination;

  static constexpr std::string_view kStructName = "struct RawSniffProtocol";
  static constexpr std::array<std::string_view, 2> kKeys = {"ports", "override-destination"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Skip;
  // An entry written as nothing or as null has both keys absent.
  static ReadResult<RawSniffProtocol> deserialize(const Cursor& c);
  // The same, drawing the expanded ports from the section's budget.
  static ReadResult<RawSniffProtocol> deserialize(const Cursor& c, std::size_t& port_budget);
  // One field; `ports` with a budget of its own.
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  // Both keys always, absent ones as null; `ports` as one integer per port.
  yaml::Node serialize() const;
  bool operator==(const RawSniffProtocol&) const = default;
};

struct RawSniffer {
  std::optional<bool> enable;
  std::optional<std::uint64_t> timeout;  // milliseconds
  std::optional<bool> parse_pure_ip;
  std::optional<bool> override_destination;
  std::optional<bool> always_override_proxy_domain;
  std::optional<bool> force_dns_mapping;
  std::optional<std::unordered_map<std::string, RawSniffProtocol>> sniff;  // keyed by the name as written
  std::optional<std::vector<std::string>> force_domain;
  std::optional<std::vector<std::string>> skip_domain;
  std::optional<std::uint64_t> max_pending_quic_flows;
  std::optional<std::uint64_t> max_pending_quic_packets;

  static constexpr std::string_view kStructName = "struct RawSniffer";
  static constexpr std::array<std::string_view, 11> kKeys = {"enable",
                                                             "timeout",
                                                             "parse-pure-ip",
                                                             "override-destination",
                                                             "always-override-proxy-domain",
                                                             "force-dns-mapping",
                                                             "sniff",
                                                             "force-domain",
                                                             "skip-domain",
                                                             "max-pending-quic-flows",
                                                             "max-pending-quic-packets"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Skip;
  static ReadResult<RawSniffer> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  // A deep copy; the `sniff` map is copied whole, so the copy iterates in
  // the source's order.
  RawSniffer clone() const { return *this; }
  bool operator==(const RawSniffer&) const = default;
};

}  // namespace quarn::config
