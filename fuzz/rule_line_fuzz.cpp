// Parses arbitrary rule lines, with and without lookup data, and matches the
// rules that parse against a fixed connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rules/rule_parser.h"

// Parses each input once per context and calls the match and the query methods on a rule that
// parses; a rejected line is skipped. The contexts and the connection are static, built on the
// first call and reused by later inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  static const ParserContext empty_ctx;
  // Default-constructed indexes give the parser non-null pointers to look at, while the third
  // member stays null.
  static const ParserContext full_ctx{std::make_shared<CountryIndex>(), std::make_shared<AsnIndex>(), nullptr};
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static Metadata m = [] {
    Metadata md;
    md.host = "www.example.com";
    md.process = "curl";
    md.process_path = "/usr/bin/curl";
    md.destination_ip = IpAddr::v4(1, 2, 3, 4);
    md.destination_port = 443;
    return md;
  }();
  for (const ParserContext* ctx : {&empty_ctx, &full_ctx}) {
    auto r = parse_rule(line, *ctx);
    if (r) {
      (void)(*r)->match_metadata(m, nullptr);
      (void)(*r)->should_resolve_ip();
      (void)(*r)->should_find_process();
      (void)(*r)->never_matches();
    }
  }
  return 0;
}
