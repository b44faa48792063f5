#pragma once
// Serving the controller's routes on one HTTP/1 connection (private to
// api/). The head is read and routed, and the request authenticated, before
// any body is read: a refused request never makes the server wait for its
// body, and a client sending `Expect: 100-continue` gets its 100 only once
// its request may go on.

#include <chrono>
#include <cstddef>
#include <memory>

#include "api/state.h"
#include "common/async.h"
#include "common/proxy.h"

namespace quarn::api {

// A request head, its line ends included, must fit here...
inline constexpr std::size_t kMaxApiHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxApiHeaders = 100;
// ...and arrive within this time of the connection's or the previous
// response's end; a body must arrive within the same time of its start.
inline constexpr std::chrono::seconds kApiReadTimeout{30};
// The largest body a route reads.
inline constexpr std::size_t kMaxApiBodyBytes = 2 * 1024 * 1024;

// Serves requests until the client closes, a read times out, or a response
// closes the connection.
Task<void> serve_api_connection(ConnPtr conn, std::shared_ptr<const ApiState> state,
                                std::chrono::milliseconds read_timeout = kApiReadTimeout);

// One request whose head has been read, up to the handler's response
// (without CORS headers): the checks before the body, the body, the
// handler. Exposed for the tests and the fuzz target, which drive it with
// heads of their own.
struct HeadDecision {
  bool answered = false;  // `response` is the answer; no body is read
  ApiResponse response;
  const Route* route = nullptr;
};
HeadDecision decide_on_head(const ApiState& state, ApiRequest& request);

}  // namespace quarn::api
