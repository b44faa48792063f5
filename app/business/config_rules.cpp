// The rule list of the generated document, the fake-IP filter of a TUN
// document and what keeps a Tailscale network working next to the engine.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/business/config.h"
#include "common/unicode.h"
#include "config/json_codec.h"

namespace quarn::business {

namespace {

// The built-in fake-IP filter: names that must resolve to their real
// addresses. Special-use local suffixes first, then time and STUN servers,
// connectivity checks, system update and push services, home routers'
// set-up pages, and media, messaging and game services that talk
// peer-to-peer or over UDP.
constexpr std::string_view kFakeIpFilter = R"([
"+.lan", "+.localdomain", "+.example", "+.invalid", "+.localhost", "+.test", "+.local",
"+.home.arpa", "+.ntp.org", "time.apple.com", "time-ios.apple.com", "time-macos.apple.com",
"time.euro.apple.com", "time.asia.apple.com", "time.windows.com", "time.nist.gov", "+.time.edu.cn",
"+.ntp.tencent.com", "ntp.aliyun.com", "+.ntp.ubuntu.com", "time.cloudflare.com",
"time.google.com", "time1.google.com", "time2.google.com", "time3.google.com", "time4.google.com",
"time.facebook.com", "+.ntsc.ac.cn", "stun.l.google.com", "stun1.l.google.com",
"stun2.l.google.com", "stun3.l.google.com", "stun4.l.google.com", "+.stun.twilio.com",
"stun.cloudflare.com", "+.stun.miwifi.com", "stun.qq.com", "stun.voip.blackberry.com",
"+.stun.playstation.net", "stun.stunprotocol.org", "stun.ekiga.net", "stun.sipgate.net",
"connectivitycheck.gstatic.com", "connectivitycheck.android.com", "www.msftconnecttest.com",
"www.msftncsi.com", "+.msftconnecttest.com", "+.msftncsi.com", "captive.apple.com",
"detectportal.firefox.com", "nmcheck.gnome.org", "connectivity-check.ubuntu.com",
"network-test.debian.org", "conncheck.opensuse.org", "clients3.google.com", "connect.rom.miui.com",
"wifi.vivo.com.cn", "connectivitycheck.platform.hicloud.com", "connectivitycheck.smartisan.com",
"+.push.apple.com", "mtalk.google.com", "alt1-mtalk.google.com", "alt2-mtalk.google.com",
"alt3-mtalk.google.com", "alt4-mtalk.google.com", "alt5-mtalk.google.com", "alt6-mtalk.google.com",
"alt7-mtalk.google.com", "alt8-mtalk.google.com", "mesu.apple.com", "swscan.apple.com",
"swdist.apple.com", "+.windowsupdate.com", "+.update.microsoft.com", "+.delivery.mp.microsoft.com",
"+.push.hicloud.com", "+.router.asus.com", "routerlogin.net", "routerlogin.com", "+.mywifiext.net",
"tplinkwifi.net", "tplogin.cn", "tplinkrepeater.net", "miwifi.com", "+.fritz.box", "melogin.cn",
"falogin.cn", "phicomm.me", "+.linksyssmartwifi.com", "+.huaweimobilewifi.com",
"+.srv.nintendo.net", "+.xboxlive.com", "+.teredo.ipv6.microsoft.com", "+.battle.net",
"+.battlenet.com.cn", "+.blzstatic.cn", "+.wotgame.cn", "+.wggames.cn", "+.playstation.net",
"+.steamserver.net", "+.steamcontent.com", "+.cm.steampowered.com", "+.uu.163.com",
"ps.res.netease.com", "+.music.163.com", "+.126.net", "+.kuwo.cn", "+.kugou.com",
"+.music.migu.cn", "+.sandai.net", "+.n0808.com", "+.3gppnetwork.org", "+.weixinbridge.com",
"+.discord.media", "+.vivox.com", "+.zoom.us", "+.whatsapp.net", "lens.l.google.com",
"+.gcloudcs.com"])";

// Types accepted from the custom rule text, compared in upper case. Lines of other types, such as
// PROCESS-NAME, are dropped without an error.
constexpr std::string_view kCustomRuleTypes[] = {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR",
                                                 "IP-CIDR6", "SRC-IP-CIDR", "SOURCE-IP-CIDR", "SRC-PORT",
                                                 "DST-PORT", "GEOIP", "MATCH"};

constexpr std::string_view kAppleRule = "IP-CIDR,17.188.185.0/23,DIRECT";
// Matched by process name, so the daemon's and the client's own traffic goes out directly instead
// of through the engine's proxies.
constexpr std::string_view kTailscaleRules[] = {"PROCESS-NAME,tailscaled,DIRECT", "PROCESS-NAME,tailscale,DIRECT",
                                                "PROCESS-NAME,tailscaled.exe,DIRECT",
                                                "PROCESS-NAME,tailscale.exe,DIRECT"};

// The search goes on from the place of the last removal, so each step shortens the text or moves
// forward and the loop ends.
void erase_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The rules in order, each text at most once.
class RuleList {
 public:
  bool contains(const std::string& rule) const { return seen_.contains(rule); }
  // The set receives a copy first, so the text can then be moved into the list. A repeated rule
  // keeps its first position, which matters because the engine takes the first rule that matches.
  void add(std::string rule) {
    if (seen_.insert(rule).second) rules_.push_back(std::move(rule));
  }
  // A rule already in the list stays where it is and is not moved to the new position. Positions
  // past the end are clamped, so the rule is appended.
  void insert_at(std::size_t at, std::string rule) {
    if (!seen_.insert(rule).second) return;
    rules_.insert(rules_.begin() + static_cast<std::ptrdiff_t>(std::min(at, rules_.size())), std::move(rule));
  }
  // Gives the index of the first catch-all rule, or the size of the list when there is none;
  // insert_at then appends.
  std::size_t first_match() const {
    auto it = std::find_if(rules_.begin(), rules_.end(), [](const std::string& r) { return r.starts_with("MATCH,"); });
    return static_cast<std::size_t>(it - rules_.begin());
  }
  bool has_match() const { return first_match() < rules_.size(); }
  template <class Pred>
  void remove_if(Pred pred) {
    std::erase_if(rules_, [&](const std::string& r) {
      if (!pred(r)) return false;
      // The set must forget the rule too, or a later add of the same text would be swallowed.
      // build_rules depends on this when it removes "MATCH,Proxy" and adds it again.
      seen_.erase(r);
      return true;
    });
  }
  std::vector<std::string> take() && { return std::move(rules_); }

 private:
  std::vector<std::string> rules_;
  std::set<std::string> seen_;
};

// Goes through the text line by line and keeps lines with a known type; comments, section headings
// and blank lines fall out on the way. A missing value or one that is not text adds nothing.
void add_custom_lines(const Json* value, RuleList& rules) {
  if (value == nullptr || !value->is_string() || trim_unicode_space(value->text()).empty()) return;
  std::string_view text = value->text();
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // Without a further newline the rest becomes empty, which ends the loop after the last line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim_unicode_space(raw);
    if (line.empty()) continue;
    // With no comma in the line, find gives npos and the whole line is taken as the type.
    const std::string_view type = line.substr(0, line.find(','));
    if (type.empty()) continue;
    const std::string upper = ascii_upper(type);
    if (std::find(std::begin(kCustomRuleTypes), std::end(kCustomRuleTypes), upper) == std::end(kCustomRuleTypes)) {
      continue;
    }
    // The given spelling is kept; upper case served the comparison alone.
    std::string rule(line);
    erase_all(rule, ",force-remote-dns");
    erase_all(rule, ",no-resolve");
    if (!trim_unicode_space(rule).empty()) rules.add(std::move(rule));
  }
}

}  // namespace

// Accepts an array of texts or one text split at commas and newlines. Absent and null give an
// empty list, and any other type is an error. Items are trimmed, but duplicates remain for the
// caller to sort out.
Result<std::vector<std::string>, ChainError> string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (value->is_sequence()) {
    for (const Json& item : value->items()) {
      // A blank item in an array is an error, whereas blank pieces of a split text are skipped.
      if (!item.is_string() || trim_unicode_space(item.text()).empty()) {
        return chain_fail("domain list contains a non-string item");
      }
      out.emplace_back(trim_unicode_space(item.text()));
    }
    return out;
  }
  if (value->is_string()) {
    std::string_view text = value->text();
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed without a separator: "a.com,
    // b.com" gives "a.com" and "b.com".
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ',' && text[i] != '\n') continue;
      const std::string_view piece = trim_unicode_space(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
    return out;
  }
  return chain_fail("domain list must be a string or array");
}

// Order is meaning here, as the first matching rule decides: custom lines, domain lists, the
// service's defaults, then the fixed rules ahead of the catch-all. A malformed domain list or
// default list ends the build with an error.
Result<std::vector<std::string>, ChainError> build_rules(const Json& extra, const Json& service,
                                                         const ConfigOptions& options) {
  RuleList rules;
  add_custom_lines(extra.find("surge_cus_rules"), rules);

  // The include lists precede the exclude lists. A domain in both yields two different texts, so
  // both rules stay and the one to Proxy takes effect.
  constexpr std::pair<std::string_view, std::string_view> kDomainLists[] = {
      {"user_include", "Proxy"}, {"system_include", "Proxy"}, {"user_exclude", "DIRECT"}, {"system_exclude", "DIRECT"}};
  for (const auto& [key, target] : kDomainLists) {
    auto domains = string_list(extra.find(key));
    if (!domains) return unexpected(std::move(domains).error());
    for (const auto& d : *domains) rules.add(fmt::format("DOMAIN-SUFFIX,{},{}", d, target));
  }

  if (const Json* defaults = service.find("default_rules")) {
    if (!defaults->is_sequence()) return chain_fail("service.default_rules must be an array");
    for (const Json& item : defaults->items()) {
      if (!item.is_string()) return chain_fail("service.default_rules contains a non-string item");
      if (trim_unicode_space(item.text()).empty()) continue;
      // Added as written, without trimming and without the type check that custom lines go
      // through.
      rules.add(item.text());
    }
  }

  // Has to stand before the first catch-all, behind which no rule is reached.
  rules.insert_at(rules.first_match(), std::string(kAppleRule));

  if (options.tailscale_compatibility) {
    // Taken once for all four rules. Each insertion at the same index pushes the earlier ones
    // back, so they end up in reverse order, still ahead of the catch-all; as all lead to DIRECT,
    // that order has no effect.
    const std::size_t at = rules.first_match();
    for (std::string_view r : kTailscaleRules) rules.insert_at(at, std::string(r));
  }

  switch (options.final_rule) {
    case FinalRule::Keep:
      // The service's own catch-all is respected, and one is supplied just when the list has none.
      if (!rules.has_match()) rules.add("MATCH,Proxy");
      break;
    case FinalRule::Proxy:
    case FinalRule::Direct: {
      // Removes catch-alls in any letter case and with spaces around the type. Rules that stood
      // behind one become reachable, and the new catch-all then goes to the very end.
      rules.remove_if([](const std::string& r) {
        return ascii_iequals(trim_unicode_space(std::string_view(r).substr(0, r.find(','))), "match");
      });
      rules.add(options.final_rule == FinalRule::Proxy ? "MATCH,Proxy" : "MATCH,DIRECT");
      break;
    }
  }
  return std::move(rules).take();
}

// The built-in names alone, without the service's lists. Unreadable data gives an empty list here,
// where fake_ip_filter returns an error.
std::vector<std::string> builtin_fake_ip_filter() {
  std::vector<std::string> out;
  auto doc = config::json::parse(kFakeIpFilter);
  if (!doc || !doc->is_sequence()) return out;
  for (const Json& item : doc->items()) out.push_back(item.text());
  return out;
}

Result<std::vector<std::string>, ChainError> fake_ip_filter(const Json& extra) {
  auto doc = config::json::parse(kFakeIpFilter);
  if (!doc) {
    config::DocError e = std::move(doc).error();
    // The path is cleared before the error is turned into text, leaving the parser's message as
    // the cause.
    e.path.clear();
    return unexpected(ChainError::with_causes("embedded V2Quarn TUN fake-IP filter is invalid", {e.to_string()}));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Json& item : doc->items()) {
    if (!item.is_string()) {
      return unexpected(ChainError::with_causes("embedded V2Quarn TUN fake-IP filter is invalid",
                                                {"the list holds a value that is not a string"}));
    }
    // The set drops repeats while the vector keeps the order of first appearance.
    if (seen.insert(item.text()).second) out.push_back(item.text());
  }
  for (std::string_view key : {"user_exclude", "system_exclude", "macos_exception_list"}) {
    auto domains = string_list(extra.find(key));
    if (!domains) return unexpected(std::move(domains).error());
    for (const auto& d : *domains) {
      // Excluded domains go out directly and so need real addresses: "corp.example" is added as
      // "*.corp.example".
      std::string pattern = "*." + d;
      if (seen.insert(pattern).second) out.push_back(std::move(pattern));
    }
  }
  return out;
}

// ---- Tailscale ------------------------------------------------------------------

std::optional<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The address pointer can be null for an interface that has none, and it is read below.
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
    InterfaceAddress entry;
    entry.name = a->ifa_name;
    entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      entry.family = InterfaceAddress::Family::V4;
      // The bytes are in network order, so the first is the leading octet. They are copied because
      // the system's list is freed after the loop.
      entry.bytes.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      entry.family = InterfaceAddress::Family::V6;
      entry.bytes.assign(b, b + 16);
    } else {
      // Other families, such as link-layer addresses, are left out.
      continue;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

// Scores each interface by its name and addresses and returns the name of the best. Gives nothing
// without a lister, when the lister fails or when no interface scores above zero.
std::optional<std::string> detect_likely_tailscale_interface(const InterfaceLister& list) {
  auto addresses = list ? list() : std::nullopt;
  if (!addresses) return std::nullopt;
  struct Interface {
    std::string name;
    std::int64_t score = 0;
    bool not_loopback = false;
  };
  std::vector<Interface> interfaces;
  std::map<std::string, std::size_t> by_name;
  for (const InterfaceAddress& a : *addresses) {
    if (a.name.empty()) continue;
    const bool v4 = a.family == InterfaceAddress::Family::V4 && a.bytes.size() == 4;
    const bool v6 = a.family == InterfaceAddress::Family::V6 && a.bytes.size() == 16;
    // The length checks also protect the byte comparisons below from reading past a short address.
    if (!v4 && !v6) continue;
    const std::string name = lossy_utf8(a.name);
    // Maps a name to its index in the vector, so all addresses of one interface add to the same
    // score and the name bonus counts once.
    auto [it, fresh] = by_name.try_emplace(name, interfaces.size());
    if (fresh) {
      Interface i;
      i.name = name;
      if (ascii_lower(name).find("tailscale") != std::string::npos) i.score += 50;
      interfaces.push_back(std::move(i));
    }
    // Looked up after the push, which may move the vector's elements.
    Interface& i = interfaces[it->second];
    if (!a.loopback) i.not_loopback = true;
    if (v4 && a.bytes[0] == 100 && (a.bytes[1] & 0xC0) == 0x40) i.score += 200;
    // The first six bytes of fd7a:115c:a1e0::/48, Tailscale's IPv6 range.
    static constexpr std::uint8_t kTailnet6[] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (v6 && std::memcmp(a.bytes.data(), kTailnet6, sizeof kTailnet6) == 0) i.score += 150;
  }
  const Interface* best = nullptr;
  std::int64_t best_score = 0;
  for (const Interface& i : interfaces) {
    // The bonus needs evidence first, so an ordinary interface stays at zero. An interface named
    // "tailscale0" with both kinds of address reaches 50 + 200 + 150 + 5 = 405.
    const std::int64_t score = i.score > 0 && i.not_loopback ? i.score + 5 : i.score;
    if (score <= 0) continue;
    // On equal scores the later interface wins.
    if (best == nullptr || score >= best_score) {
      best = &i;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

}  // namespace quarn::business
