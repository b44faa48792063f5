#pragma once
// Nameserver policy and fallback filter of the resolver.
//
// NameserverPolicy picks a dedicated list of DNS clients for a queried name
// (the `nameserver-policy` section): domain patterns first (exact names, then
// wildcard patterns), then geosite categories in order. Names are matched in
// any letter case and with or without trailing dots; the pattern forms are
// those of the domain trie ("+.", "*." and ".").
//
// FallbackFilter decides whether an answer of the primary pool must be
// distrusted: an address inside a listed network, or (with GeoIP on) an
// address whose recorded country differs from the trusted one.
//
// Both are immutable once built and are read concurrently without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <shared_mutex>

#include "common/net.h"
#include "common/rule.h"
#include "config/raw_dns.h"
#include "trie/domain_trie.h"

namespace quarn {
class GeositeDB;
class MmdbReader;
}  // namespace quarn

namespace quarn::dns {

class DnsClient;

using DnsClientList = std::vector<std::shared_ptr<DnsClient>>;

// The payload of one policy trie slot.
struct PolicyEntry {
  DnsClientList clients;
};

// A policy entry decided by a predicate over the name (one geosite category).
struct MatcherPolicyEntry {
  std::shared_ptr<const std::function<bool(std::string_view)>> matcher;
  DnsClientList clients;
};

// One key of the section with the clients built from its value.
struct PolicyKeyClients {
  std::string key;
  DnsClientList clients;
};

// Splits one section key into its lower-cased pieces: "geosite:" and
// "rule-set:" keys (prefix in any case) into one prefixed piece per
// comma-separated name; any other key into its comma-separated pieces. Pieces
// are trimmed; empty ones are dropped.
std::vector<std::string> expand_policy_keys(std::string_view key);

class NameserverPolicy {
 public:
  NameserverPolicy() = default;

  // Fills a policy from the section's keys in the order given. Geosite pieces
  // become matcher entries when a database is given (otherwise they are
  // skipped with one warning per build); other prefixed pieces are skipped
  // with one warning per build.
  static NameserverPolicy build(std::span<const PolicyKeyClients> keys,
                                std::shared_ptr<const GeositeDB> geosite);

  // The policy clients for the name, or nullptr: the exact names, then the
  // wildcard patterns, then the matchers in order.
  const DnsClientList* lookup(std::string_view name) const;

  bool empty() const noexcept { return exact_.empty() && trie_.count() == 0 && matchers_.empty(); }
  // Every distinct client of the policy, once each, in first-use order.
  const DnsClientList& clients() const noexcept { return clients_; }
  const std::vector<MatcherPolicyEntry>& matchers() const noexcept { return matchers_; }

  // Filing single entries (what build() does for each piece).
  // A plain name: replaces what the name held.
  void add_exact(std::string_view name, DnsClientList clients);
  // A trie pattern ("+.", "*." or "."): the first pattern of a slot wins; a
  // "+." pattern also gives its base name these clients unless that name
  // already has some. False when the pattern names no domain.
  bool add_pattern(std::string_view pattern, DnsClientList clients);
  void add_matcher(std::function<bool(std::string_view)> matcher, DnsClientList clients);
  // Seals the trie for compact reads (build() does it).
  void seal();

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void note_clients(const DnsClientList& clients);

  std::unordered_map<std::string, DnsClientList, TextHash, std::equal_to<>> exact_;
  DomainTrie<PolicyEntry> trie_;
  std::vector<MatcherPolicyEntry> matchers_;
  DnsClientList clients_;
};

// The resolver's route-hook slot: a weak handle to the dispatcher's rule
// matcher, empty until the engine installs it. The weak handle keeps the
// resolver from keeping the dispatcher alive.
class RuleMatcherSlot {
 public:
  // Installs (or replaces) the handle; the previous one is released after
  // the slot's lock.
  void set(std::weak_ptr<const RuleMatcher> matcher);

  // Where the rules would route a query for the name (with the destination
  // address when one is known): Undecided while no matcher is installed or
  // once it is gone. The matcher runs without the slot's lock.
  DnsRouteClass match_dns_route(std::string_view name, std::optional<IpAddr> destination) const;

 private:
  mutable std::shared_mutex mu_;
  std::weak_ptr<const RuleMatcher> matcher_;
};

// True when any code equals the wanted one ignoring ASCII case.
bool geoip_code_matches(std::span<const std::string> codes, std::string_view wanted);

struct FallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  std::vector<IpNet> ipcidr;
  DomainTrie<void> domain;  // searched by the lookup pipeline, not by ip_gated
  std::shared_ptr<const MmdbReader> mmdb;

  // True when the answer must not be trusted: any address inside a listed
  // network, or GeoIP active and any address recorded with another country.
  // Addresses without a record, and every database error, never gate.
  bool ip_gated(std::span<const IpAddr> addresses) const;

  // Whether the name must go to the fallback pool only.
  bool domain_matches(std::string_view name) const noexcept { return domain.search(name); }
};

// Fills a filter from the `fallback-filter` record (absent: the defaults).
// With GeoIP on, the country database at `mmdb_path` is opened; when that
// fails the GeoIP gate stays off and the failure is logged.
FallbackFilter build_fallback_filter(const std::optional<config::RawFallbackFilter>& raw,
                                     const std::string& mmdb_path);

}  // namespace quarn::dns
