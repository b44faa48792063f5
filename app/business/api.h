#pragma once
// The account service's HTTP client: its endpoints (build settings that
// environment variables may override), the identification headers and the
// one exchange step every operation goes through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/business/https.h"
#include "app/business/session.h"
#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "config/fetcher.h"
#include "config/yaml_doc.h"

namespace quarn::business {

// "x86_64", "aarch64", … : the architecture this program was built for.
std::string_view build_arch() noexcept;

// Where the account service lives.
struct Endpoints {
  config::Url api_base;    // https, its path ending in "/"
  config::Url event_base;  // https: the event-report host
  std::string site_host;   // the account web site's default host
};

// The built-in endpoints, each overridden by its environment variable when
// set: QUARN_VELTRIP_API_BASE and QUARN_VELTRIP_EVENT_BASE (https URLs),
// QUARN_VELTRIP_SITE_HOST (a host name). A value that does not parse fails
// with "invalid {variable} '{value}'" over the reason, the API base under
// "invalid Veltrip API base URL".
Result<Endpoints, ChainError> endpoints_from_env();

class QuarnApiClient {
 public:
  // The headers of every request: x-quarn-project, x-quarn-app,
  // x-quarn-device, x-quarn-device-uuid, x-quarn-os, x-quarn-authorization
  // (only for a token that is not blank; sent unchanged) and content-type.
  static Result<QuarnApiClient, ChainError> create(const Endpoints& endpoints, std::string_view device_id,
                                                   const std::optional<std::string>& token);

  // A request for `relative` under the API base, with the client's headers.
  Result<HttpsRequest, ChainError> request(std::string method, std::string_view relative, std::string body = {}) const;

  // GET sessions.
  Task<Result<AccountSession, ChainError>> refresh_session() const;
  // GET users/{id}/services: a JSON array.
  Task<Result<yaml::Node, ChainError>> services(std::uint64_t user_id) const;
  // GET users/{id}/services/{service}: a JSON object.
  Task<Result<yaml::Node, ChainError>> service(std::uint64_t user_id, std::uint64_t service_id) const;
  // GET users/{id}/services/{service}/lines: a JSON array of objects.
  Task<Result<std::vector<yaml::Node>, ChainError>> lines(std::uint64_t user_id, std::uint64_t service_id) const;

  // Sends the request; a transport failure is "failed to {label}", one while
  // the reply's body is read "failed to read {label} response", a status
  // outside 200..299 "{label} failed with HTTP {status}[: {body}]" (the body
  // cut and made printable), anything else the reply's body text.
  Task<Result<std::string, ChainError>> send(HttpsRequest request, std::string label) const;
  // send, then the body as one JSON value ("invalid JSON returned by
  // {label}" over the parser's error).
  Task<Result<yaml::Node, ChainError>> send_json(HttpsRequest request, std::string label) const;

  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  const config::Url& base() const noexcept { return base_; }

  HttpsLimits limits;

 private:
  config::Url base_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace quarn::business
