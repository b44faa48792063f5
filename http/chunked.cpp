/*
 * Decodes the chunked coding one byte at a time as a state machine that can stop and resume at any
 * input boundary. A size line builds up remaining_, end_size_line() adds it to declared_ and picks
 * data or trailer, and the data state counts remaining_ back to zero before the next size line.
 * Strict rules read size lines in next_strict_line() and differ in the delimiters, the trailer and
 * what finish() accepts; the other rules are handled in next() itself.
 */
#include "http/chunked.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

namespace quarn::http {

namespace {
int hex_value(std::uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the strict rules trim from a size line (CR included).
bool strict_space(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

bool ChunkedDecoder::add_digit(int h) {
  // Sixteen hex digits fill 64 bits, so refusing a seventeenth keeps the shift below from losing
  // high bits.
  if (digits_ == 16) {
    fault_ = Fault::Size;
    return false;
  }
  // Leading zeros do not count against the digit limit.
  if (remaining_ != 0 || h != 0) ++digits_;
  remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(h);
  // declared_ never exceeds max_body, so the subtraction cannot wrap. With a bound of 1000 and 900
  // declared, size 64 (100) passes and 65 (101) fails at its last digit, before any data of that
  // chunk.
  if (remaining_ > rules_.max_body - declared_) {
    too_large_ = true;
    fault_ = Fault::Size;
    return false;
  }
  return true;
}

// remaining_ is kept, as it is now the length of the data. line_bytes_ must return to 0 because
// the trailer uses it to recognize an empty line.
void ChunkedDecoder::end_size_line() {
  line_bytes_ = 0;
  digits_ = 0;
  sign_ = false;
  has_digit_ = false;
  declared_ += remaining_;
  state_ = remaining_ == 0 ? State::Trailer : State::Data;
}

// One byte of a size line under the strict rules: `in[i]` in state Size,
// SizeLws or Ext. An Invalid step ends the body; else i has moved on.
ChunkedDecoder::Step ChunkedDecoder::next_strict_line(std::span<const std::uint8_t> in, std::size_t& i) {
  using K = Step::Kind;
  const std::uint8_t c = in[i];
  auto invalid = [&] {
    fault_ = Fault::Size;
    return Step{K::Invalid, i, {}};
  };
  // Counts every byte of the line, CR and LF included: a limit of 4 just admits "1a" with CR LF.
  if (++line_bytes_ > rules_.max_line_bytes) return invalid();
  if (c == '\n') {
    // Only Size can lack a digit, since the other two states are entered after one.
    if (state_ == State::Size && !has_digit_) return invalid();
    ++i;
    end_size_line();
    return Step{K::NeedMore, i, {}};
  }
  switch (state_) {
    case State::Size:
      if (const int h = hex_value(c); h >= 0) {
        if (!add_digit(h)) return Step{K::Invalid, i, {}};
        has_digit_ = true;
      } else if (!has_digit_) {
        // White space before the value, then at most one '+'.
        if (sign_ || (c != '+' && !strict_space(c))) return invalid();
        if (c == '+') sign_ = true;
      } else if (c == ';') {
        state_ = State::Ext;
      } else if (strict_space(c)) {
        // CR counts as white space here, so a plain CR LF ending passes through SizeLws, and a
        // bare LF ends the line as well.
        state_ = State::SizeLws;
      } else {
        return invalid();
      }
      break;
    case State::SizeLws:
      // Only white space may follow the value (no extensions after it).
      if (!strict_space(c)) return invalid();
      break;
    default:  // Ext: ignored up to the line feed
      break;
  }
  ++i;
  return Step{K::NeedMore, i, {}};
}

// Runs on through framing bytes until there is data, an end or a fault. For "5", CR LF, "hello",
// CR LF, "0", CR LF, CR LF (15 bytes), the first call consumes 8 and returns "hello"; the second,
// given the other 7, consumes them and returns Done.
ChunkedDecoder::Step ChunkedDecoder::next(std::span<const std::uint8_t> in) {
  using K = Step::Kind;
  std::size_t i = 0;
  auto invalid = [&](Fault f) {
    fault_ = f;
    return Step{K::Invalid, i, {}};
  };
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    if (rules_.strict && (state_ == State::Size || state_ == State::SizeLws || state_ == State::Ext)) {
      if (auto step = next_strict_line(in, i); step.kind == K::Invalid) return step;
      continue;
    }
    switch (state_) {
      case State::Size: {
        const int h = hex_value(c);
        if (h >= 0) {
          if (!add_digit(h)) return Step{K::Invalid, i, {}};
          ++line_bytes_;
          ++i;
          break;
        }
        // In this state line_bytes_ counts digits, so 0 means the line has no size yet.
        if (line_bytes_ == 0) return invalid(Fault::Size);
        if (c == ' ' || c == '\t') {
          state_ = State::SizeLws;
        } else if (c == ';') {
          state_ = State::Ext;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          state_ = State::SizeLf;
          // i stays on the line feed so that SizeLf consumes it; a bare LF thus takes the same
          // path as CR LF.
          continue;  // handled as the line feed below
        } else {
          return invalid(Fault::Size);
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
          return invalid(Fault::Size);
        }
        break;
      case State::Ext:
        if (++line_bytes_ > rules_.max_line_bytes) return invalid(Fault::Size);
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          state_ = State::SizeLf;
          continue;
        } else if (c < 0x20 && c != '\t') {
          return invalid(Fault::Size);
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return invalid(Fault::Size);
        ++i;
        end_size_line();
        break;
      case State::Data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        remaining_ -= n;
        // Leaving the state with the last byte means Data is never entered with nothing remaining,
        // so a Data step is never empty.
        if (remaining_ == 0) state_ = State::DataCr;
        return Step{K::Data, i + n, in.subspan(i, n)};
      }
      case State::DataCr:
        if (c == '\r') {
          state_ = State::DataLf;
          ++i;
        } else if (c == '\n' && !rules_.strict) {
          // The line feed is left for DataLf to consume; strict rules insist on the CR.
          state_ = State::DataLf;
        } else {
          return invalid(Fault::Delimiter);
        }
        break;
      case State::DataLf:
        if (c != '\n') return invalid(Fault::Delimiter);
        ++i;
        state_ = State::Size;
        break;
      case State::Trailer:
        // Trailer fields are read and dropped; an empty line ends the body.
        if (++trailer_bytes_ > rules_.max_trailer_bytes) return invalid(Fault::Trailer);
        if (rules_.strict) {
          ++i;
          if (c == '\n') {
            // A line of LF or CR LF alone.
            if (line_bytes_ == 0 || (line_bytes_ == 1 && cr_only_)) {
              state_ = State::Done;
              return Step{K::Done, i, {}};
            }
            line_bytes_ = 0;
          } else {
            if (++line_bytes_ > rules_.max_line_bytes) return invalid(Fault::Trailer);
            // Marks a line that is so far a single CR. CR LF alone then ends the body, while CR,
            // "x", LF counts as a field line because line_bytes_ has reached 2.
            cr_only_ = line_bytes_ == 1 && c == '\r';
          }
        } else if (c == '\r') {
          state_ = State::TrailerLf;
          ++i;
        } else if (c == '\n') {
          state_ = State::TrailerLf;
        } else {
          if (c < 0x20 && c != '\t') return invalid(Fault::Trailer);
          ++line_bytes_;
          ++i;
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return invalid(Fault::Trailer);
        ++i;
        // No bytes since the last line end means an empty line, which closes the trailer;
        // otherwise a field line was dropped and the next begins.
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
  // Reached in state Done only on empty input; with bytes present the loop returns Done without
  // consuming them.
  if (state_ == State::Done) return Step{K::Done, i, {}};
  return Step{K::NeedMore, i, {}};
}

ChunkedDecoder::Step ChunkedDecoder::finish() {
  using K = Step::Kind;
  if (rules_.strict && (state_ == State::Size || state_ == State::SizeLws || state_ == State::Ext)) {
    // The size line as far as it came.
    static constexpr std::uint8_t kLineFeed[] = {'\n'};
    // A line feed is supplied to close the unfinished line, and the switch below judges the new
    // state: a stream ending after "0" is complete, one ending after "5" is Truncated, and one
    // with no digit fails here.
    if (const auto step = next(kLineFeed); step.kind == K::Invalid) return step;
  }
  auto cut = [&](Fault f) {
    fault_ = f;
    return Step{K::Invalid, 0, {}};
  };
  switch (state_) {
    case State::Done:
      return Step{K::Done, 0, {}};
    case State::Trailer:
    case State::TrailerLf:
      if (!rules_.strict) return cut(Fault::Truncated);
      // Strict rules accept the end once the zero size has been read, even inside a trailer line;
      // the others require the closing empty line.
      state_ = State::Done;
      return Step{K::Done, 0, {}};
    case State::DataCr:
    case State::DataLf:
      // The chunk's data was all handed out and only its line end is missing, which sets this
      // apart from Truncated.
      return cut(Fault::CutDelimiter);
    default:
      return cut(Fault::Truncated);
  }
}

// Writes lowercase hex without padding, so 26 gives "1a". The caller adds the data and the CR LF
// after it; a size of 0 starts the last chunk and still needs the closing empty line.
void append_chunk_header(std::string& out, std::size_t size) {
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
}

}  // namespace quarn::http
