#include "http/chunked.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

namespace quarn::http {

namespace {
// Bounds on what a chunked body may carry besides its data.
constexpr std::size_t kMaxChunkLineBytes = 4096;
constexpr std::size_t kMaxTrailerBytes = 16384;

int hex_value(std::uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

ChunkedDecoder::Step ChunkedDecoder::next(std::span<const std::uint8_t> in) {
  using K = Step::Kind;
  std::size_t i = 0;
  auto invalid = [&] { return Step{K::Invalid, i, {}}; };
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    switch (state_) {
      case State::Size: {
        const int h = hex_value(c);
        if (h >= 0) {
          if (digits_ == 16) return invalid();
          // Leading zeros do not count against the digit limit.
          if (remaining_ != 0 || h != 0) ++digits_;
          remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(h);
          if (remaining_ > max_body_ - declared_) {
            too_large_ = true;
            return invalid();
          }
          ++line_bytes_;
          ++i;
          break;
        }
        if (line_bytes_ == 0) return invalid();
        if (c == ' ' || c == '\t') {
          state_ = State::SizeLws;
        } else if (c == ';') {
          state_ = State::Ext;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          state_ = State::SizeLf;
          continue;  // handled as the line feed below
        } else {
          return invalid();
        }
        ++i;
        break;
      }
      case State::SizeLws:
        if (c == ' ' || c == '\t') {
          ++i;
        } else if (c == ';') {
          state_ = State::Ext;
          ++i;
        } else if (c == '\r') {
          state_ = State::SizeLf;
          ++i;
        } else if (c == '\n') {
          state_ = State::SizeLf;
        } else {
          return invalid();
        }
        break;
      case State::Ext:
        if (++line_bytes_ > kMaxChunkLineBytes) return invalid();
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          state_ = State::SizeLf;
          continue;
        } else if (c < 0x20 && c != '\t') {
          return invalid();
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return invalid();
        ++i;
        line_bytes_ = 0;
        digits_ = 0;
        declared_ += remaining_;
        if (remaining_ == 0) {
          state_ = State::Trailer;
        } else {
          state_ = State::Data;
        }
        break;
      case State::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        return Step{K::Data, i + n, in.subspan(i, n)};
      }
      case State::DataCr:
        if (c == '\r') {
          state_ = State::DataLf;
          ++i;
        } else if (c == '\n') {
          state_ = State::DataLf;
        } else {
          return invalid();
        }
        break;
      case State::DataLf:
        if (c != '\n') return invalid();
        ++i;
        state_ = State::Size;
        break;
      case State::Trailer:
        // Trailer fields are read and dropped; an empty line ends the body.
        if (++trailer_bytes_ > kMaxTrailerBytes) return invalid();
        if (c == '\r') {
          state_ = State::TrailerLf;
          ++i;
        } else if (c == '\n') {
          state_ = State::TrailerLf;
        } else {
          if (c < 0x20 && c != '\t') return invalid();
          ++line_bytes_;
          ++i;
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return invalid();
        ++i;
        if (line_bytes_ == 0) {
          state_ = State::Done;
          return Step{K::Done, i, {}};
        }
        line_bytes_ = 0;
        state_ = State::Trailer;
        break;
      case State::Done:
        return Step{K::Done, i, {}};
    }
  }
  if (state_ == State::Done) return Step{K::Done, i, {}};
  return Step{K::NeedMore, i, {}};
}

void append_chunk_header(std::string& out, std::size_t size) {
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
}

}  // namespace quarn::http
