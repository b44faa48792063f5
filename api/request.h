#pragma once
// One controller request as the handlers see it, and the replies they give.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/codec.h"

namespace quarn::api {

// A JSON body parsed before its handler ran (routes.h).
struct JsonBody;

struct ApiRequest {
  std::string method;
  std::string path;   // raw, as received
  std::string query;  // raw, without the '?'; empty when none
  bool has_query = false;
  http::Version version = http::Version::Http11;
  http::HeaderMap headers;
  // Path parameters, percent-decoded, in route order.
  std::vector<std::string> params;
  // The body of a route that reads one.
  std::string body;
  // That body parsed, when the server parsed it before the handler.
  std::shared_ptr<JsonBody> json;
};

struct ApiResponse {
  std::uint16_t status = 200;
  http::HeaderMap headers;
  std::string body;
  // Close the connection after this response.
  bool close = false;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// A status with no body and no content type.
ApiResponse empty_reply(std::uint16_t status);
// A plain-text reply.
ApiResponse text_reply(std::uint16_t status, std::string_view text);
// A JSON reply with the given (already serialised) body.
ApiResponse json_reply(std::uint16_t status, std::string body);
// {"message": text} with content type application/json.
ApiResponse msg_err(std::uint16_t status, std::string_view message);

// The query string as a text map (form encoding: '+' is a space, %XX
// escapes; a key given twice keeps its last value). An error text when a
// decoded key or value is not UTF-8.
struct QueryMap {
  std::map<std::string, std::string, std::less<>> values;
  // The decoded keys given more than once, each once, in order of their
  // second appearance.
  std::vector<std::string> repeated;
  bool is_repeated(std::string_view key) const {
    for (const auto& k : repeated) {
      if (k == key) return true;
    }
    return false;
  }
  const std::string* find(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
};
std::optional<QueryMap> parse_query(std::string_view query, std::string* error = nullptr);

// Percent-decodes one path segment; nothing when an escape is broken or the
// result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view raw);

}  // namespace quarn::api
