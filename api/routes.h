#pragma once
// The controller's handlers (private to api/).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.h"
#include "api/state.h"
#include "common/async.h"
#include "common/result.h"
#include "common/health.h"
#include "common/proxy.h"
#include "proxy/health_check.h"
#include "config/codec.h"
#include "config/json_codec.h"
#include "config/raw_config.h"
#include "config/yaml_doc.h"

namespace quarn::api {

// The answer of the routes whose handlers arrive with later work.
ApiResponse not_in_this_build();

// How far a JSON request body may go: nesting, and values in the tree
// (a value costs far more as a node than as text).
inline constexpr config::json::ParseLimits kApiJsonLimits{128, 65536};
// Bodies up to this size are parsed on the event loop; larger ones on the
// blocking pool.
inline constexpr std::size_t kInlineJsonParseBytes = 64 * 1024;
// JSON bodies read, parsed and handled at once per controller: with the
// 2 MiB body limit and the value limit, this bounds what they hold.
inline constexpr std::size_t kMaxJsonBodiesInFlight = 8;

struct JsonBody {
  config::ReadResult<yaml::Node> tree;
};

// Parses a request body by kApiJsonLimits, a large one on the blocking pool.
Task<std::shared_ptr<JsonBody>> parse_json_body(std::string body);

// The JSON body of a request (as parsed by the server, else parsed now): a
// syntax error is answered 400.
Result<yaml::Node, ApiResponse> read_json_body(const ApiRequest& request);
// A body of the wrong shape (a missing or unknown key, a wrong type): 422.
ApiResponse json_shape_error(const config::DocError& e);

// A required string field of a request record (null is a type error).
config::ReadStatus read_required_string(const config::Cursor& v, std::optional<std::string>& out);

// A request record read from the JSON body (object or array form), its
// required keys checked (`R::missing()` names the first one absent).
template <config::FieldRecord R>
Result<R, ApiResponse> read_body_record(const ApiRequest& request) {
  auto root = read_json_body(request);
  if (!root) return unexpected(std::move(root).error());
  config::Cursor c(*root, config::Source::ValueTree);
  if (root->is_null()) return unexpected(json_shape_error(c.invalid_type(R::kStructName)));
  auto read = config::json::read_section<R>(c);
  if (!read) return unexpected(json_shape_error(read.error()));
  if (auto missing = (*read)->missing()) return unexpected(json_shape_error(c.missing_field(*missing)));
  return std::move(**read);
}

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

// ---- Proxies and selection ------------------------------------------------------------

// The dispatcher's current entry of that exact name (proxies, groups and
// the built-in entries), or null.
ProxyPtr find_proxy(const ApiState& state, std::string_view name);

// The JSON view of one proxy.
struct ProxyInfo {
  std::string name;
  std::string type;
  bool alive = false;
  std::vector<DelayHistory> history;
  bool udp = false;
  std::optional<std::vector<std::string>> all;
  std::optional<std::string> now;

  static ProxyInfo from_proxy(const Proxy& proxy);
  // "name", "type", "alive", "history" ({"time", "delay"} each), "udp",
  // then "all" and "now" when present.
  yaml::Node to_node() const;
};

enum class SelectOutcome : std::uint8_t { Selected, NotMember, NotSelectable };

// Selects `member` in a selector, url-test or fallback group on the
// blocking pool (a selection persists through the group's store); an error
// text when the blocking task failed.
Task<Result<SelectOutcome, std::string>> select_proxy_member_async(ProxyPtr proxy, std::string member);

// For tests only: a function the selection task calls with the group's name
// before it selects, so that a test can make the task fail (by throwing)
// and see the reply. nullptr (the default) removes it.
using SelectionTaskFault = void (*)(std::string_view group);
void set_selection_task_fault_for_tests(SelectionTaskFault fault) noexcept;

// GET /proxies, GET /proxies/{name}, PUT /proxies/{name} and
// PUT /api/proxy-groups/{name}/select (`group_route`).
ApiResponse get_proxies(const ApiState& state);
ApiResponse get_proxy(const ApiState& state, std::string_view name);
Task<ApiResponse> select_member(std::shared_ptr<const ApiState> state, ApiRequest& request, bool group_route);

// GET, POST /api/proxy-groups; PUT, DELETE /api/proxy-groups/{name}.
ApiResponse get_proxy_groups(const ApiState& state);
Task<ApiResponse> create_proxy_group(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> update_proxy_group(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> delete_proxy_group(std::shared_ptr<const ApiState> state, std::string name);

// The proxy providers: listing, one, refresh, health check.
ApiResponse get_proxy_providers(const ApiState& state);
ApiResponse get_proxy_provider(const ApiState& state, std::string_view name);
Task<ApiResponse> refresh_proxy_provider(std::shared_ptr<const ApiState> state, std::string name);
Task<ApiResponse> proxy_provider_healthcheck(std::shared_ptr<const ApiState> state, const ApiRequest& request);

// ---- Rules and rule providers ---------------------------------------------------------

ApiResponse get_rules(const ApiState& state);
Task<ApiResponse> replace_rules(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> update_rule(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> delete_rule(std::shared_ptr<const ApiState> state, const ApiRequest& request);
Task<ApiResponse> reorder_rules(std::shared_ptr<const ApiState> state, ApiRequest& request);

ApiResponse get_rule_providers(const ApiState& state);
ApiResponse get_rule_provider(const ApiState& state, std::string_view name);
Task<ApiResponse> refresh_rule_provider(std::shared_ptr<const ApiState> state, std::string name);

// ---- Subscriptions ----------------------------------------------------------------------

ApiResponse get_subscriptions(const ApiState& state);
Task<ApiResponse> add_subscription(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> delete_subscription(std::shared_ptr<const ApiState> state, std::string name);
Task<ApiResponse> refresh_subscription(std::shared_ptr<const ApiState> state, std::string name);

// The body extraction of the management routes alone, for the fuzz target:
// the refusal, or 200 when the body reads.
ApiResponse extract_select_body(std::string body);
ApiResponse extract_edit_body(RouteId route, std::string body);
ApiResponse extract_subscription_body(std::string body);

// An edit of the running document through the transaction, answered in
// plain text when it fails.
Task<Result<void, ApiResponse>> run_edit(const ApiState& state, RawEdit edit);
// GET /request-records, GET /request-records/export, POST
// /request-records/capture, GET /request-records/stream/status, POST and
// DELETE /request-records/stream.
ApiResponse get_request_records(const ApiState& state);
ApiResponse export_request_records(const ApiState& state);
Task<ApiResponse> set_request_record_capture(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> request_record_stream_status(std::shared_ptr<const ApiState> state);
Task<ApiResponse> start_request_record_stream(std::shared_ptr<const ApiState> state, ApiRequest& request);
Task<ApiResponse> stop_request_record_stream(std::shared_ptr<const ApiState> state);

// GET and POST /proxies/{name}/delay and /group/{name}/delay; POST
// /bench/download.
Task<ApiResponse> proxy_delay(std::shared_ptr<const ApiState> state, const ApiRequest& request, bool wait);
Task<ApiResponse> group_delay(std::shared_ptr<const ApiState> state, const ApiRequest& request, bool wait);
Task<ApiResponse> bench_download(std::shared_ptr<const ApiState> state, ApiRequest& request);
// The body extraction of POST /bench/download alone, for the fuzz target.
ApiResponse extract_bench_body(std::string body);

// The members of a group test as they run: every member -1 at first, its
// delay once its test succeeded; keys in byte order.
using GroupDelayMap = std::map<std::string, std::int32_t>;
// Tests the members under the group limits (at most the per-group limit at
// once, else 16), until all finished or `timeout` after the group permit
// was granted; records a "group_delay" event per member (unfinished ones
// with "timeout") and the "group_delay_complete" event last.
Task<GroupDelayMap> probe_group_and_record(NamedProxies members, std::chrono::milliseconds timeout,
                                           std::shared_ptr<const ApiState> state, std::string group, std::string url,
                                           std::optional<std::string> expected, bool force);

// GET /metrics, POST /debug/trim, GET /debug/memwatch.
Task<ApiResponse> get_metrics(std::shared_ptr<const ApiState> state);
Task<ApiResponse> debug_trim();
ApiResponse debug_memwatch();

// DELETE /connections and DELETE /connections/{id}.
ApiResponse close_all_connections(const ApiState& state);
ApiResponse close_connection(const ApiState& state, const ApiRequest& request);

}  // namespace quarn::api
