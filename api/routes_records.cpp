// The request records: GET /request-records and /request-records/export,
// POST /request-records/capture, GET /request-records/stream/status, POST
// and DELETE /request-records/stream.

#include "api/request_records.h"
#include "api/routes.h"
#include "common/text.h"
#include "config/json_codec.h"
#include "tunnel/statistics.h"

namespace quarn::api {

namespace {

using config::Cursor;
using config::Source;

ApiResponse snapshot_reply(const Result<std::string, std::string>& doc) {
  if (!doc) return text_reply(500, doc.error());
  return json_reply(200, *doc);
}

}  // namespace

std::string RequestRecordStreamManager::status_locked() const {
  std::string o = R"({"enabled":)";
  o += running_ ? "true" : "false";
  o += R"(,"address":)";
  append_json_string(o, running_ ? running_->address : std::string());
  o += R"(,"path":"/request-records/stream","captureEnabled":)";
  o += stats_->request_record_capture_enabled() ? "true" : "false";
  o += R"(,"connectionStartedAt":)";
  append_json_string(o, stats_->start_time());
  o += '}';
  return o;
}

void RequestRecordStreamManager::apply_capture_rule() {
  stats_->set_request_record_capture_enabled(capture_requested_ || running_.has_value());
}

Task<std::string> RequestRecordStreamManager::set_capture(bool enabled) {
  auto guard = co_await mutex_.lock();
  capture_requested_ = enabled;
  apply_capture_rule();
  co_return status_locked();
}

Task<std::string> RequestRecordStreamManager::status() {
  auto guard = co_await mutex_.lock();
  co_return status_locked();
}

ApiResponse get_request_records(const ApiState& state) {
  return snapshot_reply(state.shared->tunnel->statistics()->request_record_snapshot().to_json());
}

ApiResponse export_request_records(const ApiState& state) {
  std::string o = R"({"text":)";
  append_json_string(o, state.shared->tunnel->statistics()->request_record_snapshot().to_text());
  o += '}';
  return json_reply(200, std::move(o));
}

Task<ApiResponse> set_request_record_capture(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  if (!state->records) co_return not_in_this_build();
  auto root = read_json_body(request);
  if (!root) co_return std::move(root).error();
  std::optional<bool> enabled;
  static constexpr std::array<std::string_view, 1> kKeys = {"enabled"};
  Cursor c(*root, Source::ValueTree);
  auto st = c.read_record("struct RequestRecordCaptureRequest", kKeys,
                          [&](std::size_t, const Cursor& v) { return v.opt_bool(enabled); });
  if (!st) co_return json_shape_error(st.error());
  if (!enabled) co_return json_shape_error(c.missing_field("enabled"));
  co_return json_reply(200, co_await state->records->set_capture(*enabled));
}

Task<ApiResponse> request_record_stream_status(std::shared_ptr<const ApiState> state) {
  if (!state->records) co_return not_in_this_build();
  co_return json_reply(200, co_await state->records->status());
}

Task<ApiResponse> start_request_record_stream(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  if (!state->records) co_return not_in_this_build();
  auto root = read_json_body(request);
  if (!root) co_return std::move(root).error();
  std::optional<std::string> address;
  static constexpr std::array<std::string_view, 1> kKeys = {"address"};
  Cursor c(*root, Source::ValueTree);
  auto st = c.read_record("struct StartRequestRecordStreamRequest", kKeys,
                          [&](std::size_t, const Cursor& v) { return v.opt_string(address); });
  if (!st) co_return json_shape_error(st.error());
  auto started = co_await state->records->start(address.value_or(std::string()));
  if (!started) co_return msg_err(500, "Start stream failed: " + started.error());
  co_return json_reply(200, std::move(*started));
}

Task<ApiResponse> stop_request_record_stream(std::shared_ptr<const ApiState> state) {
  if (!state->records) co_return not_in_this_build();
  co_return json_reply(200, co_await state->records->stop());
}

}  // namespace quarn::api
