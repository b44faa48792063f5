#include "dns/policy.h"

#include <sys/socket.h>

#include <maxminddb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/log.h"
#include "common/metadata.h"
#include "common/text.h"
#include "common/unicode.h"
#include "rules/geoip.h"
#include "rules/geosite.h"
#include "trie/domain_text.h"

namespace quarn::dns {

namespace {

constexpr std::string_view kPolicyTarget = "quarn_dns::resolver";

// The name as the policy compares it: white space trimmed, trailing dots
// removed, ASCII letters lowered. A view of the input when nothing needs
// lowering, otherwise a copy (on the stack for names of DNS size).
class PolicyName {
 public:
  explicit PolicyName(std::string_view name)
      : lowered_(domain_text::strip_trailing_dots(domain_text::trim_space(name))) {}
  std::string_view view() const noexcept { return lowered_.view(); }

 private:
  AsciiLowered lowered_;
};

bool istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool is_pattern(std::string_view piece) noexcept {
  return piece.starts_with("+.") || piece.starts_with("*.") || piece.starts_with(".");
}

// Splits at ',' into trimmed, non-empty pieces.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> expand_policy_keys(std::string_view key) {
  std::vector<std::string> out;
  key = trim_unicode_space(key);
  std::string_view prefix;
  for (std::string_view p : {std::string_view("geosite:"), std::string_view("rule-set:")}) {
    if (istarts_with(key, p)) {
      prefix = key.substr(0, p.size());
      key.remove_prefix(p.size());
      break;
    }
  }
  for_each_piece(key, [&](std::string_view piece) {
    std::string s;
    s.reserve(prefix.size() + piece.size());
    s.append(prefix).append(piece);
    ascii_lower_in_place(s);
    out.push_back(std::move(s));
  });
  return out;
}

// ---------------------------------------------------------------------------
// NameserverPolicy

void NameserverPolicy::note_clients(const DnsClientList& clients) {
  for (const auto& c : clients) {
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) clients_.push_back(c);
  }
}

void NameserverPolicy::add_exact(std::string_view name, DnsClientList clients) {
  const PolicyName n(name);
  if (n.view().empty()) return;
  note_clients(clients);
  exact_.insert_or_assign(std::string(n.view()), std::move(clients));
}

bool NameserverPolicy::add_pattern(std::string_view pattern, DnsClientList clients) {
  const PolicyName n(pattern);
  const std::string_view text = n.view();
  // Removing trailing dots can leave a bare "+" or "*": not a pattern.
  if (!is_pattern(text) || !trie_.insert(text, PolicyEntry{clients})) return false;
  note_clients(clients);
  if (text.starts_with("+.")) exact_.try_emplace(std::string(text.substr(2)), std::move(clients));
  return true;
}

void NameserverPolicy::add_matcher(std::function<bool(std::string_view)> matcher, DnsClientList clients) {
  note_clients(clients);
  matchers_.push_back(MatcherPolicyEntry{
      std::make_shared<const std::function<bool(std::string_view)>>(std::move(matcher)), std::move(clients)});
}

void NameserverPolicy::seal() {
  try {
    trie_.seal();
  } catch (const std::length_error&) {
    // Too large to seal: the building form answers the same.
  }
}

NameserverPolicy NameserverPolicy::build(std::span<const PolicyKeyClients> keys,
                                         std::shared_ptr<const GeositeDB> geosite) {
  NameserverPolicy policy;
  bool warned_geosite = false;
  bool warned_prefixed = false;
  for (const PolicyKeyClients& key : keys) {
    for (const std::string& piece : expand_policy_keys(key.key)) {
      if (piece.starts_with("geosite:")) {
        if (geosite) {
          std::string category(trim_unicode_space(std::string_view(piece).substr(8)));
          auto matcher = [db = geosite, category = std::move(category)](std::string_view name) {
            return db->lookup(category, name);
          };
          policy.add_matcher(std::move(matcher), key.clients);
        } else if (!warned_geosite) {
          warned_geosite = true;
          log::warn(kPolicyTarget,
                    "nameserver-policy: geosite: patterns require a loaded geosite DB; skipping geosite policy "
                    "entries");
        }
        continue;
      }
      if (piece.find(':') != std::string::npos) {
        if (!warned_prefixed) {
          warned_prefixed = true;
          log::warn(kPolicyTarget, "nameserver-policy: unsupported prefixed patterns such as 'rule-set:' will be skipped");
        }
        continue;
      }
      if (is_pattern(piece)) {
        if (!policy.add_pattern(piece, key.clients)) {
          log::debug(kPolicyTarget, "nameserver-policy: pattern '{}' names no domain; skipped", piece);
        }
      } else {
        policy.add_exact(piece, key.clients);
      }
    }
  }
  policy.seal();
  return policy;
}

const DnsClientList* NameserverPolicy::lookup(std::string_view name) const {
  const PolicyName n(name);
  if (!exact_.empty()) {
    if (const auto it = exact_.find(n.view()); it != exact_.end()) return &it->second;
  }
  if (trie_.count() != 0 && !n.view().empty()) {
    if (const PolicyEntry* hit = trie_.search(n.view())) return &hit->clients;
  }
  for (const MatcherPolicyEntry& m : matchers_) {
    if ((*m.matcher)(n.view())) return &m.clients;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Route hook

void RuleMatcherSlot::set(std::weak_ptr<const RuleMatcher> matcher) {
  {
    std::unique_lock lock(mu_);
    std::swap(matcher_, matcher);
  }
  // The previous handle (now in `matcher`) is released here, unlocked.
}

DnsRouteClass RuleMatcherSlot::match_dns_route(std::string_view name, std::optional<IpAddr> destination) const {
  std::shared_ptr<const RuleMatcher> matcher;
  {
    std::shared_lock lock(mu_);
    matcher = matcher_.lock();
  }
  if (!matcher) return DnsRouteClass::Undecided;
  Metadata metadata;
  metadata.network = Network::Tcp;
  metadata.type = InboundType::Inner;
  metadata.host = Metadata::lower_host(name);
  metadata.destination_ip = destination;
  return matcher->match_route(metadata);
}

// ---------------------------------------------------------------------------
// FallbackFilter

bool geoip_code_matches(std::span<const std::string> codes, std::string_view wanted) {
  return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return ascii_iequals(c, wanted); });
}

namespace {

std::string_view entry_text(const MMDB_entry_data_s& d) {
  return std::string_view(d.utf8_string, d.data_size);
}

// Whether one address gates: a recorded country other than `wanted`.
bool address_gated(MMDB_s* db, bool bare_codes, const IpAddr& addr, std::string_view wanted) {
  sockaddr_storage ss{};
  SocketAddr(addr, 0).to_sockaddr(ss);
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return false;

  MMDB_entry_data_s data{};
  if (bare_codes) {
    static const char* const kRoot[] = {nullptr};
    if (MMDB_aget_value(&result.entry, &data, kRoot) != MMDB_SUCCESS || !data.has_data) return false;
    if (data.type == MMDB_DATA_TYPE_UTF8_STRING) return !ascii_iequals(entry_text(data), wanted);
    if (data.type != MMDB_DATA_TYPE_ARRAY) return false;
    const std::uint32_t count = data.data_size;
    if (count == 0) return false;  // no recorded country
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string index = std::to_string(i);
      const char* const path[] = {index.c_str(), nullptr};
      MMDB_entry_data_s item{};
      if (MMDB_aget_value(&result.entry, &item, path) != MMDB_SUCCESS || !item.has_data ||
          item.type != MMDB_DATA_TYPE_UTF8_STRING) {
        return false;  // undecodable record: does not gate
      }
      if (ascii_iequals(entry_text(item), wanted)) return false;
    }
    return true;
  }
  static const char* const kIsoCode[] = {"country", "iso_code", nullptr};
  if (MMDB_aget_value(&result.entry, &data, kIsoCode) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return false;
  }
  return !ascii_iequals(entry_text(data), wanted);
}

}  // namespace

bool FallbackFilter::ip_gated(std::span<const IpAddr> addresses) const {
  for (const IpAddr& addr : addresses) {
    for (const IpNet& net : ipcidr) {
      if (net.contains(addr)) return true;
    }
  }
  if (!geoip || !mmdb || addresses.empty()) return false;
  MMDB_s* db = mmdb->handle();
  const char* type = db->metadata.database_type;
  const bool bare_codes =
      type != nullptr && (std::strcmp(type, "sing-geoip") == 0 || std::strcmp(type, "Meta-geoip0") == 0);
  for (const IpAddr& addr : addresses) {
    if (address_gated(db, bare_codes, addr, geoip_code)) return true;
  }
  return false;
}

FallbackFilter build_fallback_filter(const std::optional<config::RawFallbackFilter>& raw,
                                     const std::string& mmdb_path) {
  FallbackFilter filter;
  if (raw) {
    filter.geoip = raw->geoip.value_or(true);
    if (raw->geoip_code) filter.geoip_code = *raw->geoip_code;
    if (raw->ipcidr) {
      for (const std::string& text : *raw->ipcidr) {
        if (auto net = IpNet::parse(text)) {
          filter.ipcidr.push_back(*net);
        } else {
          log::warn(kPolicyTarget, "fallback-filter.ipcidr: skipping invalid CIDR '{}': {}", text,
                    "invalid IP address syntax");
        }
      }
    }
    if (raw->domain) {
      for (const std::string& text : *raw->domain) {
        std::string pattern(domain_text::trim_space(text));
        if (pattern.starts_with("*.")) pattern[0] = '+';
        filter.domain.insert(pattern);
        if (pattern.starts_with("+.") && pattern.size() > 2) {
          std::string storage;
          const std::string_view base = domain_text::normalize_pattern(std::string_view(pattern).substr(2), storage);
          if (!base.empty()) filter.domain.insert_into_tree(base, MatchKind::exact);
        }
      }
    }
  }
  try {
    filter.domain.seal();
  } catch (const std::length_error&) {
  }
  if (filter.geoip) {
    auto reader = MmdbReader::open(mmdb_path);
    if (reader) {
      filter.mmdb = std::shared_ptr<const MmdbReader>(std::move(*reader));
    } else {
      log::warn(kPolicyTarget,
                "fallback-filter: geoip=true but GeoIP database not available at {}: {} — GeoIP gate disabled "
                "(Class B per ADR-0002). Download Country.mmdb to enable GeoIP-based fallback filtering.",
                mmdb_path, reader.error());
    }
  }
  return filter;
}

}  // namespace quarn::dns
