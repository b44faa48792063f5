#pragma once
// The DNS part of the configuration build: the resolver with its nameserver
// pools, policy, fallback filter, hosts tables and fake-IP pools, and the
// listen address of the engine's own DNS server.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/net.h"
#include "common/tuning.h"
#include "config/build_tuning.h"
#include "config/raw_config.h"
#include "dns/client.h"
#include "dns/nameserver_url.h"
#include "dns/policy.h"
#include "dns/resolver.h"

namespace quarn {
class GeositeDB;
}

namespace quarn::config {

inline constexpr std::string_view kDnsParserTarget = "quarn_config::dns_parser";

// Parses each string; "failed to parse nameserver '{}': {}" for the first
// one that does not.
BuildResult<std::vector<dns::NameServerEntry>> parse_nameserver_entries(
    const std::optional<std::vector<std::string>>& list);

// "*.x" becomes "+.x"; anything else is returned unchanged.
std::string normalize_hosts_wildcard(std::string_view pattern);

// The clients that resolve host names inside policy URLs: the
// `default-nameserver` entries (else the `nameserver` entries) that name no
// proxy and are the system resolver or have an address for a host.
dns::DnsClientList build_policy_bootstrap_clients(const std::vector<dns::NameServerEntry>& default_nameservers,
                                                  const std::vector<dns::NameServerEntry>& nameservers,
                                                  Duration timeout);

struct PolicyBuildInputs {
  const std::unordered_map<std::string, RawNspValue>* entries = nullptr;
  const std::vector<dns::NameServerEntry>* default_nameservers = nullptr;
  const std::vector<dns::NameServerEntry>* nameservers = nullptr;
  const dns::NamedProxies* proxies = nullptr;
  std::shared_ptr<const GeositeDB> geosite;
  bool ipv6 = false;
  Duration bootstrap_timeout = std::chrono::seconds(3);
};

// The `nameserver-policy` map as the resolver's policy. Host names in
// policy URLs are resolved here through the bootstrap clients.
Task<BuildResult<dns::NameserverPolicy>> build_nameserver_policy(PolicyBuildInputs in);

struct DnsBuildInputs {
  const RawConfig* raw = nullptr;
  const dns::NamedProxies* proxies = nullptr;
  std::shared_ptr<const GeositeDB> geosite;
  std::optional<std::string> geoip_path;
  std::optional<std::filesystem::path> resource_dir;
  RuntimeTuning tuning;
  // The system hosts file to install (tests point it elsewhere).
  std::string system_hosts_path = "/etc/hosts";
};

struct DnsBuildOutput {
  std::optional<SocketAddr> listen;
  std::shared_ptr<dns::Resolver> resolver;
};

Task<BuildResult<DnsBuildOutput>> parse_dns_with_tuning(DnsBuildInputs in);

// Fake-IP pools and filter of fake-IP mode.
Task<BuildResult<void>> install_fakeip(dns::Resolver& resolver, const RawDns& raw,
                                       std::optional<std::filesystem::path> resource_dir, bool ipv6);

// Rebinds every upstream that names a proxy to the entry of that name in
// `proxies`: "nameserver '{}' references proxy '{}', which is not defined".
BuildResult<void> rebind_dns_upstream_proxies(const dns::Resolver& resolver, const dns::NamedProxies& proxies);

}  // namespace quarn::config
