// The proxy entry parser and the group-store reader on arbitrary text: a
// YAML document is normalised and built as a proxy entry (and each item of
// a list as one); the same bytes are read as a selector store. No crash,
// no failure other than an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/proxy_parser.h"
#include "proxy/selector_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto map = quarn::parse_selector_map(text)) {
    auto back = quarn::parse_selector_map(quarn::serialize_selector_map(*map));
    if (!back || *back != *map) std::abort();
  }
  quarn::yaml::ParseOptions o;
  o.max_alias_nodes = 20000;
  o.max_alias_bytes = 1u << 20;
  auto doc = quarn::yaml::load(text, o);
  if (!doc) return 0;
  quarn::config::normalize_vless_mux_aliases(*doc);
  if (doc->is_sequence()) {
    for (const auto& item : doc->items()) (void)quarn::config::parse_proxy_node(item);
  } else {
    (void)quarn::config::parse_proxy_node(*doc);
  }
  return 0;
}
