// `type: direct`: a DIRECT outbound with its own connect time-out and name servers.

#include "config/proxy_types.h"

#include <fmt/format.h>

#include "dns/cache.h"
#include "dns/resolver.h"
#include "proxy/direct.h"
#include "proxy/direct_dns.h"

namespace quarn::config {
namespace {

using yaml::Node;

std::optional<SocketAddr> parse_dns_entry(std::string_view text) {
  if (auto sa = SocketAddr::parse(text)) return sa;
  if (auto v4 = IpAddr::parse_v4(text)) return SocketAddr(*v4, 53);
  if (auto v6 = IpAddr::parse_v6(text)) return SocketAddr(*v6, 53);
  return std::nullopt;
}

AdapterResult parse_direct(const std::string& name, const ProxyEntry& entry) {
  const std::string label = fmt::format("direct[{}]", name);
  std::optional<Duration> timeout;
  if (const Node* t = entry_value(entry, "connect-timeout-ms")) {
    if (!is_uint(t)) return err(label + ": connect-timeout-ms must be a positive integer");
    if (t->int_overflow() || t->int_magnitude() < 100 || t->int_magnitude() > 120000) {
      return err(label + ": connect-timeout-ms must be between 100 and 120000");
    }
    timeout = std::chrono::milliseconds(t->int_magnitude());
  }
  std::shared_ptr<DirectResolver> resolver;
  if (const Node* d = entry_value(entry, "dns")) {
    std::vector<std::string> texts;
    if (d->has_tag() || !(d->is_string() || d->is_sequence())) {
      return err(label + ": dns must be a string or list of strings");
    }
    if (d->is_string()) {
      texts.push_back(d->text());
    } else {
      for (const auto& item : d->items()) {
        if (!item.is_string()) return err(label + ": dns entries must be strings");
        texts.push_back(item.text());
      }
      if (texts.empty()) return err(label + ": dns list is empty");
    }
    std::vector<SocketAddr> addrs;
    for (const auto& t : texts) {
      auto sa = parse_dns_entry(t);
      if (!sa) return err(fmt::format("{}: dns entry '{}' is not a valid IP or host:port", label, t));
      addrs.push_back(*sa);
    }
    const RuntimeTuning tuning = runtime_tuning();
    auto clients = dns::Resolver::build_clients(addrs);
    auto r = dns::Resolver::from_clients(std::move(clients), dns::DnsCache::new_with_algorithm(tuning.dns_cache_size, false));
    r->apply_runtime_tuning();
    resolver = direct_resolver_over(std::move(r), /*keep_alive=*/true);
  }
  return std::shared_ptr<ProxyAdapter>(std::make_shared<DirectAdapter>(std::nullopt, timeout, std::move(resolver)));
}

}  // namespace

void register_direct_proxy_type(ProxyTypeRegistry& registry) {
  registry.add({"direct", AdapterType::Direct, {.udp = true}, &parse_direct});
}

}  // namespace quarn::config
