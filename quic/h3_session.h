#pragma once
// The HTTP/3 client session (nghttp3) over one QUIC connection: requests on
// bidirectional streams, the control and QPACK streams of both sides.
//
// The session's state lives on one strand of the event loop it was started
// on. Callers may be on any executor: every operation runs on that strand
// and its result is posted back to the caller's executor.
//
// Flow control: a stream's response body is read off the QUIC stream only
// while less than `read_buffer` bytes of it wait for the application, so a
// slow reader stops its peer through QUIC's own flow control. A write
// completes once its bytes are on the QUIC stream; each stream has its own
// writer, so a stream whose peer stops reading holds up no other.
//
// Errors: ConnectionAborted once the connection has ended or the session
// failed (its reason as the text), ConnectionReset for a stream the peer
// reset, InvalidData for a protocol error, BrokenPipe for a write after the
// request body ended.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"

namespace quarn::quic {

class Connection;
class H3Core;

struct H3Header {
  std::string name;
  std::string value;
};
using H3Headers = std::vector<H3Header>;

// A request header; the texts are copied when the stream opens. A
// sensitive one (a credential) stays out of the QPACK dynamic tables.
struct H3HeaderRef {
  std::string_view name;
  std::string_view value;
  bool sensitive = false;
};

// The final response head (informational heads are skipped). `status` is
// -1 when ":status" was not three digits.
struct H3ResponseHead {
  int status = 0;
  H3Headers headers;  // without pseudo-headers
  // The first value of `name` (lower case), if any.
  const std::string* find(std::string_view name) const noexcept;
};

struct H3SessionOptions {
  // Response body bytes a stream buffers before it stops reading.
  std::size_t read_buffer = 256 * 1024;
};

// One request. The request body is what is written, the response body what
// is read. Dropping it cancels the request (H3_REQUEST_CANCELLED) unless
// both sides ended.
class H3Stream final : public ProxyConn {
 public:
  struct State;
  H3Stream(std::shared_ptr<H3Core> core, std::shared_ptr<State> state);
  ~H3Stream() override;
  H3Stream(const H3Stream&) = delete;
  H3Stream& operator=(const H3Stream&) = delete;

  std::int64_t id() const noexcept;

  // Waits for the final response head; response() then holds it.
  Task<IoResult<void>> wait_response();
  const H3ResponseHead& response() const noexcept;
  // The trailers, once poll_read returned 0.
  const H3Headers& trailers() const noexcept;

  // The response body; 0 bytes at its end.
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // Sends request body bytes (all of them) as one DATA frame.
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  // Ends the request body (FIN) once the written bytes are out.
  Task<IoResult<void>> poll_shutdown() override;
  // Resets the stream with an HTTP/3 error code.
  Task<void> reset(std::uint64_t code);

 private:
  std::shared_ptr<H3Core> core_;
  std::shared_ptr<State> state_;
};

class H3Session {
 public:
  // Opens our control and QPACK streams on `conn` and starts reading the
  // peer's, on a fresh strand of the caller's event loop.
  static Task<IoResult<std::shared_ptr<H3Session>>> start(std::shared_ptr<Connection> conn,
                                                          H3SessionOptions options = {});
  // Dropping the last reference closes the connection once its streams
  // have ended.
  ~H3Session();
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  // Opens a request with `headers` (the pseudo-headers first). With
  // `end_stream` the request has no body.
  Task<IoResult<std::unique_ptr<H3Stream>>> open_stream(std::span<const H3HeaderRef> headers,
                                                        bool end_stream = false);
  // Ends the connection at once (H3_NO_ERROR); open streams fail.
  Task<void> close();
  // New requests may be opened: the connection is up, no GOAWAY came, the
  // session has not failed or closed.
  bool usable() const noexcept;
  const std::shared_ptr<Connection>& connection() const noexcept;

  explicit H3Session(std::shared_ptr<H3Core> core);

 private:
  std::shared_ptr<H3Core> core_;
};

}  // namespace quarn::quic
