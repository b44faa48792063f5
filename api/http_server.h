#pragma once
// Serving the controller's routes on one HTTP/1 connection (private to
// api/). The head is read and routed, and the request authenticated, before
// any body is read: a refused request never makes the server wait for its
// body, and a client sending `Expect: 100-continue` gets its 100 only once
// its request may go on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
// While a secret is set and a connection has not passed authentication, its
// request heads must arrive within this shorter time...
inline constexpr std::chrono::seconds kUnauthenticatedHeadTimeout{5};
// ...and such connections hold at most this many of a listener's slots.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 64;

// The connections of one listener that have not passed authentication yet.
// They hold at most `limit` slots: a new one pushes the oldest out (its
// socket is shut down, which ends its reads), so that clients without the
// secret can never keep a client that has it out of the listener. Each of
// their request heads must arrive within `head_timeout`.
class UnauthenticatedSet {
 public:
  explicit UnauthenticatedSet(std::size_t limit,
                              std::chrono::milliseconds head_timeout = kUnauthenticatedHeadTimeout)
      : limit_(limit), head_timeout_(head_timeout) {}
  // Enters the connection on socket `fd`, which must stay open until the
  // connection has left; the oldest member is pushed out when the set is
  // full. Returns the member's id.
  std::uint64_t enter(int fd);
  // Leaves the set (nothing when `id` was pushed out already).
  void leave(std::uint64_t id);
  std::size_t size() const;
  std::chrono::milliseconds head_timeout() const noexcept { return head_timeout_; }

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::chrono::milliseconds head_timeout_;
  std::uint64_t next_id_ = 1;
  std::deque<std::pair<std::uint64_t, int>> members_;  // id and socket, oldest first
};

// A connection's place in an UnauthenticatedSet: left at its first request
// that passes authentication, or when the ticket goes (before the socket is
// closed).
class UnauthenticatedTicket {
 public:
  UnauthenticatedTicket() = default;
  UnauthenticatedTicket(std::shared_ptr<UnauthenticatedSet> set, int fd)
      : set_(std::move(set)), id_(set_->enter(fd)) {}
  UnauthenticatedTicket(UnauthenticatedTicket&& other) noexcept
      : set_(std::move(other.set_)), id_(std::exchange(other.id_, 0)) {}
  UnauthenticatedTicket& operator=(UnauthenticatedTicket&& other) noexcept {
    if (this != &other) {
      leave();
      set_ = std::move(other.set_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  UnauthenticatedTicket(const UnauthenticatedTicket&) = delete;
  UnauthenticatedTicket& operator=(const UnauthenticatedTicket&) = delete;
  ~UnauthenticatedTicket() { leave(); }

  bool held() const noexcept { return set_ != nullptr; }
  // The head deadline of the set; only while held().
  std::chrono::milliseconds head_timeout() const noexcept { return set_->head_timeout(); }
  void leave() {
    if (set_) set_->leave(id_);
    set_.reset();
  }

 private:
  std::shared_ptr<UnauthenticatedSet> set_;
  std::uint64_t id_ = 0;
};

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

// Whether the client of the freshly accepted socket `fd` has already ended
// its side with nothing that could be answered: nothing sent, or a head cut
// short by the end (or a reset). Serving such a connection would only read
// to the end and close it; it can be closed at once instead. Costs one poll
// and, after an end, one peek at the bytes sent; never waits.
bool client_left_before_a_request(int fd);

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
// closes the connection. While `unauthenticated` is held, heads must arrive
// within the head deadline of its set; the first request that passes
// authentication gives it up.
Task<void> serve_api_connection(ConnPtr conn, std::shared_ptr<const ApiState> state,
                                std::chrono::milliseconds read_timeout = kApiReadTimeout,
                                UnauthenticatedTicket unauthenticated = {});

// One request whose head has been read, up to the handler's response
// (without CORS headers): the checks before the body, the body, the
// handler. Exposed for the tests and the fuzz target, which drive it with
// heads of their own.
struct HeadDecision {
  bool answered = false;  // `response` is the answer; no body is read
  ApiResponse response;
  // The request passed its route's authentication.
  bool authenticated = false;
  const Route* route = nullptr;
};
HeadDecision decide_on_head(const ApiState& state, ApiRequest& request);

}  // namespace quarn::api
