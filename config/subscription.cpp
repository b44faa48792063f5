/*
 * Turns subscription text into lists of proxies, groups and rules, and can first download that
 * text from a URL. The coroutine takes its limits from the current tuning, fetches the body and
 * passes it to the parser, which expands merge keys and normalises the proxies before it reads any
 * list. A document without a usable `proxies` sequence is an error, while groups or rules that
 * cannot be read are left out and the proxies are still returned.
 */
#include "config/subscription.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode.h"
#include "config/codec.h"
#include "config/yaml_doc.h"
#include "proxy/direct.h"

namespace quarn::config {

Result<ParsedSubscription, std::string> parse_subscription_yaml(std::string_view text,
                                                                const ProxiesNormalizer& normalize) {
  auto doc = yaml::parse(text);
  if (!doc) return unexpected(fmt::format("YAML parse error: {}", doc.error().to_string()));
  yaml::Node root = std::move(*doc);
  // An empty document parses to an untagged null with empty text. A written `null` or `~` keeps
  // its text, so it passes this test and ends at the "not a mapping" error instead.
  if (root.is_null() && !root.has_tag() && root.text().empty()) {
    return unexpected(std::string("YAML parse error: EOF while parsing a value"));
  }
  // Has to run before the lookups below: `find` sees only direct keys, so a `proxies` list brought
  // in through `<<` would otherwise count as missing.
  if (auto merged = yaml::expand_merge_keys(root); !merged) {
    return unexpected(fmt::format("YAML merge expand error: {}", merged.error().to_string()));
  }
  if (root.is_mapping()) {
    if (yaml::Node* proxies = root.find("proxies"); proxies != nullptr && normalize) normalize(*proxies);
  }
  if (!root.is_mapping()) return unexpected(std::string("subscription root is not a mapping"));
  const yaml::Node* proxies = root.find("proxies");
  if (proxies == nullptr) {
    std::string keys;
    for (const auto& e : root.entries()) {
      if (!e.key.is_string()) continue;
      if (!keys.empty()) keys += ", ";
      keys += quote_debug(e.key.text());
    }
    return unexpected(fmt::format("subscription missing 'proxies' key; found keys: [{}]", keys));
  }
  if (!proxies->is_sequence()) return unexpected(std::string("'proxies' is not a sequence"));
  ParsedSubscription out;
  for (const auto& item : proxies->items()) {
    if (!item.is_mapping() || item.has_tag()) continue;
    ProxyEntry entry;
    for (const auto& e : item.entries()) {
      if (!e.key.is_string()) continue;
      entry[e.key.text()] = e.value;
    }
    out.proxies.push_back(std::move(entry));
  }
  if (const yaml::Node* groups = root.find("proxy-groups")) {
    const Cursor c(*groups, Source::ValueTree);
    if (!c.is_null()) {
      auto read = c.read_list<RawProxyGroup>([](const Cursor& item) { return RawProxyGroup::deserialize(item); });
      // A failed read leaves `proxy_groups` empty and its error is dropped; the subscription as a
      // whole still succeeds.
      if (read) out.proxy_groups = std::move(*read);
    }
  }
  if (const yaml::Node* rules = root.find("rules"); rules != nullptr && rules->is_sequence()) {
    for (const auto& r : rules->items()) {
      if (r.is_string()) out.rules.push_back(r.text());
    }
  }
  return out;
}

Task<Result<ParsedSubscription, std::string>> fetch_subscription(std::string url,
                                                                 std::shared_ptr<ProxyAdapter> outbound,
                                                                 ProxiesNormalizer normalize) {
  const DownloadTuning tuning = DownloadTuning::current();
  FetchOptions opt;
  opt.read_timeout = tuning.read_timeout;
  opt.max_body_bytes = tuning.max_body_bytes;
  opt.max_redirects = 10;
  opt.total_timeout = tuning.subscription_timeout;
  opt.status_error_with_body = true;
  if (!outbound) outbound = std::make_shared<DirectAdapter>();
  auto body = co_await fetch_url(std::move(url), std::move(outbound), std::move(opt));
  if (!body) co_return unexpected(std::move(body).error().message);
  // libyaml stops at bytes that are not valid UTF-8, so the body goes through `lossy_utf8` before
  // parsing.
  const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  co_return parse_subscription_yaml(text, normalize);
}

}  // namespace quarn::config
