// The configuration generator over account JSON: the first byte picks the
// options (TUN, LAN, Tailscale compatibility, final rule, protocol), the
// rest is JSON: an array whose first item is the service and the others
// its lines, or a service alone. A generated document must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/business/config.h"
#include "config/json_codec.h"
#include "config/yaml_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  using namespace quarn::business;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = config::json::parse(text, {.max_depth = 64, .max_nodes = 20000});
  if (!value) return 0;
  Json service;
  std::vector<Json> lines;
  if (value->is_sequence() && !value->items().empty()) {
    service = value->items().front();
    lines.assign(value->items().begin() + 1, value->items().end());
  } else {
    service = *value;
  }
  ConfigOptions options;
  options.tun = (pick & 1) != 0;
  options.allow_lan = (pick & 2) != 0;
  options.tailscale_compatibility = (pick & 4) != 0;
  options.final_rule = static_cast<FinalRule>((pick >> 3) % 3);
  options.protocol = static_cast<ProxyProtocol>((pick >> 5) % 8);
  options.secret = "fuzz";
  const InterfaceLister interfaces = [] {
    return std::optional(std::vector<InterfaceAddress>{{"utun4", InterfaceAddress::Family::V4, {100, 64, 1, 2}, false}});
  };
  auto generated = generate_config(service, lines, options, interfaces);
  if (!generated) return 0;
  auto doc = yaml::load(generated->yaml);
  if (!doc || !doc->is_mapping() || doc->find("proxies") == nullptr) std::abort();
  if (generated->line_index >= generated->lines.size()) std::abort();
  return 0;
}
