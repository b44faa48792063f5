#include "proxy/xudp.h"

#include <blake3.h>

#include <cstring>

#include <fmt/format.h>

#include "common/dial.h"
#include "common/random.h"
#include "common/unicode.h"
#include "proxy/byte_order.h"

namespace quarn {

namespace xudp {

GlobalId global_id_with_key(const Key& key, const SocketAddr& source) {
  const std::string text = source.to_string();
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, text.data(), text.size());
  GlobalId id;
  blake3_hasher_finalize(&hasher, id.data(), id.size());
  return id;
}

GlobalId global_id_for_source(const SocketAddr& source) {
  static const Key key = [] {
    Key k;
    random_fill(ByteSpan(k.data(), k.size()));
    return k;
  }();
  return global_id_with_key(key, source);
}

std::vector<std::uint8_t> encode_addr_port(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  if (auto ip = IpAddr::parse(host)) {
    const auto& b = ip->bytes();
    out.push_back(ip->is_v4() ? 0x01 : 0x03);
    out.insert(out.end(), b.begin(), b.begin() + (ip->is_v4() ? 4 : 16));
    return out;
  }
  const std::size_t n = std::min<std::size_t>(host.size(), 255);
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace xudp

namespace {

constexpr std::uint8_t kStatusNew = 0x01;
constexpr std::uint8_t kStatusKeep = 0x02;
constexpr std::uint8_t kStatusEnd = 0x03;
constexpr std::uint8_t kStatusKeepAlive = 0x04;
constexpr std::uint8_t kOptionData = 0x01;
constexpr std::uint8_t kOptionError = 0x02;
constexpr std::uint8_t kNetworkUdp = 0x02;
// Head, the longest routing part and a data length.
constexpr std::size_t kXudpReadBuffer = 2 * 65536 + 512;

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

XudpPacketConn::XudpPacketConn(std::string name, ConnPtr stream, std::vector<std::uint8_t> session_destination,
                               SocketAddr source, xudp::GlobalId global_id, DialContext ctx)
    : name_(std::move(name)),
      stream_(std::move(stream)),
      reader_(*stream_, kXudpReadBuffer, 4096),
      source_(source),
      destination_(std::move(session_destination)),
      global_id_(global_id),
      ctx_(std::move(ctx)) {}

QResult<SocketAddr> XudpPacketConn::local_addr() const { return SocketAddr(IpAddr::v4(0, 0, 0, 0), 0); }

Task<QResult<std::size_t>> XudpPacketConn::write_packet(ConstByteSpan data, SocketAddr destination) {
  AsyncMutex::Guard hold = co_await write_lock_.lock();
  if (!hold) co_return fail(QuarnError::io(IoError(IoErrorKind::Interrupted, "cancelled")));
  if (write_broken_) co_return fail(QuarnError::proxy(name_ + ": XUDP stream broken by an earlier failed write"));
  if (data.size() > xudp::kMaxPayload) co_return fail(QuarnError::proxy(name_ + ": XUDP packet exceeds 65535 bytes"));
  frame_.clear();
  frame_.resize(4);  // M and the session id, M filled in below
  frame_.push_back(started_ ? kStatusKeep : kStatusNew);
  frame_.push_back(kOptionData);
  const std::size_t routing_at = frame_.size();
  frame_.push_back(kNetworkUdp);
  if (!started_) {
    frame_.insert(frame_.end(), destination_.begin(), destination_.end());
    frame_.insert(frame_.end(), global_id_.begin(), global_id_.end());
  } else {
    put16(frame_, destination.port());
    const auto& b = destination.ip().bytes();
    frame_.push_back(destination.is_v4() ? 0x01 : 0x03);
    frame_.insert(frame_.end(), b.begin(), b.begin() + (destination.is_v4() ? 4 : 16));
  }
  const std::size_t meta = 4 + frame_.size() - routing_at;
  if (meta > 65535) co_return fail(QuarnError::proxy(name_ + ": XUDP destination is too long"));
  frame_[0] = static_cast<std::uint8_t>(meta >> 8);
  frame_[1] = static_cast<std::uint8_t>(meta);
  put16(frame_, data.size());
  frame_.insert(frame_.end(), data.begin(), data.end());
  // The frame goes out whole and at once (a TLS layer below would otherwise
  // hold it back to gather more); a failure may have cut it off.
  auto w = co_await write_all(*stream_, ConstByteSpan(frame_));
  if (w) w = co_await stream_->poll_flush();
  if (!w) {
    write_broken_ = true;
    co_return fail(QuarnError::io(std::move(w).error()));
  }
  started_ = true;
  co_return data.size();
}

Task<IoResult<void>> XudpPacketConn::skip_data(bool has_data) {
  if (!has_data) co_return IoResult<void>{};
  if (auto r = co_await reader_.fill_at_least(2, ""); !r) co_return r;
  const std::size_t len = be16(reader_.available().data());
  reader_.consume(2);
  if (auto r = co_await reader_.fill_at_least(len, "early eof"); !r) co_return r;
  reader_.consume(len);
  co_return IoResult<void>{};
}

Task<QResult<PacketFrom>> XudpPacketConn::read_frame(ByteSpan buf) {
  for (;;) {
    if (auto r = co_await reader_.fill_at_least(6, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
    const std::uint8_t* head = reader_.available().data();
    const std::size_t meta = be16(head);
    const std::uint8_t status = head[4];
    const std::uint8_t option = head[5];
    reader_.consume(6);
    if (meta < 4) co_return fail(QuarnError::proxy(fmt::format("{}: invalid XUDP header length {}", name_, meta)));
    const std::size_t routing_len = meta - 4;
    if (routing_len > xudp::kMaxRouting) {
      // Out of step for good: the frame's extent cannot be trusted.
      co_return fail(
          QuarnError::proxy(fmt::format("{}: XUDP routing header is too long ({} bytes)", name_, routing_len)));
    }
    if (auto r = co_await reader_.fill_at_least(routing_len, "early eof"); !r) {
      co_return fail(QuarnError::io(std::move(r).error()));
    }
    std::array<std::uint8_t, xudp::kMaxRouting> routing{};
    std::memcpy(routing.data(), reader_.available().data(), routing_len);
    reader_.consume(routing_len);
    const bool has_data = (option & kOptionData) != 0;

    // A failure from here on drops the rest of the frame first.
    std::optional<QuarnError> failure;
    std::optional<SocketAddr> from;
    if ((status == kStatusNew || status == kStatusKeep) && routing_len > 0 && routing[0] == kNetworkUdp) {
      if (routing_len < 4) {
        failure = QuarnError::proxy("XUDP routing address is truncated");
      } else {
        const std::uint16_t port = be16(routing.data() + 1);
        const std::uint8_t type = routing[3];
        if (type == 0x01 && routing_len >= 8) {
          from = SocketAddr(IpAddr::v4({routing[4], routing[5], routing[6], routing[7]}), port);
        } else if (type == 0x03 && routing_len >= 20) {
          std::array<std::uint8_t, 16> octets{};
          std::memcpy(octets.data(), routing.data() + 4, 16);
          from = SocketAddr(IpAddr::v6(octets), port);
        } else if (type == 0x02) {
          if (routing_len == 4) {
            failure = QuarnError::proxy("XUDP routing domain length is truncated");
          } else if (5 + std::size_t{routing[4]} > routing_len) {
            failure = QuarnError::proxy("XUDP routing domain is truncated");
          } else {
            const std::string name(reinterpret_cast<const char*>(routing.data() + 5), routing[4]);
            if (auto bad = check_utf8(name)) {
              failure = QuarnError::proxy("XUDP routing domain is invalid: " + bad->to_string());
            } else if (has_data) {
              auto resolved = co_await resolve_host(ctx_, name, port);
              if (resolved) {
                from = *resolved;
              } else {
                failure = QuarnError::io(std::move(resolved).error());
              }
            }
          }
        } else {
          failure = QuarnError::proxy(fmt::format("XUDP routing address type {} is invalid or truncated", type));
        }
      }
    }
    if (!failure) {
      if (status == kStatusEnd) {
        failure = QuarnError::proxy(name_ + ": XUDP session ended");
      } else if (status != kStatusNew && status != kStatusKeep && status != kStatusKeepAlive) {
        failure = QuarnError::proxy(fmt::format("{}: unexpected XUDP status {}", name_, status));
      } else if (option & kOptionError) {
        failure = QuarnError::proxy(name_ + ": XUDP server closed the session with an error");
      }
    }
    if (failure) {
      if (auto r = co_await skip_data(has_data); !r) co_return fail(QuarnError::io(std::move(r).error()));
      co_return fail(std::move(*failure));
    }
    if (!has_data) continue;
    if (auto r = co_await reader_.fill_at_least(2, ""); !r) co_return fail(QuarnError::io(std::move(r).error()));
    const std::size_t len = be16(reader_.available().data());
    reader_.consume(2);
    if (auto r = co_await reader_.fill_at_least(len, "early eof"); !r) {
      co_return fail(QuarnError::io(std::move(r).error()));
    }
    if (len > buf.size()) {
      reader_.consume(len);
      co_return fail(QuarnError::proxy(
          fmt::format("{}: XUDP packet ({} bytes) exceeds read buffer ({} bytes)", name_, len, buf.size())));
    }
    std::memcpy(buf.data(), reader_.available().data(), len);
    reader_.consume(len);
    if (from) source_ = *from;
    co_return PacketFrom{len, source_};
  }
}

Task<QResult<PacketFrom>> XudpPacketConn::read_packet(ByteSpan buf) {
  AsyncMutex::Guard hold = co_await read_lock_.lock();
  if (!hold) co_return fail(QuarnError::io(IoError(IoErrorKind::Interrupted, "cancelled")));
  co_return co_await read_frame(buf);
}

}  // namespace quarn
