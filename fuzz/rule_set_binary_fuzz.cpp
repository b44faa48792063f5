// Binary rule-set reader on arbitrary bytes: both layouts under every
// configured behaviour, with small limits so decompression bombs end quickly,
// then a few host and address lookups on whatever set decodes. Inputs that do
// not start with a magic are also tried as a compressed body and as raw
// succinct-trie index data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "rules/mrs.h"
#include "rules/rule_sets.h"

namespace {

void probe(const quarn::RuleSet& set) {
  static const char* const hosts[] = {"example.com", "A.B.EXAMPLE.COM", "x", "b\303\274cher.de", ".", "a..b",
                                      "*.+", "\xFF\xFE"};
  quarn::Metadata m;
  for (const char* h : hosts) {
    m.host = h;
    (void)set.matches(m, nullptr);
  }
  m.host = "";
  for (const char* ip : {"10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1"}) {
    m.destination_ip = quarn::IpAddr::parse(ip);
    (void)set.matches(m, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  quarn::MrsLimits limits;
  limits.max_decompressed_bytes = 1u << 22;
  limits.max_entries = 1u << 16;
  const quarn::ParserContext ctx;
  for (auto b : {quarn::RuleSetBehavior::Domain, quarn::RuleSetBehavior::Ipcidr, quarn::RuleSetBehavior::Classical}) {
    auto set = quarn::parse_mrs_rule_set(bytes, b, ctx, limits);
    if (set) probe(**set);
  }

  // Raw index data: the walk must stay in bounds whatever the vectors hold.
  if (size >= 4) {
    const std::size_t quarter = size / 4;
    std::vector<std::uint64_t> leaves((quarter + 7) / 8);
    std::memcpy(leaves.data(), data, quarter);
    std::vector<std::uint8_t> labels(data + quarter, data + 2 * quarter);
    std::vector<std::uint32_t> bases(1, data[0] % 4);
    std::vector<std::uint16_t> offsets;
    for (std::size_t i = 2 * quarter; i + 1 < size; i += 2) {
      offsets.push_back(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8)));
    }
    const auto set = quarn::UpstreamDomainSet::from_raw_parts(std::move(leaves), std::move(labels), std::move(bases),
                                                             std::move(offsets));
    (void)set.matches_reversed("moc.elpmaxe");
    (void)set.matches_reversed("a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.c");
    (void)set.matches_host("www.Example.com");
  }
  return 0;
}
