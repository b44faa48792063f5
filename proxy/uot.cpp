#include "proxy/uot.h"

#include <array>
#include <cstring>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "common/unicode.h"
#include "proxy/byte_order.h"

namespace quarn {

namespace uot {

std::size_t encode_frame_head(std::uint8_t* out, const SocketAddr& to, std::uint16_t length) noexcept {
  std::size_t n = 0;
  const auto& b = to.ip().bytes();
  if (to.is_v4()) {
    out[n++] = 0x00;
    std::memcpy(out + n, b.data(), 4);
    n += 4;
  } else {
    out[n++] = 0x01;
    std::memcpy(out + n, b.data(), 16);
    n += 16;
  }
  out[n++] = static_cast<std::uint8_t>(to.port() >> 8);
  out[n++] = static_cast<std::uint8_t>(to.port());
  out[n++] = static_cast<std::uint8_t>(length >> 8);
  out[n++] = static_cast<std::uint8_t>(length);
  return n;
}

std::vector<std::uint8_t> v2_header(const SocketAddr& destination) {
  std::vector<std::uint8_t> out{0x00};
  const auto& b = destination.ip().bytes();
  if (destination.is_v4()) {
    out.push_back(0x01);
    out.insert(out.end(), b.begin(), b.begin() + 4);
  } else {
    out.push_back(0x04);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(destination.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(destination.port()));
  return out;
}

}  // namespace uot

namespace {

constexpr std::size_t kReadBuffer = 2 * 65536;

QuarnError closed_error() { return QuarnError::proxy("UoT session is closed"); }

}  // namespace

UotPacketConn::UotPacketConn(ConnPtr stream, std::optional<SocketAddr> target, std::vector<std::uint8_t> header,
                             DialContext ctx)
    : stream_(std::move(stream)),
      reader_(*stream_, kReadBuffer, 4096),
      target_(target),
      header_(std::move(header)),
      ctx_(std::move(ctx)) {}

std::shared_ptr<UotPacketConn> UotPacketConn::new_addressed_v2(ConnPtr stream, SocketAddr destination,
                                                               DialContext ctx) {
  return std::make_shared<UotPacketConn>(std::move(stream), std::nullopt, uot::v2_header(destination),
                                         std::move(ctx));
}

Task<QResult<PacketFrom>> UotPacketConn::read_frame(ByteSpan buf, bool& resumable) {
  SocketAddr from;
  if (target_) {
    from = *target_;
  } else {
    if (auto r = co_await reader_.fill_at_least(1, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
    const std::uint8_t type = reader_.available()[0];
    reader_.consume(1);
    if (type == 0x00 || type == 0x01) {
      const std::size_t len = type == 0x00 ? 4 : 16;
      if (auto r = co_await reader_.fill_at_least(len, "early eof"); !r) co_return fail(QuarnError::io(std::move(r).error()));
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), reader_.available().data(), len);
      reader_.consume(len);
      if (auto r = co_await reader_.fill_at_least(2, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
      const std::uint16_t port = be16(reader_.available().data());
      reader_.consume(2);
      const IpAddr ip = type == 0x00 ? IpAddr::v4({octets[0], octets[1], octets[2], octets[3]}) : IpAddr::v6(octets);
      from = SocketAddr(ip, port);
    } else if (type == 0x02) {
      if (auto r = co_await reader_.fill_at_least(1, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
      const std::size_t n = reader_.available()[0];
      reader_.consume(1);
      if (auto r = co_await reader_.fill_at_least(n, "early eof"); !r) co_return fail(QuarnError::io(std::move(r).error()));
      std::string name(reinterpret_cast<const char*>(reader_.available().data()), n);
      reader_.consume(n);
      if (auto bad = check_utf8(name)) co_return fail(QuarnError::proxy("UoT domain is not UTF-8: " + bad->to_string()));
      if (auto r = co_await reader_.fill_at_least(2, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
      const std::uint16_t port = be16(reader_.available().data());
      reader_.consume(2);
      auto all = co_await resolve_host_all(ctx_, name, port);
      if (!all) co_return fail(QuarnError::io(std::move(all).error()));
      if (all->empty()) co_return fail(QuarnError::proxy(fmt::format("UoT domain {} has no address", name)));
      from = all->front();
    } else {
      co_return fail(QuarnError::proxy(fmt::format("UoT address family is {:#04x}, expected 0, 1, or 2", type)));
    }
  }
  if (auto r = co_await reader_.fill_at_least(2, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
  const std::size_t len = be16(reader_.available().data());
  reader_.consume(2);
  if (auto r = co_await reader_.fill_at_least(len, "early eof"); !r) co_return fail(QuarnError::io(std::move(r).error()));
  if (len > buf.size()) {
    // The datagram is lost, the stream stays in step.
    reader_.consume(len);
    resumable = true;
    co_return fail(
        QuarnError::proxy(fmt::format("UoT packet is {} bytes but receive buffer is {} bytes", len, buf.size())));
  }
  std::memcpy(buf.data(), reader_.available().data(), len);
  reader_.consume(len);
  co_return PacketFrom{len, from};
}

Task<QResult<PacketFrom>> UotPacketConn::read_packet(ByteSpan buf) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (read_ended_ || closing_.is_cancelled()) co_return fail(closed_error());
  auto raced = co_await (read_locked(buf) || closing_.cancelled());
  if (raced.index() != 0) {
    read_ended_ = true;
    co_return fail(closed_error());
  }
  co_return std::get<0>(std::move(raced));
}

Task<QResult<PacketFrom>> UotPacketConn::read_locked(ByteSpan buf) {
  AsyncMutex::Guard hold = co_await read_lock_.lock();
  if (!hold || read_ended_ || closing_.is_cancelled()) co_return fail(closed_error());
  // Only a receive buffer too small leaves the stream readable.
  bool resumable = false;
  auto r = co_await read_frame(buf, resumable);
  if (!r && !resumable) read_ended_ = true;
  co_return r;
}

Task<QResult<std::size_t>> UotPacketConn::write_packet(ConstByteSpan data, SocketAddr destination) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (target_ && destination != *target_) {
    co_return fail(QuarnError::proxy(
        fmt::format("UoT connect session targets {}, got {}", target_->to_string(), destination.to_string())));
  }
  if (data.size() > uot::kMaxPayload) co_return fail(QuarnError::proxy("UoT packet exceeds 65535 bytes"));
  if (write_ended_ || closing_.is_cancelled()) co_return fail(closed_error());
  auto raced = co_await (write_locked(data, destination) || closing_.cancelled());
  if (raced.index() != 0) {
    // A frame may have been cut off half way.
    write_ended_ = true;
    co_return fail(closed_error());
  }
  co_return std::get<0>(std::move(raced));
}

Task<QResult<std::size_t>> UotPacketConn::write_locked(ConstByteSpan data, SocketAddr destination) {
  AsyncMutex::Guard hold = co_await write_lock_.lock();
  if (!hold || write_ended_ || closing_.is_cancelled()) co_return fail(closed_error());
  frame_.clear();
  // The version-2 header leaves with the first frame, in the same write.
  frame_.insert(frame_.end(), header_.begin(), header_.end());
  const std::size_t at = frame_.size();
  frame_.resize(at + 21 + data.size());
  std::size_t head;
  if (target_) {
    frame_[at] = static_cast<std::uint8_t>(data.size() >> 8);
    frame_[at + 1] = static_cast<std::uint8_t>(data.size());
    head = 2;
  } else {
    head = uot::encode_frame_head(frame_.data() + at, destination, static_cast<std::uint16_t>(data.size()));
  }
  if (!data.empty()) std::memcpy(frame_.data() + at + head, data.data(), data.size());
  frame_.resize(at + head + data.size());
  // A frame cut off half way leaves the server out of step: a failed write
  // ends the write side.
  write_ended_ = true;
  auto w = co_await write_all(*stream_, ConstByteSpan(frame_));
  if (w) w = co_await stream_->poll_flush();
  if (!w) co_return fail(QuarnError::io(std::move(w).error()));
  write_ended_ = false;
  header_.clear();
  co_return data.size();
}

QResult<SocketAddr> UotPacketConn::local_addr() const { return SocketAddr(IpAddr::v4(0, 0, 0, 0), 0); }

QResult<void> UotPacketConn::close() {
  closing_.cancel();
  return {};
}

}  // namespace quarn
