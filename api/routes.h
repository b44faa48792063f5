#pragma once
// The controller's handlers (private to api/).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.h"
#include "api/state.h"
#include "common/async.h"
#include "common/result.h"
#include "config/codec.h"
#include "config/raw_config.h"

namespace quarn::api {

// The answer of the routes whose handlers arrive with later work.
ApiResponse not_in_this_build();

// The JSON body of a request: a syntax error is answered 400.
Result<yaml::Node, ApiResponse> read_json_body(const ApiRequest& request);
// A body of the wrong shape (a missing or unknown key, a wrong type): 422.
ApiResponse json_shape_error(const config::DocError& e);

// The extraction of the PATCH and PUT /configs bodies alone, for the fuzz
// target: the refusal, or 200 when the body reads.
ApiResponse extract_update_body(std::string body);
ApiResponse extract_put_body(std::string body);

// "tun"/"lwip-direct-egress" read straight from YAML text, before the
// document is read as a configuration.
enum class LwipDirectEgress : std::uint8_t { False, True, Unset, Unreadable };
LwipDirectEgress raw_lwip_direct_egress_input(std::string_view text);
std::string_view lwip_state_name(LwipDirectEgress s) noexcept;

// The top-level keys whose values differ between the documents, sorted.
std::vector<std::string> changed_top_level_config_keys(const config::RawConfig& current,
                                                       const config::RawConfig& next);

// Applies a TUN section in a task of its own, which runs to its end even
// when the request is abandoned.
Task<Result<void, std::string>> apply_tun_detached(std::shared_ptr<TunConfigController> controller, config::RawTun tun,
                                                   std::optional<std::string> interface_name);
// 500 {"message": the text without its stage tag, "stage": the stage or
// "unknown"}.
ApiResponse tun_apply_err(std::string_view text);

// GET /configs, PATCH /configs, PUT /configs, POST /api/config/save.
ApiResponse get_configs(const ApiState& state);
Task<ApiResponse> update_configs(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> put_configs(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> save_config(std::shared_ptr<const ApiState> state);

// GET and POST /dns/query, GET /dns/results, POST /cache/dns/flush and
// /cache/fakeip/flush.
Task<ApiResponse> dns_query(std::shared_ptr<const ApiState> state, ApiRequest& request, bool json_body);
ApiResponse get_dns_results(const ApiState& state, const ApiRequest& request);
ApiResponse flush_dns_cache(const ApiState& state);
ApiResponse flush_fakeip_cache(const ApiState& state);

}  // namespace quarn::api
