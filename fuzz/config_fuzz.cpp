// The configuration document reader on arbitrary text: parsing never fails
// other than by an error value, stays within its alias budget, and every
// document it reads is written and read back to an equal document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/raw_config.h"
#include "config/yaml_doc.h"

namespace {

quarn::yaml::ParseOptions small_budget() {
  quarn::yaml::ParseOptions o;
  o.max_alias_nodes = 20000;
  o.max_alias_bytes = 1u << 20;
  return o;
}

void check_node_round_trip(const quarn::yaml::Node& n) {
  auto text = quarn::yaml::emit(n);
  if (!text) std::abort();  // everything the reader makes is writable
  auto back = quarn::yaml::parse(*text, small_budget());
  if (!back || !(*back == n)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto options = small_budget();

  if (auto plain = quarn::yaml::parse(text, options)) check_node_round_trip(*plain);

  if (auto loaded = quarn::yaml::load(text, options)) {
    check_node_round_trip(*loaded);
    if (auto cfg = quarn::config::RawConfig::deserialize(*loaded)) {
      auto written = cfg->serialize_text();
      if (!written) std::abort();
      auto again = quarn::config::parse_raw_yaml(*written, options);
      if (!again || !(*again == *cfg)) std::abort();
      if (!(cfg->clone() == *cfg)) std::abort();
    }
  }

  if (auto cfg = quarn::config::RawConfig::deserialize_text(text, options)) {
    auto written = cfg->serialize_text();
    if (!written) std::abort();
    auto again = quarn::config::RawConfig::deserialize_text(*written, options);
    if (!again || !(*again == *cfg)) std::abort();
  }
  return 0;
}
