#include "http/websocket_conn.h"

#include <utility>

namespace quarn::http::ws {

Connection::Connection(ConnPtr lower, Role role, Limits limits, std::size_t read_buffer)
    : lower_(std::move(lower)), role_(role), decoder_(role, limits), in_(read_buffer) {}

Task<IoResult<void>> Connection::send_frame(Opcode op, ConstByteSpan payload) {
  if (broken_) co_return io_fail(IoErrorKind::BrokenPipe, "websocket: connection broken by an earlier write");
  out_.clear();
  if (role_ == Role::Client) {
    const MaskKey key = random_mask();
    append_frame(out_, op, true, payload, &key);
  } else {
    append_frame(out_, op, true, payload, nullptr);
  }
  writing_ = true;
  // A write cut off half way leaves the peer inside a frame: nothing more
  // may follow it.
  broken_ = true;
  auto r = co_await write_all(*lower_, ConstByteSpan(out_.data(), out_.size()));
  if (r) r = co_await lower_->poll_flush();
  writing_ = false;
  if (!r) co_return r;
  broken_ = false;
  if (out_.capacity() > (256u << 10)) {
    out_.clear();
    out_.shrink_to_fit();
  }
  if (close_owed_ && !close_sent_) {
    ClosePayload owed = std::move(*close_owed_);
    close_owed_.reset();
    co_await close(owed.code, owed.reason);
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> Connection::write_message(Opcode op, ConstByteSpan payload) {
  if (close_sent_) co_return io_fail(IoErrorKind::BrokenPipe, "websocket: write after close");
  co_return co_await send_frame(op, payload);
}

Task<IoResult<void>> Connection::close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (close_sent_) co_return IoResult<void>{};
  close_sent_ = true;
  const auto body = encode_close(code, reason);
  co_return co_await send_frame(Opcode::Close, ConstByteSpan(body.data(), body.size()));
}

Task<void> Connection::answer_control(Opcode op, ConstByteSpan payload) {
  if (writing_ || broken_ || close_sent_) co_return;
  (void)co_await send_frame(op, payload);
}

Task<IoResult<Message>> Connection::read_message() {
  for (;;) {
    std::size_t used = 0;
    const auto ev = decoder_.decode(ConstByteSpan(in_.data() + in_start_, in_end_ - in_start_), used);
    in_start_ += used;
    if (in_start_ == in_end_) in_start_ = in_end_ = 0;
    switch (ev.kind) {
      case Decoder::Kind::Message: {
        Message m;
        m.opcode = ev.opcode;
        m.payload = ev.payload;
        co_return m;
      }
      case Decoder::Kind::Ping: {
        // The payload lives in the decoder until the next decode call.
        co_await answer_control(Opcode::Pong, ev.payload);
        continue;
      }
      case Decoder::Kind::Pong:
        continue;
      case Decoder::Kind::Close: {
        if (!close_sent_) {
          if (writing_) {
            close_owed_ = ClosePayload{ev.close.code, {}};
          } else {
            (void)co_await close(ev.close.code, {});
          }
        }
        Message m;
        m.closed = true;
        m.close = ev.close;
        co_return m;
      }
      case Decoder::Kind::Error: {
        const ProtocolError err = decoder_.error();
        if (!close_sent_ && !writing_) (void)co_await close(err.close_code, {});
        co_return io_fail(IoErrorKind::Other, "websocket: " + err.text);
      }
      case Decoder::Kind::NeedMore:
        break;
    }
    // Everything buffered was consumed: read more.
    auto n = co_await lower_->poll_read(ByteSpan(in_.data() + in_end_, in_.size() - in_end_));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) {
      if (decoder_.mid_frame()) {
        co_return io_fail(IoErrorKind::UnexpectedEof, "websocket: stream ended inside a frame");
      }
      Message m;
      m.closed = true;
      co_return m;
    }
    in_end_ += *n;
  }
}

}  // namespace quarn::http::ws
