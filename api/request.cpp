#include "api/request.h"

#include "common/percent.h"
#include "common/text.h"
#include "common/unicode.h"
#include "config/json_codec.h"

namespace quarn::api {

ApiResponse empty_reply(std::uint16_t status) {
  ApiResponse r;
  r.status = status;
  return r;
}

ApiResponse text_reply(std::uint16_t status, std::string_view text) {
  ApiResponse r;
  r.status = status;
  r.headers.set("content-type", kTextType);
  r.body = std::string(text);
  return r;
}

ApiResponse json_reply(std::uint16_t status, std::string body) {
  ApiResponse r;
  r.status = status;
  r.headers.set("content-type", kJsonType);
  r.body = std::move(body);
  return r;
}

ApiResponse msg_err(std::uint16_t status, std::string_view message) {
  config::json::ObjectWriter w;
  w.member("message", message);
  return json_reply(status, std::move(w).finish());
}

std::optional<QueryMap> parse_query(std::string_view query, std::string* error) {
  QueryMap out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (check_utf8(key) || check_utf8(value)) {
      if (error) *error = "Failed to deserialize query string: invalid UTF-8 in a key or value";
      return std::nullopt;
    }
    if (out.values.contains(key) && !out.is_repeated(key)) out.repeated.push_back(key);
    out.values.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> decode_path_segment(std::string_view raw) { return percent_decode(raw); }

}  // namespace quarn::api
