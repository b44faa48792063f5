#pragma once
// Subscriptions: a URL serving a configuration-like YAML document whose
// `proxies`, `proxy-groups` and `rules` a caller puts into the engine's
// configuration. Nothing here keeps state or touches the disk.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "common/result.h"
#include "config/fetcher.h"
#include "config/raw_config.h"

namespace quarn::config {

struct ParsedSubscription {
  std::vector<ProxyEntry> proxies;
  std::vector<RawProxyGroup> proxy_groups;
  std::vector<std::string> rules;
};

// One YAML document with merge keys expanded; the root must be a mapping
// with a `proxies` sequence. `normalize` rewrites the proxies' alias keys.
Result<ParsedSubscription, std::string> parse_subscription_yaml(std::string_view text,
                                                                const ProxiesNormalizer& normalize = {});

// Downloads and parses a subscription, bounded by the subscription time-out
// and the body cap of the current tuning. Downloads leave through
// `outbound` (DIRECT when null). Errors: the fetch's text, "HTTP {status}:
// {first 200 characters}", or the parse errors.
Task<Result<ParsedSubscription, std::string>> fetch_subscription(std::string url,
                                                                 std::shared_ptr<ProxyAdapter> outbound = nullptr,
                                                                 ProxiesNormalizer normalize = {});

}  // namespace quarn::config
