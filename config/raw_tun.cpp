#include "config/raw_tun.h"

#include <utility>

namespace quarn::config {

namespace {

constexpr std::string_view kGsoMismatch = "data did not match any variant of untagged enum RawTunGso";
constexpr std::string_view kIpAddress = "IP address";

// The split form of `gso`, or nothing when the mapping does not fit it.
std::optional<RawTunGso::Split> read_gso_split(const yaml::Node& map) {
  RawTunGso::Split split;
  bool seen_rx = false, seen_tx = false;
  for (const yaml::Entry& e : map.entries()) {
    const yaml::Node& k = e.key;
    if (k.has_tag()) return std::nullopt;
    int field = -1;  // 0 = rx, 1 = tx, -1 = skipped
    if (k.is_string()) {
      if (k.text() == "rx") field = 0;
      if (k.text() == "tx") field = 1;
    } else if (k.is_int() && !k.int_negative()) {
      if (!k.int_overflow() && k.int_magnitude() == 0) field = 0;
      if (!k.int_overflow() && k.int_magnitude() == 1) field = 1;
    } else {
      return std::nullopt;  // a boolean, negative integer, float, null or collection key
    }
    if (field < 0) continue;
    bool& seen = field == 0 ? seen_rx : seen_tx;
    if (seen) return std::nullopt;
    seen = true;
    const yaml::Node& v = e.value;
    if (v.has_tag()) return std::nullopt;
    if (v.is_null()) continue;
    if (!v.is_bool()) return std::nullopt;
    (field == 0 ? split.rx : split.tx) = *v.as_bool();
  }
  return split;
}

// An address text of `destination-override`: any scalar's text on the text
// path, a string on the value-tree path.
ReadResult<IpAddr> read_ip(const Cursor& c) {
  const yaml::Node& n = c.node();
  bool text_ok = !n.has_tag() && (n.is_string() || (c.text_path() && (n.is_scalar() || n.is_null())));
  if (!text_ok) return unexpected(c.invalid_type(kIpAddress));
  auto ip = IpAddr::parse(n.text());
  if (!ip) return unexpected(c.error("invalid IP address syntax"));
  return *ip;
}

ReadResult<std::unordered_map<IpAddr, IpAddr>> read_destination_override(const Cursor& c) {
  std::unordered_map<IpAddr, IpAddr> out;
  switch (c.collection_shape(yaml::Kind::Mapping)) {
    case Cursor::Shape::Wrong: return unexpected(c.invalid_type("a map"));
    case Cursor::Shape::Empty: return out;
    case Cursor::Shape::Present: break;
  }
  for (const yaml::Entry& e : c.node().entries()) {
    Cursor key(e.key, c.source(), c.segment());
    auto from = read_ip(key);
    if (!from) return unexpected(std::move(from).error());
    PathSegment seg{c.segment(), e.key.text(), 0, false};
    Cursor value(e.value, c.source(), &seg);
    auto to = read_ip(value);
    if (!to) return unexpected(std::move(to).error());
    out.insert_or_assign(*from, *to);  // the later entry for an address wins
  }
  return out;
}

yaml::Node destination_override_node(const std::unordered_map<IpAddr, IpAddr>& m) {
  yaml::Node map = yaml::Node::mapping();
  map.entries().reserve(m.size());
  for (const auto& [from, to] : m) map.append(yaml::Node::string(from.to_string()), yaml::Node::string(to.to_string()));
  return map;
}

}  // namespace

// ---------------------------------------------------------------------------
// gso

ReadResult<RawTunGso> RawTunGso::deserialize(const Cursor& c) {
  const yaml::Node& n = c.node();
  if (!n.has_tag()) {
    if (n.is_bool()) return RawTunGso{*n.as_bool()};
    if (n.is_mapping()) {
      if (auto split = read_gso_split(n)) return RawTunGso{*split};
    }
  }
  return unexpected(c.error(std::string(kGsoMismatch)));
}

yaml::Node RawTunGso::serialize() const {
  if (const bool* b = std::get_if<bool>(&value)) return yaml::Node::boolean(*b);
  const Split& s = std::get<Split>(value);
  MapBuilder b;
  b.put_if("rx", s.rx).put_if("tx", s.tx);
  return std::move(b).take();
}

// ---------------------------------------------------------------------------
// Value rules

ReadResult<std::optional<std::string>> deserialize_windows_wintun_ingress(const Cursor& value,
                                                                          const Cursor& rule_site) {
  std::optional<std::string> out;
  auto st = value.opt_string(out);
  if (!st) return unexpected(std::move(st).error());
  if (out && *out != "queued" && *out != "udp-inline") {
    return unexpected(rule_site.error("tun.windows-wintun-ingress must be queued or udp-inline"));
  }
  return out;
}

// ---------------------------------------------------------------------------
// tun

ReadResult<RawTun> RawTun::deserialize(const Cursor& c) { return read_fields<RawTun>(c); }

ReadStatus RawTun::read_field(std::size_t index, const Cursor& v, const Cursor& rule_site) {
  switch (index) {
    case 0: return v.opt_bool(enable);
    case 1: return v.opt_string(stack);
    case 2: return v.opt_string(device);
    case 3: return v.opt_u16(mtu);
    case 4: return v.opt_usize(ingress_queue_bytes);
    case 5: return v.opt_usize(egress_queue_bytes);
    case 6: {
      auto st = v.opt_u32(windows_wintun_ring_mib);
      if (!st) return st;
      if (windows_wintun_ring_mib) {
        std::uint32_t mib = *windows_wintun_ring_mib;
        if (mib == 0 || mib > 64 || (mib & (mib - 1)) != 0) {
          return unexpected(
              rule_site.error("tun.windows-wintun-ring-mib must be a power of two from 1 through 64 MiB"));
        }
      }
      return {};
    }
    case 7: {
      auto r = deserialize_windows_wintun_ingress(v, rule_site);
      if (!r) return unexpected(std::move(r).error());
      windows_wintun_ingress = std::move(*r);
      return {};
    }
    case 8: return v.opt_bool(auto_route);
    case 9: return v.opt_bool(auto_detect_interface);
    case 10: return v.opt_string(interface_name);
    case 11: return v.opt_string_list(dns_hijack);
    case 12: return v.opt(destination_override, read_destination_override);
    case 13: return v.opt_string_list(route_address);
    case 14: return v.opt_string_list(route_address6);
    case 15: return v.opt_string_list(route_exclude_address);
    case 16: return v.opt_string_list(route_exclude_address6);
    case 17: return v.opt_string_list(exclude_interface);
    case 18: return v.opt_string_list(include_interface);
    case 19: return v.opt_bool(strict_route);
    case 20: return v.opt_u64(icmp_timeout);
    case 21: return v.opt_bool(disable_icmp_forwarding);
    case 22: return v.opt_record(gso);
    case 23: return v.opt_bool(lwip_direct_egress);
    case 24: return v.opt_usize(lwip_shards);
    case 25: {
      auto st = v.opt_usize(lwip_ingress_lock_chunk);
      if (!st) return st;
      if (lwip_ingress_lock_chunk &&
          (*lwip_ingress_lock_chunk == 0 || *lwip_ingress_lock_chunk > kMaxLwipIngressLockChunk)) {
        return unexpected(rule_site.error("tun.lwip-ingress-lock-chunk must be between 1 and " +
                                          std::to_string(kMaxLwipIngressLockChunk)));
      }
      return {};
    }
    case 26: return v.opt_string(inet4_address);
    default: return v.opt_string(inet6_address);
  }
}

yaml::Node RawTun::serialize() const {
  MapBuilder b;
  b.put_if("enable", enable)
      .put_if("stack", stack)
      .put_if("device", device)
      .put_if("mtu", mtu)
      .put_if("ingress-queue-bytes", ingress_queue_bytes)
      .put_if("egress-queue-bytes", egress_queue_bytes)
      .put_if("windows-wintun-ring-mib", windows_wintun_ring_mib)
      .put_if("windows-wintun-ingress", windows_wintun_ingress)
      .put_if("auto-route", auto_route)
      .put_if("auto-detect-interface", auto_detect_interface)
      .put_if("interface-name", interface_name)
      .put_if("dns-hijack", dns_hijack);
  if (destination_override) b.put("destination-override", destination_override_node(*destination_override));
  b.put_if("route-address", route_address)
      .put_if("route-address6", route_address6)
      .put_if("route-exclude-address", route_exclude_address)
      .put_if("route-exclude-address6", route_exclude_address6)
      .put_if("exclude-interface", exclude_interface)
      .put_if("include-interface", include_interface)
      .put_if("strict-route", strict_route)
      .put_if("icmp-timeout", icmp_timeout)
      .put_if("disable-icmp-forwarding", disable_icmp_forwarding)
      .put_if("gso", gso)
      .put_if("lwip-direct-egress", lwip_direct_egress)
      .put_if("lwip-shards", lwip_shards)
      .put_if("lwip-ingress-lock-chunk", lwip_ingress_lock_chunk)
      .put_if("inet4-address", inet4_address)
      .put_if("inet6-address", inet6_address);
  return std::move(b).take();
}

}  // namespace quarn::config
