#pragma once
// The `tun` section of the configuration document: `RawTun`, with the
// two-form value `RawTunGso` of its `gso` key.
//
// The record keeps what the document says. Its readers check value types,
// repeated keys and three value rules (`windows-wintun-ring-mib`,
// `windows-wintun-ingress`, `lwip-ingress-lock-chunk`); defaults, ranges and
// cross-checks of the other keys belong to the TUN host and the
// configuration build. Keys outside the table are skipped with their
// values. The writers leave absent fields out, so a present section with
// nothing set is an empty mapping.
//
// The Windows keys and `gso` (Linux) are read, checked, kept and written
// like every other key on every platform.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/net.h"
#include "config/codec.h"
#include "config/section_codec.h"

namespace quarn::config {

// `tun.gso`: one switch for both directions, or separate receive and send
// switches. A boolean form never equals a split form.
struct RawTunGso {
  struct Split {
    std::optional<bool> rx;
    std::optional<bool> tx;
    bool operator==(const Split&) const = default;
  };
  std::variant<bool, Split> value;

  // A boolean is the boolean form. A mapping is the split form: the keys
  // `rx` and `tx` (or the unsigned integers 0 and 1) set the fields, with a
  // boolean or null; other text or unsigned-integer keys are skipped. Any
  // other shape, or anything wrong inside the mapping, fails with "data did
  // not match any variant of untagged enum RawTunGso". (The caller reads
  // null as an absent `gso`.)
  static ReadResult<RawTunGso> deserialize(const Cursor& c);
  // The bare boolean, or a mapping of `rx` then `tx`, each when present.
  yaml::Node serialize() const;
  bool operator==(const RawTunGso&) const = default;
};

// Reads `windows-wintun-ingress`: null is absent; a text must be exactly
// "queued" or "udp-inline", else "tun.windows-wintun-ingress must be queued
// or udp-inline" at `rule_site`.
ReadResult<std::optional<std::string>> deserialize_windows_wintun_ingress(const Cursor& value, const Cursor& rule_site);

// The largest `lwip-ingress-lock-chunk`.
inline constexpr std::uint64_t kMaxLwipIngressLockChunk = 256;

struct RawTun {
  std::optional<bool> enable;
  std::optional<std::string> stack;
  std::optional<std::string> device;
  std::optional<std::uint16_t> mtu;
  std::optional<std::uint64_t> ingress_queue_bytes;      // usize
  std::optional<std::uint64_t> egress_queue_bytes;       // usize
  std::optional<std::uint32_t> windows_wintun_ring_mib;  // 1, 2, 4, ... 64
  std::optional<std::string> windows_wintun_ingress;     // "queued" or "udp-inline"
  std::optional<bool> auto_route;
  std::optional<bool> auto_detect_interface;
  std::optional<std::string> interface_name;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<std::unordered_map<IpAddr, IpAddr>> destination_override;
  std::optional<std::vector<std::string>> route_address;
  std::optional<std::vector<std::string>> route_address6;
  std::optional<std::vector<std::string>> route_exclude_address;
  std::optional<std::vector<std::string>> route_exclude_address6;
  std::optional<std::vector<std::string>> exclude_interface;
  std::optional<std::vector<std::string>> include_interface;
  std::optional<bool> strict_route;
  std::optional<std::uint64_t> icmp_timeout;  // seconds
  std::optional<bool> disable_icmp_forwarding;
  std::optional<RawTunGso> gso;
  std::optional<bool> lwip_direct_egress;
  std::optional<std::uint64_t> lwip_shards;              // usize
  std::optional<std::uint64_t> lwip_ingress_lock_chunk;  // usize, 1 to 256
  std::optional<std::string> inet4_address;
  std::optional<std::string> inet6_address;

  static constexpr std::string_view kStructName = "struct RawTun";
  static constexpr std::array<std::string_view, 28> kKeys = {"enable",
                                                             "stack",
                                                             "device",
                                                             "mtu",
                                                             "ingress-queue-bytes",
                                                             "egress-queue-bytes",
                                                             "windows-wintun-ring-mib",
                                                             "windows-wintun-ingress",
                                                             "auto-route",
                                                             "auto-detect-interface",
                                                             "interface-name",
                                                             "dns-hijack",
                                                             "destination-override",
                                                             "route-address",
                                                             "route-address6",
                                                             "route-exclude-address",
                                                             "route-exclude-address6",
                                                             "exclude-interface",
                                                             "include-interface",
                                                             "strict-route",
                                                             "icmp-timeout",
                                                             "disable-icmp-forwarding",
                                                             "gso",
                                                             "lwip-direct-egress",
                                                             "lwip-shards",
                                                             "lwip-ingress-lock-chunk",
                                                             "inet4-address",
                                                             "inet6-address"};
  static constexpr UnknownKeys kUnknownKeys = UnknownKeys::Skip;
  static ReadResult<RawTun> deserialize(const Cursor& c);
  ReadStatus read_field(std::size_t index, const Cursor& value, const Cursor& rule_site);
  yaml::Node serialize() const;
  // A deep copy; the override map is copied whole, so the copy iterates in
  // the source's order.
  RawTun clone() const { return *this; }
  // Field by field; `destination-override` as a set of pairs.
  bool operator==(const RawTun&) const = default;
};

}  // namespace quarn::config
