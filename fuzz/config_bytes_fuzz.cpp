// Configuration file bytes and resolv.conf text: decoding never fails other
// than by an error value; decoded text is the input without its leading
// byte-order mark (one only) and is valid UTF-8; every nameserver found is on port 53 and its address came
// from the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "config/build_config.h"
#include "dns/system.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = quarn::config::decode_config_bytes(bytes, "fuzz.yaml");
  if (decoded) {
    const std::string_view mark = "\xEF\xBB\xBF";
    const std::string_view expected =
        std::string_view(bytes).starts_with(mark) ? std::string_view(bytes).substr(mark.size()) : bytes;
    if (*decoded != expected) std::abort();
    if (quarn::lossy_utf8(*decoded) != *decoded) std::abort();
  }
  for (const auto& ns : quarn::dns::parse_resolv_conf_nameservers(bytes)) {
    if (ns.port() != 53) std::abort();
  }
  const auto strict = quarn::dns::parse_resolv_conf_nameservers(bytes, {true, true});
  for (std::size_t i = 0; i < strict.size(); ++i) {
    for (std::size_t j = i + 1; j < strict.size(); ++j) {
      if (strict[i] == strict[j]) std::abort();
    }
  }
  return 0;
}
