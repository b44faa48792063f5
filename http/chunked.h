#pragma once
// The chunked transfer coding of HTTP/1.1: decoded incrementally, and the
// framing a writer puts around each chunk. Used by every HTTP/1 reader of
// the engine: the HTTP proxy inbound, the provider fetcher, DNS over
// HTTPS on HTTP/1.1 and the controller (lenient rules), and the responses
// of a Sudoku mask host (strict rules).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn::http {

// How a chunked body is read.
//
// Lenient (the default, for the servers and clients of the engine that meet
// every kind of peer): the size may be followed by white space before its
// extensions, a line may end in a bare LF, also after a chunk's data, and
// trailer lines may not carry control characters.
//
// Strict (for peers that speak one dialect, such as a Sudoku mask host):
// a size line is trimmed of surrounding white space and cut at its first
// ';', and what remains must be hexadecimal digits after an optional '+'
// (so "5 ;x" is refused); each chunk's data must be followed by CR LF
// exactly; trailer lines are any bytes up to an empty line, and the end of
// the input inside them ends the body (see finish()).
struct ChunkedRules {
  std::uint64_t max_body = UINT64_MAX;  // the most data bytes the body may declare in all
  bool strict = false;
  std::size_t max_line_bytes = 4096;      // a size line (strict: a trailer line too)
  std::size_t max_trailer_bytes = 16384;  // the trailer section
};

// Incremental decoder of the chunked transfer coding. Data is handed out as
// views of the input, never copied.
class ChunkedDecoder {
 public:
  struct Step {
    enum class Kind : std::uint8_t { NeedMore, Data, Done, Invalid } kind = Kind::NeedMore;
    std::size_t consumed = 0;
    std::span<const std::uint8_t> data;  // for Data
  };
  // Why the body is invalid.
  enum class Fault : std::uint8_t {
    None,
    Size,          // a bad chunk size line (or a size beyond `max_body`: too_large())
    Delimiter,     // a chunk's data not followed by its line end
    Trailer,       // a bad or too long trailer section
    Truncated,     // the input ended before a chunk's data or size line (finish())
    CutDelimiter,  // the input ended inside the line end after a chunk's data (finish())
  };

  // `max_body`: the most data bytes the body may declare in all; a chunk
  // size beyond it makes the body invalid with too_large() set.
  explicit ChunkedDecoder(std::uint64_t max_body = UINT64_MAX) noexcept : rules_{.max_body = max_body} {}
  explicit ChunkedDecoder(const ChunkedRules& rules) noexcept : rules_(rules) {}

  // Consumes a prefix of `in`: the framing it completes and at most one run
  // of data. Call again with the rest while the step consumed something.
  Step next(std::span<const std::uint8_t> in);
  // The input has ended (everything given to next() was consumed): Done
  // when that completes the body, else Invalid with fault() telling where
  // it was cut. Under the strict rules a size line cut by the end is read
  // as it stands (a bare "0" ends the body), and so is the trailer section.
  Step finish();
  bool done() const noexcept { return state_ == State::Done; }
  // The body was refused because its chunk sizes exceed `max_body`.
  bool too_large() const noexcept { return too_large_; }
  Fault fault() const noexcept { return fault_; }

 private:
  enum class State : std::uint8_t { Size, SizeLws, Ext, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
  Step next_strict_line(std::span<const std::uint8_t> in, std::size_t& i);
  bool add_digit(int h);
  void end_size_line();

  ChunkedRules rules_;
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  unsigned digits_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::size_t line_bytes_ = 0;
  std::uint64_t declared_ = 0;  // data bytes of the chunks whose size line ended
  bool too_large_ = false;
  bool sign_ = false;       // strict: the size line's '+' was read
  bool has_digit_ = false;  // strict: the size line has a digit
  bool cr_only_ = false;    // strict: the trailer line so far is one CR
  Fault fault_ = Fault::None;
};

// Appends the chunk header for `size` bytes ("{:x}\r\n") to `out`.
void append_chunk_header(std::string& out, std::size_t size);
// What follows the data of each chunk, and the last chunk with an empty
// trailer section.
inline constexpr std::string_view kChunkTrailer = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace quarn::http
