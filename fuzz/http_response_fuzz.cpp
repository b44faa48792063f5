// The download client's response framing and URL handling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/fetcher.h"

// Hands the whole input to the response parsers, then splits it at the first newline: the first
// line is parsed as a URL, the rest is a reference joined to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)response_progress(text);
  if (auto r = parse_full_response(text)) (void)r->body.size();
  (void)parse_response(text);
  const auto split = text.find('\n');
  const std::string_view first = text.substr(0, split);
  if (auto url = Url::parse(first)) {
    (void)url->redacted();
    (void)url->request_target();
    // Without a newline, split + 1 would wrap to 0 and join the whole text.
    if (split != std::string_view::npos) {
      if (auto joined = url->join(text.substr(split + 1))) (void)joined->to_string();
    }
  }
  (void)redact_url(first);
  return 0;
}
