#pragma once
// Serving the controller's routes on one HTTP/1 connection (private to
// api/). The head is read and routed, and the request authenticated, before
// any body is read: a refused request never makes the server wait for its
// body, and a client sending `Expect: 100-continue` gets its 100 only once
// its request may go on.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "api/state.h"
#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"

namespace quarn::http {
class BufferedConn;
}

namespace quarn::api {

// A request head, its line ends included, must fit here...
inline constexpr std::size_t kMaxApiHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxApiHeaders = 100;
// ...and arrive within this time of the connection's or the previous
// response's end; a body must arrive within the same time of its start.
inline constexpr std::chrono::seconds kApiReadTimeout{30};
// The largest body a route reads.
inline constexpr std::size_t kMaxApiBodyBytes = 2 * 1024 * 1024;

class DocumentSource;

// One request head read from the connection: the request (its target split
// into path and query), a refusal to send before closing (a malformed or
// too large head, a target that is no path), or neither when the client
// went or the deadline passed.
struct RequestRead {
  std::optional<ApiRequest> request;
  std::optional<ApiResponse> refusal;
};
Task<RequestRead> read_request(http::BufferedConn& conn, std::chrono::steady_clock::time_point deadline);

// Writes a whole response (content-length set unless the status has no
// body; "connection: close" when `close`).
Task<IoResult<void>> write_response(ProxyConn& conn, ApiResponse& r, bool head_only, bool close);

// Serves `source` as the body of `head`: chunked on HTTP/1.1, up to the
// close on HTTP/1.0, each document followed by a line feed. Ends when the
// source ends, a write fails or the client goes; the connection is shut
// down then.
Task<void> serve_chunked_stream(http::BufferedConn& conn, const ApiRequest& request, DocumentSource& source,
                                bool head_only, ApiResponse head);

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
