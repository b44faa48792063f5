#pragma once
// The state every controller handler receives (private to api/).

#include <memory>
#include <string>
#include <vector>

#include "api/latency_hub.h"
#include "api/log_broadcast.h"
#include "api/request_records.h"
#include "api/request.h"
#include "api/router.h"
#include "common/async.h"
#include "common/async_lock.h"
#include "config/build_inbound.h"
#include "config/engine_state.h"

namespace quarn::api {

struct ApiState {
  std::shared_ptr<EngineShared> shared;
  LogSender logs;
  std::shared_ptr<TunConfigController> tun;
  std::vector<config::NamedListener> listeners;
  // Empty: no authentication.
  std::string secret;
  std::shared_ptr<LatencyEventHub> hub;
  // The request-record capture switch over the engine's statistics.
  std::shared_ptr<RequestRecordStreamManager> records;
  // One permit per JSON body read, parsed and handled at once (none: no
  // bound).
  std::shared_ptr<AsyncSemaphore> json_bodies;
};

// Runs the handler of a matched route; the request's parameters are
// decoded and its body read.
Task<ApiResponse> run_handler(std::shared_ptr<const ApiState> state, const Route& route, ApiRequest& request);

// The routes whose work belongs to their client (the delay tests that wait
// for their outcome, the download bench): when the client goes before the
// answer, the handler is cancelled, and the work it started with it.
bool ends_with_client(RouteId id) noexcept;

}  // namespace quarn::api
