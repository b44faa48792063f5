#pragma once
// The chunked transfer coding of HTTP/1.1: decoded incrementally, and the
// framing a writer puts around each chunk. Used by every HTTP/1 reader of
// the engine: the HTTP proxy inbound, the provider fetcher and DNS over
// HTTPS on HTTP/1.1.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn::http {

// Incremental decoder of the chunked transfer coding. Data is handed out as
// views of the input, never copied.
class ChunkedDecoder {
 public:
  struct Step {
    enum class Kind : std::uint8_t { NeedMore, Data, Done, Invalid } kind = Kind::NeedMore;
    std::size_t consumed = 0;
    std::span<const std::uint8_t> data;  // for Data
  };

  // `max_body`: the most data bytes the body may declare in all; a chunk
  // size beyond it makes the body invalid with too_large() set.
  explicit ChunkedDecoder(std::uint64_t max_body = UINT64_MAX) noexcept : max_body_(max_body) {}

  // Consumes a prefix of `in`: the framing it completes and at most one run
  // of data. Call again with the rest while the step consumed something.
  Step next(std::span<const std::uint8_t> in);
  bool done() const noexcept { return state_ == State::Done; }
  // The body was refused because its chunk sizes exceed `max_body`.
  bool too_large() const noexcept { return too_large_; }

 private:
  enum class State : std::uint8_t { Size, SizeLws, Ext, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  unsigned digits_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::size_t line_bytes_ = 0;
  std::uint64_t max_body_;
  std::uint64_t declared_ = 0;  // data bytes of the chunks whose size line ended
  bool too_large_ = false;
};

// Appends the chunk header for `size` bytes ("{:x}\r\n") to `out`.
void append_chunk_header(std::string& out, std::size_t size);
// What follows the data of each chunk, and the last chunk with an empty
// trailer section.
inline constexpr std::string_view kChunkTrailer = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace quarn::http
