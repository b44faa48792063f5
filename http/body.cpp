/*
 * Turns raw message bytes into steps (data runs, an end or a fault) according to the body's
 * framing. read_body drives it: next() sees the buffered bytes, data goes to the sink, the
 * consumed prefix is dropped, and the connection is read again only when a step made no progress.
 * When the stream ends, finish() decides whether the body was whole. Faults and completion are
 * sticky, so one decoder serves one body.
 */
#include "http/body.h"

#include <algorithm>

namespace quarn::http {

BodyDecoder::BodyDecoder(BodyFraming framing, std::uint64_t max_body) noexcept
    : framing_(framing), max_body_(max_body), chunks_(max_body) {}

BodyDecoder::Step BodyDecoder::fail(Fault f) noexcept {
  fault_ = f;
  return Step{Step::Kind::Invalid, 0, {}};
}

BodyDecoder::Step BodyDecoder::next(std::span<const std::uint8_t> in) {
  using K = Step::Kind;
  if (fault_ != Fault::None) return Step{K::Invalid, 0, {}};
  if (done_) return Step{K::Done, 0, {}};
  switch (framing_.kind) {
    case BodyFraming::Kind::None:
      done_ = true;
      return Step{K::Done, 0, {}};
    case BodyFraming::Kind::Length: {
      if (framing_.length > max_body_) return fail(Fault::TooLarge);
      // received_ never passes the declared length, so this cannot wrap. With length 10, 7
      // received and 5 bytes in, 3 are taken and 2 stay for the next reader.
      const std::uint64_t left = framing_.length - received_;
      if (left == 0) {
        done_ = true;
        return Step{K::Done, 0, {}};
      }
      if (in.empty()) return Step{K::NeedMore, 0, {}};
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      received_ += n;
      return Step{K::Data, n, in.first(n)};
    }
    case BodyFraming::Kind::UntilClose:
      if (in.empty()) return Step{K::NeedMore, 0, {}};
      // Subtracting avoids a sum that could wrap. With a bound of 100 and 90 received, a piece of
      // 11 bytes fails and none of it is handed out.
      if (in.size() > max_body_ - received_) return fail(Fault::TooLarge);
      received_ += in.size();
      return Step{K::Data, in.size(), in};
    case BodyFraming::Kind::Chunked: {
      const Step step = chunks_.next(in);
      if (step.kind == K::Invalid) return fail(chunks_.too_large() ? Fault::TooLarge : Fault::Chunked);
      if (step.kind == K::Done) done_ = true;
      received_ += step.data.size();
      return step;
    }
  }
  return Step{K::Invalid, 0, {}};
}

BodyDecoder::Step BodyDecoder::finish() {
  using K = Step::Kind;
  if (fault_ != Fault::None) return Step{K::Invalid, 0, {}};
  switch (framing_.kind) {
    case BodyFraming::Kind::None:
    case BodyFraming::Kind::UntilClose:
      done_ = true;
      break;
    case BodyFraming::Kind::Length:
      if (framing_.length > max_body_) return fail(Fault::TooLarge);
      done_ = received_ == framing_.length;
      break;
    case BodyFraming::Kind::Chunked:
      done_ = chunks_.finish().kind == K::Done;
      break;
  }
  if (!done_) return fail(Fault::Truncated);
  return Step{K::Done, 0, {}};
}

Task<BodyReadOutcome> read_body(BufferedConn& conn, BodyDecoder& decoder,
                                const std::function<void(std::span<const std::uint8_t>)>& sink) {
  using K = BodyDecoder::Step::Kind;
  BodyReadOutcome out;
  for (;;) {
    const auto step = decoder.next(conn.available());
    // The data is a view into the connection's buffer, so the sink must use or copy it before the
    // next fill().
    if (step.kind == K::Data) sink(step.data);
    conn.consume(step.consumed);
    if (step.kind == K::Done || step.kind == K::Invalid) {
      out.result = step.kind == K::Done ? BodyRead::Complete : BodyRead::Invalid;
      co_return out;
    }
    if (step.kind == K::Data || step.consumed > 0) continue;
    conn.compact();
    auto n = co_await conn.fill();
    if (!n) {
      out.io = std::move(n).error();
      co_return out;
    }
    // NeedMore without progress comes only on empty input, so the buffer is empty here and 0 means
    // end of stream, not a full buffer.
    if (*n == 0) {
      out.result = decoder.finish().kind == K::Done ? BodyRead::Complete : BodyRead::Invalid;
      co_return out;
    }
  }
}

}  // namespace quarn::http
