// Domain trie on arbitrary patterns and queries: no crash, and the building
// and sealed forms answer every search alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "trie/domain_trie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lines are patterns until an empty line; the rest are queries.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  quarn::DomainTrie<std::uint32_t> building;
  std::size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); ++i) building.insert(lines[i], static_cast<std::uint32_t>(i + 1));
  quarn::DomainTrie<std::uint32_t> sealed = building;
  sealed.seal();
  for (; i < lines.size(); ++i) {
    const std::uint32_t* a = building.search(lines[i]);
    const std::uint32_t* b = sealed.search(lines[i]);
    if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) std::abort();
  }
  return 0;
}
