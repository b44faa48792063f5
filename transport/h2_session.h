#pragma once
// The HTTP/2 client session: one connection over any byte stream (usually
// TLS with ALPN "h2"), carrying many bidirectional streams.
//
// The session's state (the nghttp2 session, the lower stream, every stream's
// buffers) is owned by one strand of the event loop. A driver coroutine on
// that strand reads and writes the connection. Callers may be on any
// executor, including another event loop: each operation runs on the
// session's strand and its result is posted back to the caller's executor.
// A caller already running on the session's strand (see executor()) runs
// the operations inline, without a hop.
//
// Flow control: the receive windows open only as the application reads, so
// a slow reader stops its stream's peer (and, in total, the connection)
// instead of buffering without bound. Writes queue at most
// `send_buffer` bytes per stream; the rest waits until the session has sent
// them.
//
// Stream limit: before the peer's SETTINGS arrive, streams open without a
// known limit; from then on no more streams are open than the peer's last
// SETTINGS_MAX_CONCURRENT_STREAMS allows, the streams opened earlier
// counted, and the HEADERS of further streams wait inside the session. A
// stream the peer refuses (REFUSED_STREAM) because it was sent beyond that
// limit is sent again on this session once the limit allows, a few times
// at most, as long as no response began and its request is still held:
// until the response begins, a stream keeps the body bytes it sent, up to
// `send_buffer`. Every other refusal reaches the caller as a reset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"

namespace quarn::transport {

class H2Core;

struct H2Header {
  std::string name;
  std::string value;
};
using H2Headers = std::vector<H2Header>;

// A header of a request; the texts are copied when the stream opens. A
// sensitive header (a credential) is sent never-indexed: it stays out of
// the HPACK tables of both ends.
struct H2HeaderRef {
  std::string_view name;
  std::string_view value;
  bool sensitive = false;
};

// The final response head of a stream (informational 1xx heads are
// skipped). `status` is -1 when ":status" was not three digits.
struct H2ResponseHead {
  int status = 0;
  H2Headers headers;  // without pseudo-headers, names in lower case

  // The first value of `name` (lower case), if any.
  const std::string* find(std::string_view name) const noexcept;
};

struct H2SessionOptions {
  // Streams this side has open at once; more openers wait in arrival order.
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS applies as well: requests
  // beyond it stay queued inside the session until a stream ends (see
  // "Stream limit" above).
  std::uint32_t max_concurrent_streams = 256;
  // SETTINGS_INITIAL_WINDOW_SIZE we announce, and the connection window.
  std::uint32_t stream_window = 65535;
  std::uint32_t connection_window = 1u << 20;
  // Bytes a stream's writer may queue before poll_write waits.
  std::size_t send_buffer = 65536;
  // With this set, a write takes at most the window the peer granted the
  // stream (the smaller of the stream's and the connection's send window),
  // capped by `send_buffer`, less what is already queued: a writer whose
  // window is closed waits for the peer's WINDOW_UPDATE instead of filling
  // the buffer.
  bool send_within_window = false;
  // Further SETTINGS of the first SETTINGS frame. The frame carries, in
  // this order: HEADER_TABLE_SIZE (when set), ENABLE_PUSH 0,
  // INITIAL_WINDOW_SIZE (when not 65535 or `announce_stream_window`),
  // MAX_FRAME_SIZE and MAX_HEADER_LIST_SIZE (when set).
  std::optional<std::uint32_t> header_table_size;
  bool announce_stream_window = false;
  std::optional<std::uint32_t> max_frame_size;
  std::optional<std::uint32_t> max_header_list_size;
  // With a budget, the driver yields to the event loop once after this many
  // reads of the lower stream that completed without a write or flush in
  // between: a lower stream that always has bytes ready (TLS records already
  // buffered) would otherwise keep a receive-only session on its thread.
  std::uint32_t read_budget = 0;
  // Called on the session's strand once the connection has ended, with the
  // reason ("" for a clean end); also when the driver is dropped with its
  // event loop.
  std::function<void(const std::string& end_error)> on_closed;
};

class H2Session;

// Error kinds of the session's operations: ConnectionAborted when the
// connection ended or is going away ("connection closed", "received
// GOAWAY: ...", nghttp2's reason), ConnectionReset when the peer reset the
// stream ("stream reset: CANCEL"), InvalidInput for headers the session
// refuses, Interrupted when the caller's wait was cancelled, BrokenPipe
// for a write after the write side was closed.

// One stream: the request body is what is written, the response body what
// is read. Dropping it resets the stream (CANCEL) unless both sides ended.
class H2Stream final : public ProxyConn {
 public:
  struct State;
  H2Stream(std::shared_ptr<H2Core> core, std::shared_ptr<State> state);
  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  // The stream's id; a request sent again after a refusal gets a new one.
  std::int32_t id() const noexcept;

  // Waits for the final response head; response() then holds it.
  Task<IoResult<void>> wait_response();
  // Without waiting: the error that ended the stream, if one did.
  Task<IoResult<void>> failure();
  const H2ResponseHead& response() const noexcept;
  // The trailers, once poll_read returned 0.
  const H2Headers& trailers() const noexcept;

  // The response body; 0 bytes at its end.
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // Queues request body bytes (at most the free part of the send buffer).
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  // Waits until every queued byte went to the session.
  Task<IoResult<void>> poll_flush() override;
  // Ends the request body after the queued bytes (END_STREAM).
  Task<IoResult<void>> poll_shutdown() override;
  // Resets the stream with `error_code` (an HTTP/2 error code).
  Task<void> reset(std::uint32_t error_code);

 private:
  std::shared_ptr<H2Core> core_;
  std::shared_ptr<State> state_;
};

class H2Session {
 public:
  // Runs the client preface and our SETTINGS over `lower` and starts the
  // driver on a fresh strand of the caller's event loop.
  static Task<IoResult<std::shared_ptr<H2Session>>> start(ConnPtr lower, H2SessionOptions options = {});

  // Dropping the last reference lets the session close once its streams
  // have ended (GOAWAY, then the end of the lower stream).
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Opens a stream with `headers` (the pseudo-headers first). With
  // `end_stream` the request has no body. Waits while this side's limit of
  // open streams is reached.
  Task<IoResult<std::unique_ptr<H2Stream>>> open_stream(std::span<const H2HeaderRef> headers,
                                                        bool end_stream = false);
  // Round trip of one PING.
  Task<IoResult<std::chrono::nanoseconds>> ping();
  // No new streams; GOAWAY and the end of the connection once the open
  // streams have ended.
  Task<void> close();

  // The session's strand.
  const boost::asio::any_io_executor& executor() const noexcept;
  // New streams may be opened: not ended, not closing, no GOAWAY received.
  bool usable() const noexcept;
  // The driver still runs.
  bool alive() const noexcept;
  // Streams open now.
  std::size_t open_streams() const noexcept;

  explicit H2Session(std::shared_ptr<H2Core> core);

 private:
  std::shared_ptr<H2Core> core_;
};

// How the tunnel layers on a session's streams (gRPC, HTTP/2, XHTTP) report
// a failure of the session: kind Other, the session's text.
IoError as_tunnel_error(const IoError& e);
// The stream takes no more request bytes: reset, its write side closed, or
// the connection gone.
bool stream_gone(const IoError& e) noexcept;

}  // namespace quarn::transport
