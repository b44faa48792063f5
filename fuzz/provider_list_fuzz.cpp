// Proxy-provider lists and subscription documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/proxy_provider.h"
#include "config/subscription.h"

// Hands the same bytes as text to two parsers in turn and reads a size from each success; a
// rejected input just skips that read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entries = parse_provider_entries(text, {})) (void)entries->size();
  if (auto sub = parse_subscription_yaml(text)) (void)sub->proxies.size();
  return 0;
}
