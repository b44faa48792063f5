#pragma once
// One proxy entry written as YAML text, through the proxy parser.

#include <string>

#include "config/proxy_parser.h"

namespace quarn::config::testing {

inline ParseResult<ProxyPtr> parse_text(const std::string& text) {
  auto node = yaml::load(text);
  if (!node) return Unexpected<std::string>{"yaml: " + node.error().to_string()};
  return parse_proxy_node(*node);
}

}  // namespace quarn::config::testing
