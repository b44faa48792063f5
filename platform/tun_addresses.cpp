#include "platform/tun_addresses.h"

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace quarn::platform {

namespace {

constexpr std::string_view kSyntax = "invalid IP address syntax";

// "address/prefix" with both parts present.
std::optional<IpNet> parse_network(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return std::nullopt;
  return IpNet::parse(text);
}

struct Record {
  std::shared_mutex lock;
  TunAddresses value;
};

Record& record() {
  static Record* r = [] {
    auto parsed = TunAddresses::parse("198.18.0.1/30", "fdfe:dcba:9876::1/126");
    if (!parsed) {
      std::fputs("built-in TUN addresses are valid\n", stderr);
      std::abort();
    }
    auto* out = new Record();
    out->value = *parsed;
    return out;
  }();
  return *r;
}

}  // namespace

Result<TunAddresses, ChainError> TunAddresses::parse(std::string_view inet4, std::string_view inet6) {
  auto v4 = parse_network(inet4);
  if (!v4) {
    return unexpected(ChainError(std::string(kSyntax)).context(fmt::format("invalid tun.inet4-address '{}'", inet4)));
  }
  if (!v4->addr().is_v4()) return chain_fail("tun.inet4-address must be IPv4");
  auto v6 = parse_network(inet6);
  if (!v6) {
    return unexpected(ChainError(std::string(kSyntax)).context(fmt::format("invalid tun.inet6-address '{}'", inet6)));
  }
  if (!v6->addr().is_v6()) return chain_fail("tun.inet6-address must be IPv6");
  if (v4->prefix_len() != 30) return chain_fail("tun.inet4-address must use a /30 prefix");
  if (v6->prefix_len() != 126) return chain_fail("tun.inet6-address must use a /126 prefix");

  const std::uint32_t a = v4->addr().v4_u32();
  const std::uint32_t n = a & ~std::uint32_t{3};
  std::uint32_t peer;
  if (a == n + 1) {
    peer = n + 2;
  } else if (a == n + 2) {
    peer = n + 1;
  } else {
    return chain_fail("tun.inet4-address must select one of the two usable /30 addresses");
  }
  if ((v6->addr().bytes()[15] & 3) != 1) return chain_fail("tun.inet6-address must select the first usable /126 address");

  TunAddresses out;
  out.ipv4_peer = IpAddr::v4_from_u32(peer);
  out.ipv4 = *v4;
  out.ipv6 = *v6;
  return out;
}

TunAddresses tun_addresses() {
  Record& r = record();
  std::shared_lock g(r.lock);
  return r.value;
}

void set_tun_addresses(const TunAddresses& addresses) {
  Record& r = record();
  std::unique_lock g(r.lock);
  r.value = addresses;
}

std::string tun_ipv4() { return tun_addresses().ipv4.addr().to_string(); }
std::string tun_ipv4_peer() { return tun_addresses().ipv4_peer.to_string(); }
std::string tun_ipv6() { return tun_addresses().ipv6.addr().to_string(); }

}  // namespace quarn::platform
