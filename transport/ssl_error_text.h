#pragma once
// The text of a TLS library's error queue, drained: reasons joined by ": ",
// each with its attached data in parentheses. Both TLS libraries keep the
// same queue interface; each backend passes its own functions, so this header
// includes neither library.

#include <cstdio>
#include <string>
#include <string_view>

namespace quarn::transport {

// `next(&data, &flags)` pops one code (0 when the queue is empty);
// `reason(code)` names it or returns null; `txt_string` is the library's flag
// for attached text.
template <class Next, class Reason>
std::string drain_ssl_errors(Next&& next, Reason&& reason, int txt_string, std::string_view fallback) {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (const auto code = next(&data, &flags)) {
    if (!out.empty()) out += ": ";
    if (const char* text = reason(code)) {
      out += text;
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "error %08lX", static_cast<unsigned long>(code));
      out += buf;
    }
    if (data != nullptr && (flags & txt_string) != 0 && *data != '\0') {
      out += " (";
      out += data;
      out += ")";
    }
  }
  if (out.empty()) out = std::string(fallback);
  return out;
}

}  // namespace quarn::transport
