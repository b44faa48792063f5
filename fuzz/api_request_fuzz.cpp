// The controller API's reading of a request: the head through routing, the
// page guards and both authentication layers (with and without a secret),
// the query map and the delay-test query, the bodies of PATCH and PUT
// /configs with the raw probe of the replacement document, and the bodies
// of the selection, group, rule, subscription and download-bench routes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/delay_params.h"
#include "api/http_server.h"
#include "api/request.h"
#include "api/routes.h"
#include "http/codec.h"

using namespace quarn;
using namespace quarn::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::RequestHead head;
  const auto outcome = http::parse_request_head(text, head, kMaxApiHeaders);
  std::string_view body = text;
  if (outcome.status == http::ParseStatus::Complete) {
    if (outcome.consumed > size) __builtin_trap();
    body = text.substr(outcome.consumed);
    for (const char* secret : {"", "s3cret"}) {
      ApiState state;
      state.secret = secret;
      ApiRequest request;
      request.method = head.method;
      request.headers = head.headers;
      const std::string& raw = head.target.raw;
      const std::size_t q = raw.find('?');
      request.path = raw.substr(0, q);
      if (q != std::string::npos) {
        request.has_query = true;
        request.query = raw.substr(q + 1);
      }
      HeadDecision d = decide_on_head(state, request);
      if (!d.answered && d.route == nullptr) __builtin_trap();
      (void)parse_query(request.query);
      if (auto params = read_delay_params(request.query)) (void)parse_delay_params(*params);
    }
  }
  (void)extract_update_body(std::string(body));
  (void)extract_put_body(std::string(body));
  (void)raw_lwip_direct_egress_input(body);
  (void)extract_select_body(std::string(body));
  for (RouteId route : {RouteId::CreateProxyGroup, RouteId::ReplaceRules, RouteId::UpdateRule, RouteId::ReorderRules}) {
    (void)extract_edit_body(route, std::string(body));
  }
  (void)extract_subscription_body(std::string(body));
  (void)extract_bench_body(std::string(body));
  return 0;
}
