// Custom outbounds (complete proxy definitions with camelCase option names)
// and proxy chains (hops over line proxies and custom outbounds) from the
// service's extra object.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/business/config.h"
#include "common/unicode.h"

namespace quarn::business {

namespace {

// Stands in front of each custom outbound's name, as the sign below does for chains.
// clean_custom_name strips both from a given name first, so a name that already carries a sign
// does not end up with two.
constexpr std::string_view kPlugSign = "🔌";
constexpr std::string_view kChainSign = "⛓";

// The option names written in kebab-case in a proxy entry.
constexpr std::string_view kCamelOptions[] = {
    "wsOpts",         "h2Opts",          "ssOpts",           "udpMtu",          "udpMode",
    "authKey",        "grpcOpts",        "httpOpts",         "fastOpen",        "stateDir",
    "exitNode",       "httpMask",        "pathRoot",         "reduceRtt",       "portRange",
    "publicKey",      "tableType",       "disableSni",       "privateKey",      "allowedIps",
    "controlUrl",     "aeadMethod",      "paddingMin",       "paddingMax",      "minStreams",
    "maxStreams",     "realityOpts",     "hopInterval",      "httpMaskTls",     "customTable",
    "healthCheck",    "obfsPassword",    "udpRelayMode",     "preSharedKey",    "httpMaskMode",
    "httpMaskHost",   "customTables",    "udpOverStream",    "skipCertVerify",  "packetEncoding",
    "requestTimeout", "minIdleSession",  "maxConnections",   "remoteDnsResolve", "clientFingerprint",
    "heartbeatInterval", "httpMaskMultiplex", "idleSessionTimeout", "enablePureDownlink",
    "persistentKeepalive", "congestionController", "maxUdpRelayPacketSize", "exitNodeAllowLanAccess",
    "idleSessionCheckInterval"};
// Pins the size of the list: adding or removing a name without changing this number stops the
// build.
static_assert(std::size(kCamelOptions) == 54);

bool empty_text(const Json& v) { return v.is_string() && v.text().empty(); }
// Absent, null and zero-length text count as empty. Blank text, false, 0 and empty containers
// pass, so an explicit "udp": false still reaches the entry.
bool nonempty(const Json* v) { return v != nullptr && !v->is_null() && !empty_text(*v); }

void copy_nonempty_field(Json& target, std::string_view key, const Json* value) {
  if (nonempty(value)) target.set(key, *value);
}

// Each pair is the name to write, then the name to read. When nothing usable is found the result
// is nothing rather than an empty mapping, so the caller leaves the whole option out.
std::optional<Json> custom_option_object(const Json& value,
                                         std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  if (!value.is_mapping()) return std::nullopt;
  Json out = Json::mapping();
  for (const auto& [to, from] : pairs) copy_nonempty_field(out, to, value.find(from));
  if (out.entries().empty()) return std::nullopt;
  return out;
}

// The object's keys in ascending byte order, each under its engine name;
// null and empty-text values are left out.
Json renamed_object(const Json& object) {
  std::vector<const yaml::Entry*> entries;
  for (const auto& e : object.entries()) entries.push_back(&e);
  // Pointers are sorted, not the entries, so the object keeps its own order. When an object holds
  // both "public-key" and "publicKey", the kebab-case one sorts first ('-' is below 'K') and the
  // camelCase one is set last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const yaml::Entry* a, const yaml::Entry* b) { return a->key.text() < b->key.text(); });
  Json out = Json::mapping();
  for (const yaml::Entry* e : entries) {
    if (!nonempty(&e->value)) continue;
    // Renaming covers this level alone; keys inside a nested value are copied as they stand.
    out.set(custom_field_name(e->key.text()), e->value);
  }
  return out;
}

// One option of a custom outbound: its engine value, or nothing when the
// option is dropped.
std::optional<Json> custom_outbound_value(std::string_view key, const Json& value) {
  // Items that are not objects are skipped without an error, so the result can be an empty list,
  // unlike the option objects below, which vanish when empty.
  if (key == "peers") {
    if (!value.is_sequence()) return std::nullopt;
    Json peers = Json::sequence();
    for (const Json& p : value.items()) {
      if (p.is_mapping()) peers.push_back(renamed_object(p));
    }
    return peers;
  }
  if (key == "wsOpts") {
    if (!value.is_mapping()) return std::nullopt;
    Json ws = Json::mapping();
    copy_nonempty_field(ws, "path", value.find("path"));
    const Json* given = value.find("headers");
    // Works on a copy of the given headers, or on a fresh mapping when they are absent or of
    // another type, so the source object stays unchanged.
    Json headers = given && given->is_mapping() ? *given : Json::mapping();
    // Set after the copied headers, so a separate "host" takes precedence over a "Host" header in
    // them.
    if (const Json* host = value.find("host"); nonempty(host)) headers.set("Host", *host);
    if (!headers.entries().empty()) ws.set("headers", std::move(headers));
    copy_nonempty_field(ws, "max-early-data", value.find("maxEarlyData"));
    copy_nonempty_field(ws, "early-data-header-name", value.find("earlyDataHeaderName"));
    copy_nonempty_field(ws, "v2ray-http-upgrade", value.find("v2rayHttpUpgrade"));
    if (ws.entries().empty()) return std::nullopt;
    return ws;
  }
  if (key == "h2Opts") return custom_option_object(value, {{"host", "host"}, {"path", "path"}});
  if (key == "ssOpts") {
    if (!value.is_mapping()) return std::nullopt;
    return renamed_object(value);
  }
  if (key == "grpcOpts") {
    if (!value.is_mapping()) return std::nullopt;
    const Json* service_name = value.find("serviceName");
    // The service name is the one field taken over here; without it the whole option is dropped.
    if (!nonempty(service_name)) return std::nullopt;
    Json grpc = Json::mapping();
    grpc.set("grpc-service-name", *service_name);
    return grpc;
  }
  if (key == "httpOpts") {
    return custom_option_object(value, {{"method", "method"}, {"path", "path"}, {"headers", "headers"}});
  }
  if (key == "realityOpts") {
    if (!value.is_mapping()) return std::nullopt;
    const Json* public_key = value.find("publicKey");
    // The public key decides whether the block exists: a short id without a key yields no block at
    // all.
    if (!nonempty(public_key)) return std::nullopt;
    Json reality = Json::mapping();
    reality.set("public-key", *public_key);
    copy_nonempty_field(reality, "short-id", value.find("shortId"));
    // Written just for a clear yes; for a no or an unreadable value the key is left out instead of
    // being set to false.
    if (boolish(value.find("supportX25519MLKEM768")) == Boolish::Yes) {
      reality.set("support-x25519mlkem768", Json::boolean(true));
    }
    return reality;
  }
  // Options without a branch above keep their value untouched, whatever its type; the caller
  // changes no more than the name.
  return value;
}

}  // namespace

// Walks over leading signs and spaces in any mix, then trims what remains: "🔌 ⛓ Home " becomes
// "Home". Signs further inside the name stay. A name made of signs and spaces alone gives an empty
// string, which the callers must check.
std::string clean_custom_name(std::string_view name) {
  std::size_t at = 0;
  while (at < name.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(name, at, cp);
    // A length of zero means nothing could be decoded; stopping keeps the loop from spinning and
    // leaves the rest of the name as it is.
    if (len == 0) break;
    const std::string_view ch = name.substr(at, len);
    // A character that trimming does not shorten is no space, so the walk ends at the first one
    // that is neither sign nor space.
    if (ch != kPlugSign && ch != kChainSign && trim_unicode_space(ch).size() == ch.size()) break;
    at += len;
  }
  return std::string(trim_unicode_space(name.substr(at)));
}

// Converts listed names alone, so "maxUdpRelayPacketSize" becomes "max-udp-relay-packet-size",
// while a name outside the list, such as "alterId", passes unchanged. A new camelCase option
// therefore needs an entry in kCamelOptions.
std::string custom_field_name(std::string_view name) {
  if (std::find(std::begin(kCamelOptions), std::end(kCamelOptions), name) == std::end(kCamelOptions)) {
    return std::string(name);
  }
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Appends to proxies and groups in place. Outbounds must come before chains, because a chain hop
// finds its outbound through the id map filled here. Wrong container types and non-object entries
// are errors; entries that lack a usable name or type are skipped.
Result<void, ChainError> add_custom_egress(const Json& service, const std::vector<LineProxies>& lines,
                                           Json& proxies, Json& groups) {
  auto extra_r = optional_object(service);
  if (!extra_r) return unexpected(std::move(extra_r).error());
  const Json& extra = **extra_r;

  // Finished entries by id, for hops of kind "custom". An outbound without an id is still
  // generated but cannot be reached from a chain.
  std::map<std::string, Json> outbounds;
  if (const Json* list = extra.find("custom_outbounds"); list && !list->is_null()) {
    if (!list->is_sequence()) return chain_fail("custom_outbounds must be an array");
    for (const Json& item : list->items()) {
      if (!item.is_mapping()) return chain_fail("service.extra.custom_outbounds contains a non-object entry");
      const Json* name = item.find("name");
      if (name == nullptr || !name->is_string() || trim_unicode_space(name->text()).empty()) continue;
      const std::string cleaned = clean_custom_name(trim_unicode_space(name->text()));
      const Json* type = item.find("type");
      if (type == nullptr || !type->is_string() || trim_unicode_space(type->text()).empty() || cleaned.empty()) {
        continue;
      }
      Json entry = Json::mapping();
      entry.set("name", Json::string(fmt::format("{} {}", kPlugSign, cleaned)));
      entry.set("type", Json::string(std::string(trim_unicode_space(type->text()))));
      std::vector<const yaml::Entry*> options;
      for (const auto& e : item.entries()) options.push_back(&e);
      std::stable_sort(options.begin(), options.end(),
                       [](const yaml::Entry* a, const yaml::Entry* b) { return a->key.text() < b->key.text(); });
      // The raw camelCase key selects the conversion and is renamed afterwards, since
      // custom_outbound_value compares against "wsOpts" and not "ws-opts".
      for (const yaml::Entry* e : options) {
        const std::string& key = e->key.text();
        // Name and type are already set in cleaned form, and the id serves the lookup by chain
        // hops, so none of the three is copied.
        if (key == "name" || key == "type" || key == "id") continue;
        if (!nonempty(&e->value)) continue;
        if (auto v = custom_outbound_value(key, e->value)) entry.set(custom_field_name(key), std::move(*v));
      }
      // Stores a copy before the entry is moved away below. With a repeated id the later outbound
      // replaces the earlier one for chains, though both stay in proxies.
      if (auto id = scalar_id(item.find("id"))) outbounds[*id] = entry;
      const std::string entry_name = entry.find("name")->text();
      proxies.push_back(std::move(entry));
      if (auto pushed = push_group_member(groups, entry_name); !pushed) return pushed;
    }
  }

  // The source for "auto" hops: the proxies of all lines in line order. Custom outbounds and the
  // hops of other chains are not part of it.
  std::vector<Json> pool;
  for (const auto& line : lines) pool.insert(pool.end(), line.proxies.begin(), line.proxies.end());

  const Json* chains = extra.find("proxy_chains");
  if (chains == nullptr || chains->is_null()) return {};
  if (!chains->is_sequence()) return chain_fail("proxy_chains must be an array");
  for (const Json& chain : chains->items()) {
    if (!chain.is_mapping()) return chain_fail("service.extra.proxy_chains contains a non-object entry");
    if (boolish(chain.find("enabled")) != Boolish::Yes) continue;
    const Json* hops = chain.find("hops");
    // One hop would be no chain. This bound also guarantees that the loop below runs, on which the
    // use of previous after it depends.
    if (hops == nullptr || !hops->is_sequence() || hops->items().size() < 2) continue;
    const Json* name = chain.find("name");
    if (name == nullptr || !name->is_string() || trim_unicode_space(name->text()).empty()) continue;
    const std::string cleaned = clean_custom_name(trim_unicode_space(name->text()));
    if (cleaned.empty()) continue;
    const std::string chain_name = fmt::format("{} {}", kChainSign, cleaned);

    // What the next hop dials through: the last hop's proxy name, or its group's name when it had
    // several proxies. Empty for the first hop, which dials directly.
    std::optional<std::string> previous;
    bool abandoned = false;
    std::size_t number = 0;
    for (const Json& hop : hops->items()) {
      ++number;
      if (!hop.is_mapping()) return chain_fail("proxy chain hop must be an object");
      std::vector<Json> candidates;
      const Json* kind_node = hop.find("kind");
      const std::string_view kind =
          kind_node && kind_node->is_string() ? trim_unicode_space(kind_node->text()) : std::string_view();
      if (kind == "auto") {
        // Candidates are copies in every branch, so the renaming and dialer settings below touch
        // neither the pool nor the stored outbounds.
        candidates = pool;
      } else if (kind == "line") {
        if (auto id = scalar_id(hop.find("line_id"))) {
          auto it = std::find_if(lines.begin(), lines.end(), [&](const LineProxies& l) { return l.line_id == *id; });
          if (it != lines.end()) candidates = it->proxies;
        }
      } else if (kind == "custom") {
        if (auto id = scalar_id(hop.find("outbound_id"))) {
          if (auto it = outbounds.find(*id); it != outbounds.end()) candidates.push_back(it->second);
        }
      }
      // Covers an unknown kind, a missing id and a line without proxies alike: the chain is given
      // up without an error and gets no group of its own.
      if (candidates.empty()) {
        abandoned = true;
        break;
      }
      std::vector<std::string> names;
      for (std::size_t j = 0; j < candidates.size(); ++j) {
        Json& c = candidates[j];
        const Json* source_name = c.find("name");
        if (source_name == nullptr || !source_name->is_string()) return chain_fail("proxy chain source is missing name");
        // Numbers are added when a hop has several proxies. For chain "⛓ A", a line with proxies X
        // and Y as first hop gives "⛓ A | hop 1.1 | X" and "⛓ A | hop 1.2 | Y".
        const std::string suffix = candidates.size() == 1 ? std::string() : fmt::format(".{}", j + 1);
        // Must be built before the name is replaced, as source_name points into the same entry.
        std::string hop_name = fmt::format("{} | hop {}{} | {}", chain_name, number, suffix, source_name->text());
        c.set("name", Json::string(hop_name));
        if (previous) c.set("dialer-proxy", Json::string(*previous));
        if (const Json* type = c.find("type"); type && type->is_string() && type->text() == "naive") {
          c.set("transport", Json::string("tcp"));
        }
        names.push_back(std::move(hop_name));
        proxies.push_back(std::move(c));
      }
      // Several proxies are joined in a url-test group, here "⛓ A | hop 1", so the next hop can
      // name a single dialer. With one proxy its own name serves.
      if (names.size() >= 2) {
        const std::string group = fmt::format("{} | hop {}", chain_name, number);
        groups.push_back(health_check_group(group, "url-test", names));
        previous = group;
      } else {
        previous = names.front();
      }
    }
    if (abandoned) continue;
    Json group = Json::mapping();
    group.set("name", Json::string(chain_name));
    group.set("type", Json::string("select"));
    Json members = Json::sequence();
    // The last hop is the sole member: it dials through the hop before it, and so on back to the
    // first, so choosing it brings in the whole chain.
    members.push_back(Json::string(*previous));
    group.set("proxies", std::move(members));
    groups.push_back(std::move(group));
    if (auto pushed = push_group_member(groups, chain_name); !pushed) return pushed;
  }
  return {};
}

}  // namespace quarn::business
