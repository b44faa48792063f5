#include "transport/grpc_layer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/random.h"
#include "transport/h2_session.h"
#include "transport/request_target.h"

namespace quarn::transport {

namespace gun {

std::size_t encode_varint(std::uint64_t v, std::uint8_t* out) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

std::size_t encode_head(std::size_t payload_len, std::uint8_t* out) noexcept {
  std::uint8_t varint[10];
  const std::size_t v = encode_varint(payload_len, varint);
  const std::uint64_t body = 1 + v + payload_len;
  out[0] = 0x00;
  out[1] = static_cast<std::uint8_t>(body >> 24);
  out[2] = static_cast<std::uint8_t>(body >> 16);
  out[3] = static_cast<std::uint8_t>(body >> 8);
  out[4] = static_cast<std::uint8_t>(body);
  out[5] = 0x0A;
  std::memcpy(out + 6, varint, v);
  return 6 + v;
}

Decoder::Step Decoder::fail(std::string text) {
  failed_ = true;
  error_ = std::move(text);
  Step st;
  st.failed = true;
  return st;
}

Decoder::Step Decoder::step(ConstByteSpan in, std::size_t room) {
  if (failed_) {
    Step st;
    st.failed = true;
    return st;
  }
  std::size_t pos = 0;
  while (pos < in.size()) {
    switch (state_) {
      case State::Prefix: {
        const std::size_t k = std::min<std::size_t>(5 - have_, in.size() - pos);
        std::memcpy(head_ + have_, in.data() + pos, k);
        have_ += k;
        pos += k;
        if (have_ < 5) break;
        const std::uint8_t flag = head_[0];
        const std::uint32_t len = (std::uint32_t{head_[1]} << 24) | (std::uint32_t{head_[2]} << 16) |
                                  (std::uint32_t{head_[3]} << 8) | head_[4];
        if (len > kMaxMessage) return fail(fmt::format("grpc: frame inner_len {} exceeds cap {}", len, kMaxMessage));
        if (flag != 0) {
          return fail(fmt::format(
              "grpc framing: grpc: compressed messages not supported (compression flag = {:#04x})", flag));
        }
        if (len == 0) return fail("grpc framing: grpc: expected proto field tag 0x0A at inner[0], got 0x00");
        body_len_ = len;
        have_ = 0;
        state_ = State::Field;
        break;
      }
      case State::Field: {
        // The tag and the payload length, byte by byte, never past the body.
        bool done = false;
        while (pos < in.size() && have_ < body_len_ && have_ < 11) {
          const std::uint8_t b = in[pos++];
          head_[have_++] = b;
          if (have_ == 1) {
            if (b != 0x0A) {
              return fail(fmt::format("grpc framing: grpc: expected proto field tag 0x0A at inner[0], got {:#04x}", b));
            }
            continue;
          }
          if (have_ == 11 && b >= 2) return fail("grpc framing: grpc varint overflow");
          if ((b & 0x80) == 0) {
            done = true;
            break;
          }
        }
        if (!done) {
          if (have_ == body_len_ || have_ == 11) return fail("grpc framing: grpc varint truncated");
          break;  // more input needed
        }
        std::uint64_t n = 0;
        for (std::size_t i = have_ - 1; i >= 1; --i) n = (n << 7) | (head_[i] & 0x7F);
        const std::uint64_t start = have_;
        if (n > UINT64_MAX - start) {
          return fail(fmt::format("grpc framing: grpc: payload length overflow (start {}, len {})", start, n));
        }
        if (start + n > body_len_) {
          return fail(fmt::format("grpc framing: grpc: payload truncated in inner (need {} bytes, have {})",
                                  start + n, body_len_));
        }
        payload_left_ = n;
        skip_left_ = body_len_ - start - n;
        have_ = 0;
        state_ = State::Payload;
        break;
      }
      case State::Payload: {
        if (payload_left_ == 0) {
          state_ = State::Skip;
          break;
        }
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(
            {payload_left_, static_cast<std::uint64_t>(in.size() - pos), static_cast<std::uint64_t>(room)}));
        Step st;
        if (k > 0) {
          st.payload = in.subspan(pos, k);
          pos += k;
          payload_left_ -= k;
          if (payload_left_ == 0) state_ = State::Skip;
        }
        st.consumed = pos;
        return st;
      }
      case State::Skip: {
        const std::size_t k = static_cast<std::size_t>(
            std::min<std::uint64_t>(skip_left_, static_cast<std::uint64_t>(in.size() - pos)));
        pos += k;
        skip_left_ -= k;
        if (skip_left_ == 0) {
          state_ = State::Prefix;
          have_ = 0;
        }
        break;
      }
    }
  }
  // A message that ends exactly here leaves nothing to skip.
  if (state_ == State::Payload && payload_left_ == 0) {
    state_ = skip_left_ == 0 ? State::Prefix : State::Skip;
  } else if (state_ == State::Skip && skip_left_ == 0) {
    state_ = State::Prefix;
  }
  Step st;
  st.consumed = pos;
  return st;
}

}  // namespace gun

namespace {

// One HTTP/2 connection over `lower` and one request on it with its body
// left open, returned once the response head arrived: a server that resets
// or refuses the request fails the connect. The status is not looked at
// (the response body is what reads return, whatever it is).
//
// With `first_body` (bytes the tunnel server relays as nothing), the wait
// also ends when a PING sent after those bytes comes back and the stream is
// still open: a reverse proxy in front of the server (nginx's grpc_pass over
// TLS) holds the head back until response data follows it, and the server
// sends none before the tunnel's first bytes; a refusal or reset of the
// request still comes before that PING's answer. The session handle is
// dropped: the connection lives as long as the returned stream.
Task<Result<std::unique_ptr<H2Stream>, std::string>> open_tunnel(ConnPtr lower, std::span<const H2HeaderRef> headers,
                                                                  ConstByteSpan first_body = {}) {
  H2SessionOptions options;
  options.stream_window = kTunnelH2Window;
  options.connection_window = kTunnelH2Window;
  options.max_concurrent_streams = 1;
  auto session = co_await H2Session::start(std::move(lower), std::move(options));
  if (!session) co_return unexpected(session.error().to_string());
  auto stream = co_await (*session)->open_stream(headers, false);
  if (!stream) co_return unexpected(stream.error().to_string());
  if (first_body.empty()) {
    if (auto head = co_await (*stream)->wait_response(); !head) co_return unexpected(head.error().to_string());
    co_return std::move(*stream);
  }
  // Once flushed, the request's frames are out ahead of the PING.
  auto sent = co_await write_all(**stream, first_body);
  if (sent) sent = co_await (*stream)->poll_flush();
  if (!sent) co_return unexpected(sent.error().to_string());
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await ((*stream)->wait_response() || (*session)->ping());
  IoResult<void> outcome;
  if (first.index() == 0) {
    outcome = std::get<0>(std::move(first));
  } else if (auto pong = std::get<1>(std::move(first)); !pong) {
    outcome = unexpected(pong.error());
  } else {
    outcome = co_await (*stream)->failure();
  }
  if (!outcome) co_return unexpected(outcome.error().to_string());
  co_return std::move(*stream);
}

// The request and response bodies of a tunnel's HTTP/2 stream; failures of
// the HTTP/2 connection are errors of kind Other.
class H2BodyStream : public ProxyConn {
 public:
  explicit H2BodyStream(std::unique_ptr<H2Stream> h2) : h2_(std::move(h2)) {}

  Task<IoResult<void>> poll_flush() override {
    auto r = co_await h2_->poll_flush();
    if (!r) co_return unexpected(as_tunnel_error(r.error()));
    co_return r;
  }
  Task<IoResult<void>> poll_shutdown() override {
    auto r = co_await h2_->poll_shutdown();
    if (!r) co_return unexpected(as_tunnel_error(r.error()));
    co_return r;
  }

 protected:
  std::unique_ptr<H2Stream> h2_;
};

class GunStream final : public H2BodyStream {
 public:
  explicit GunStream(std::unique_ptr<H2Stream> h2) : H2BodyStream(std::move(h2)), in_(16384) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan out) override {
    if (out.empty()) co_return std::size_t{0};
    for (;;) {
      while (start_ < end_) {
        const auto st = decoder_.step(ConstByteSpan(in_.data() + start_, end_ - start_), out.size());
        start_ += st.consumed;
        if (st.failed) co_return io_fail(IoErrorKind::InvalidData, decoder_.error());
        if (!st.payload.empty()) {
          std::memcpy(out.data(), st.payload.data(), st.payload.size());
          co_return st.payload.size();
        }
      }
      start_ = end_ = 0;
      auto n = co_await h2_->poll_read(ByteSpan(in_));
      if (!n) co_return unexpected(as_tunnel_error(n.error()));
      // The end of the body ends the stream, also inside a message.
      if (*n == 0) co_return std::size_t{0};
      end_ = *n;
    }
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (data.empty()) co_return std::size_t{0};
    std::uint8_t head[gun::kMaxHead];
    const std::size_t h = gun::encode_head(data.size(), head);
    auto r = co_await write_all(*h2_, ConstByteSpan(head, h));
    if (r) r = co_await write_all(*h2_, data);
    if (!r) {
      if (stream_gone(r.error())) co_return io_fail(IoErrorKind::BrokenPipe, "grpc: h2 send stream closed");
      co_return unexpected(as_tunnel_error(r.error()));
    }
    co_return data.size();
  }

 private:
  gun::Decoder decoder_;
  std::vector<std::uint8_t> in_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The HTTP/2 layer's stream: the tunnel's request and response bodies, with
// the layer's error texts.
class H2TunnelStream final : public H2BodyStream {
 public:
  explicit H2TunnelStream(std::unique_ptr<H2Stream> h2) : H2BodyStream(std::move(h2)) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan out) override {
    auto n = co_await h2_->poll_read(out);
    if (!n) co_return unexpected(as_tunnel_error(n.error()));
    co_return n;
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (data.empty()) co_return std::size_t{0};
    auto n = co_await h2_->poll_write(data);
    if (!n) {
      if (stream_gone(n.error())) co_return io_fail(IoErrorKind::BrokenPipe, "h2: send stream closed");
      co_return unexpected(as_tunnel_error(n.error()));
    }
    co_return n;
  }
};

}  // namespace

Task<TResult<ConnPtr>> GrpcLayer::connect(ConnPtr lower) const {
  const std::string path = "/" + service_name_ + "/Tun";
  if (!valid_authority(authority_)) {
    co_return transport_fail(
        TransportError::config(fmt::format("grpc: invalid request config: invalid authority {:?}", authority_)));
  }
  if (!valid_target_bytes(path)) {
    co_return transport_fail(
        TransportError::config(fmt::format("grpc: invalid request config: invalid path {:?}", path)));
  }
  const std::array<H2HeaderRef, 6> headers{{{":method", "POST"},
                                            {":scheme", "http"},
                                            {":authority", authority_},
                                            {":path", path},
                                            {"content-type", "application/grpc"},
                                            {"te", "trailers"}}};
  // A message with no payload bytes: what a reverse proxy waits for before
  // it passes the call on; the server relays nothing for it.
  std::array<std::uint8_t, gun::kMaxHead> empty{};
  const std::size_t empty_len = gun::encode_head(0, empty.data());
  auto stream = co_await open_tunnel(std::move(lower), headers, ConstByteSpan(empty.data(), empty_len));
  if (!stream) co_return transport_fail(TransportError::grpc(stream.error()));
  co_return ConnPtr(std::make_unique<GunStream>(std::move(*stream)));
}

Task<TResult<ConnPtr>> H2Layer::connect(ConnPtr lower) const {
  if (hosts_.empty()) co_return transport_fail(TransportError::config("h2: hosts must not be empty"));
  const std::string& host = hosts_[static_cast<std::size_t>(random_between(0, hosts_.size() - 1))];
  if (!valid_authority(host)) {
    co_return transport_fail(
        TransportError::config(fmt::format("h2: invalid request config: invalid authority {:?}", host)));
  }
  const auto target = target_from_path(path_);
  if (!target) {
    co_return transport_fail(
        TransportError::config(fmt::format("h2: invalid request config: invalid path {:?}", path_)));
  }
  const std::array<H2HeaderRef, 4> headers{
      {{":method", "POST"}, {":scheme", "http"}, {":authority", host}, {":path", *target}}};
  auto stream = co_await open_tunnel(std::move(lower), headers);
  if (!stream) co_return transport_fail(TransportError::h2(stream.error()));
  co_return ConnPtr(std::make_unique<H2TunnelStream>(std::move(*stream)));
}

}  // namespace quarn::transport
