#pragma once
// The body of an HTTP/1 message, decoded by its framing (http/codec.h): a
// fixed length, the chunked coding or the bytes up to the end of the stream,
// under a bound on the data. The decoder takes bytes as they come and hands
// out views of the data, so a reader can decode a message held whole as well
// as one read from a buffered stream (read_body).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/async.h"
#include "common/io_error.h"
#include "http/buffered_conn.h"
#include "http/chunked.h"
#include "http/codec.h"

namespace quarn::http {

class BodyDecoder {
 public:
  using Step = ChunkedDecoder::Step;
  // Why the body is invalid.
  enum class Fault : std::uint8_t {
    None,
    TooLarge,   // more data than `max_body`, declared or received
    Chunked,    // a fault of the chunked coding
    Truncated,  // the stream ended before the body did (finish())
  };

  // `max_body`: the most data bytes the body may hold.
  explicit BodyDecoder(BodyFraming framing, std::uint64_t max_body = UINT64_MAX) noexcept;

  // Consumes a prefix of `in`: at most one run of data (a view of `in`), or
  // Done once the body is complete. Call again with the rest while the step
  // consumed something or handed out data.
  Step next(std::span<const std::uint8_t> in);
  // The stream has ended (everything given to next() was consumed): Done
  // when that completes the body, else Invalid (Truncated).
  Step finish();

  bool done() const noexcept { return done_; }
  Fault fault() const noexcept { return fault_; }
  const BodyFraming& framing() const noexcept { return framing_; }
  // The data bytes handed out so far.
  std::uint64_t received() const noexcept { return received_; }

 private:
  Step fail(Fault f) noexcept;

  BodyFraming framing_;
  std::uint64_t max_body_;
  std::uint64_t received_ = 0;
  ChunkedDecoder chunks_;
  bool done_ = false;
  Fault fault_ = Fault::None;
};

// How reading a body ended.
enum class BodyRead : std::uint8_t {
  Complete,
  Invalid,  // see BodyDecoder::fault()
  Failed,   // reading failed: BodyReadOutcome::io
};

struct BodyReadOutcome {
  BodyRead result = BodyRead::Failed;
  IoError io;  // for Failed
};

// Reads the rest of a body from `conn` through `decoder`, the buffered bytes
// first, handing each run of data to `sink`. On Complete the body is
// consumed and the bytes after it stay buffered.
Task<BodyReadOutcome> read_body(BufferedConn& conn, BodyDecoder& decoder,
                                const std::function<void(std::span<const std::uint8_t>)>& sink);

}  // namespace quarn::http
