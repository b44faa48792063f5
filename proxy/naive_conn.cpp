// The Naive padding: request header values, the response count, the frame
// codec and the padded tunnel stream.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/random.h"
#include "proxy/naive.h"

namespace quarn {

namespace naive {

std::optional<std::uint16_t> NaivePadding::advertised_count() const {
  if (!enabled) return std::nullopt;
  if (min == 0 && max == 0) return std::uint16_t{1};
  if (min == max) return min;
  return static_cast<std::uint16_t>(random_between(min, max));
}

std::string padding_header_from(std::uint32_t r1, std::uint32_t r2, std::uint32_t r3) {
  static constexpr char kAlphabet[] = "!#$()+<>?@[]^`{}";
  const std::size_t len = (r1 >> 27) + 30;
  std::string out(len, '~');
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = kAlphabet[(r2 >> (4 * i)) & 0x0F];
    out[8 + i] = kAlphabet[(r3 >> (4 * i)) & 0x0F];
  }
  return out;
}

std::string generate_padding_header() {
  const std::uint32_t r1 = random_u32();
  const std::uint32_t r2 = random_u32();
  const std::uint32_t r3 = random_u32();
  return padding_header_from(r1, r2, r3);
}

std::uint16_t padding_count_from(const std::string* value) noexcept {
  if (value == nullptr) return kDefaultPaddingCount;
  std::string_view v = *value;
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return kDefaultPaddingCount;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPaddingCount;
  std::uint32_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return kDefaultPaddingCount;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return kDefaultPaddingCount;
  }
  return n == 0 ? kDefaultPaddingCount : static_cast<std::uint16_t>(n);
}

void encode_frame_head(std::uint8_t* out, std::uint16_t payload, std::uint8_t padding) noexcept {
  out[0] = static_cast<std::uint8_t>(payload >> 8);
  out[1] = static_cast<std::uint8_t>(payload & 0xFF);
  out[2] = padding;
}

FrameReader::Want FrameReader::next(std::size_t room) const noexcept {
  if (plain()) return {Step::Plain, room};
  if (payload_left_ > 0) return {Step::Payload, std::min(payload_left_, room)};
  if (padding_left_ > 0) return {Step::Padding, std::min(padding_left_, kMaxFramePadding)};
  return {Step::Header, kFrameHeadLen - header_have_};
}

void FrameReader::frame_done() noexcept { ++frames_read_; }

void FrameReader::advance(Step step, std::size_t n) noexcept {
  switch (step) {
    case Step::Plain:
      return;
    case Step::Payload:
      payload_left_ -= std::min(n, payload_left_);
      if (payload_left_ == 0 && padding_left_ == 0) frame_done();
      return;
    case Step::Padding:
      padding_left_ -= std::min(n, padding_left_);
      if (padding_left_ == 0) frame_done();
      return;
    case Step::Header:
      header_have_ = std::min(header_have_ + n, kFrameHeadLen);
      if (header_have_ < kFrameHeadLen) return;
      header_have_ = 0;
      payload_left_ = (std::size_t{header_[0]} << 8) | header_[1];
      padding_left_ = header_[2];
      if (payload_left_ == 0 && padding_left_ == 0) frame_done();
      return;
  }
}

std::optional<std::string_view> FrameReader::truncation() const noexcept {
  if (plain()) return std::nullopt;
  if (payload_left_ > 0) return "naive stream ended inside padded frame payload";
  if (padding_left_ > 0) return "naive stream ended inside padded frame padding";
  if (header_have_ > 0) return "naive stream ended inside padded frame header";
  return std::nullopt;
}

QResult<std::string> target_from_metadata(const Metadata& metadata) {
  const std::uint16_t port = metadata.destination_port;
  if (port == 0) return fail(QuarnError::proxy("naive: metadata has no destination port"));
  auto address_text = [port](const IpAddr& ip) {
    return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
  };
  const std::string_view host = metadata.host.view();
  if (!host.empty()) {
    if (auto ip = IpAddr::parse(host)) return address_text(*ip);
    return fmt::format("{}:{}", host, port);
  }
  if (metadata.destination_ip) return address_text(*metadata.destination_ip);
  return fail(QuarnError::proxy("naive: metadata has no destination"));
}

}  // namespace naive

// ---- NaiveConn ------------------------------------------------------------------------------

NaiveConn::NaiveConn(std::string remote_destination, ConnPtr inner, std::uint32_t padding_frames)
    : remote_destination_(std::move(remote_destination)),
      inner_(std::move(inner)),
      frames_(padding_frames),
      reader_(padding_frames) {}

Task<IoResult<void>> NaiveConn::finish_staged() {
  while (staged_done_ < staging_.size()) {
    auto n = co_await inner_->poll_write(ConstByteSpan(staging_).subspan(staged_done_));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "naive padded frame write returned zero");
    staged_done_ += *n;
  }
  if (!staging_.empty()) {
    ++frames_written_;
    staging_.clear();
    staged_done_ = 0;
    // The padded phase of this direction is over: give the buffer back.
    if (frames_written_ >= frames_) std::vector<std::uint8_t>().swap(staging_);
  }
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> NaiveConn::poll_write(ConstByteSpan data) {
  if (data.empty()) co_return std::size_t{0};
  if (staging_.empty() && frames_written_ >= frames_) co_return co_await inner_->poll_write(data);
  if (staging_.empty()) {
    const std::size_t len = std::min(data.size(), naive::kMaxFramePayload);
    const auto padding = static_cast<std::uint8_t>(random_u32() >> 24);
    staging_.resize(naive::kFrameHeadLen + len + padding);
    naive::encode_frame_head(staging_.data(), static_cast<std::uint16_t>(len), padding);
    std::memcpy(staging_.data() + naive::kFrameHeadLen, data.data(), len);
    std::memset(staging_.data() + naive::kFrameHeadLen + len, 0, padding);
    staged_done_ = 0;
    staged_payload_ = len;
  }
  // A frame staged by an earlier, interrupted call is finished first; the
  // caller repeats the same data, so its payload length is the answer.
  const std::size_t payload = staged_payload_;
  if (auto done = co_await finish_staged(); !done) co_return unexpected(std::move(done).error());
  co_return payload;
}

Task<IoResult<std::size_t>> NaiveConn::poll_read(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  std::array<std::uint8_t, naive::kMaxFramePadding> scratch;
  while (true) {
    const naive::FrameReader::Want want = reader_.next(buf.size());
    using Step = naive::FrameReader::Step;
    ByteSpan into;
    switch (want.step) {
      case Step::Plain:
        co_return co_await inner_->poll_read(buf);
      case Step::Payload:
        into = buf.first(want.max);
        break;
      case Step::Padding:
        into = ByteSpan(scratch.data(), want.max);
        break;
      case Step::Header:
        into = ByteSpan(reader_.header_room(), want.max);
        break;
    }
    auto n = co_await inner_->poll_read(into);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) {
      if (auto why = reader_.truncation()) co_return io_fail(IoErrorKind::UnexpectedEof, std::string(*why));
      co_return std::size_t{0};
    }
    reader_.advance(want.step, *n);
    if (want.step == Step::Payload) co_return *n;
  }
}

Task<IoResult<void>> NaiveConn::poll_flush() {
  if (auto done = co_await finish_staged(); !done) co_return done;
  co_return co_await inner_->poll_flush();
}

Task<IoResult<void>> NaiveConn::poll_shutdown() {
  if (auto done = co_await finish_staged(); !done) co_return done;
  co_return co_await inner_->poll_shutdown();
}

}  // namespace quarn
