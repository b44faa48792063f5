#include "proxy/vision.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_lock.h"
#include "common/log.h"
#include "common/random.h"
#include "transport/tls_interface.h"
#include "transport/tls_stream.h"

namespace quarn {

namespace asio = boost::asio;

namespace vision {

namespace {

std::size_t be16(const std::uint8_t* p) noexcept { return (std::size_t{p[0]} << 8) | p[1]; }

}  // namespace

std::vector<std::uint8_t> frame(const vless::Uuid* user, std::uint8_t command, ConstByteSpan content,
                                bool long_padding) {
  const std::size_t c = std::min(content.size(), kMaxContent);
  std::size_t p = 0;
  if (long_padding && c < 900) {
    p = random_u32() % 500 + 900 - c;
  } else {
    std::uint8_t b = 0;
    random_fill(ByteSpan(&b, 1));
    p = b;
  }
  p = std::min(p, kMaxContent - c);
  std::vector<std::uint8_t> out;
  out.reserve((user ? 16 : 0) + 5 + c + p);
  if (user) out.insert(out.end(), user->begin(), user->end());
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(c >> 8));
  out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
  out.insert(out.end(), content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c));
  const std::size_t at = out.size();
  out.resize(at + p);
  random_fill(ByteSpan(out.data() + at, p));
  return out;
}

ClientHelloFilter::Verdict ClientHelloFilter::observe(ConstByteSpan bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (!synced_) {
    const int before = budget_;
    std::size_t found = buffer_.size();
    for (std::size_t i = 0; i + 6 <= buffer_.size(); ++i) {
      if (buffer_[i] == 0x16 && buffer_[i + 1] == 0x03 && buffer_[i + 5] == 0x01) {
        found = i;
        break;
      }
    }
    if (found == buffer_.size()) {
      if (buffer_.size() > 5) buffer_.erase(buffer_.begin(), buffer_.end() - 5);
      budget_ = std::max(budget_ - 1, 0);
      if (before >= 2) return {false, false};
      buffer_.clear();
      return {false, true};
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(found));
    synced_ = true;
  }
  if (budget_ == 0) {
    buffer_.clear();
    return {false, true};
  }
  bool seen = false;
  while (buffer_.size() >= 5) {
    if (buffer_[1] != 0x03) {
      budget_ = 0;
      buffer_.clear();
      return {seen, true};
    }
    const std::size_t len = be16(buffer_.data() + 3);
    if (buffer_.size() < len + 5) return {seen, false};
    if (len > 0 && buffer_[0] == 0x16 && buffer_[5] == 0x01) seen = true;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(len + 5));
    if (--budget_ == 0) {
      buffer_.clear();
      return {seen, true};
    }
  }
  return {seen, false};
}

template <class F>
std::size_t RecordTracker::feed(ConstByteSpan bytes, F&& on_record) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (header_len_ < 5) {
      const std::size_t take = std::min(5 - header_len_, bytes.size() - i);
      std::memcpy(header_.data() + header_len_, bytes.data() + i, take);
      header_len_ += take;
      i += take;
      if (header_len_ < 5) break;
      body_left_ = be16(header_.data() + 3);
    } else {
      const std::size_t take = std::min(body_left_, bytes.size() - i);
      body_left_ -= take;
      i += take;
    }
    if (header_len_ == 5 && body_left_ == 0) {
      const std::array<std::uint8_t, 5> done = header_;
      header_len_ = 0;
      if (!on_record(done, i)) break;
    }
  }
  return i;
}

bool ServerHelloFilter::feed(ConstByteSpan chunk) {
  if (tls13_) return true;
  if (done()) return false;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (!synced_) {
    if (buffer_.size() < 6) return false;
    std::size_t found = buffer_.size();
    for (std::size_t i = 0; i + 6 <= buffer_.size(); ++i) {
      if (buffer_[i] == 0x16 && buffer_[i + 1] == 0x03 && buffer_[i + 2] == 0x03 && buffer_[i + 5] == 0x02) {
        found = i;
        break;
      }
    }
    if (found == buffer_.size()) {
      buffer_.erase(buffer_.begin(), buffer_.end() - 5);
      return false;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(found));
    synced_ = true;
    record_len_ = be16(buffer_.data() + 3) + 5;
  }
  if (buffer_.size() < record_len_) return false;
  --budget_;
  done_ = true;
  const std::uint8_t* r = buffer_.data();
  bool tls13 = false;
  if (record_len_ > 45) {
    const std::size_t cs = 44 + std::size_t{r[43]};
    if (cs + 1 < record_len_) {
      const std::size_t suite = be16(r + cs);
      static constexpr std::uint8_t kVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
      tls13 = suite >= 0x1301 && suite <= 0x1304 &&
              std::search(r, r + record_len_, std::begin(kVersions), std::end(kVersions)) != r + record_len_;
    }
  }
  buffer_.clear();
  synced_ = false;
  tls13_ = tls13;
  return tls13;
}

}  // namespace vision

// ---- The connection ------------------------------------------------------------------

namespace {

IoError raw_switch_error() {
  return IoError(IoErrorKind::Unsupported, "vision: DIRECT requested but transport cannot switch to raw passthrough");
}

}  // namespace

struct VisionConn::Core {
  Core(std::unique_ptr<VlessConn> c, const vless::Uuid& u, bool raw, const asio::any_io_executor& ex)
      : conn(std::move(c)), user(u), raw_allowed(raw), timer(ex, vision::kFirstPayloadTimeout) {}

  std::unique_ptr<VlessConn> conn;
  vless::Uuid user;
  bool raw_allowed;
  std::atomic<bool> server_tls13{false};
  asio::steady_timer timer;

  // The write side, under the lock (the first-payload timer writes too).
  AsyncMutex write_lock;
  bool padding_active = true;
  bool first_frame_sent = false;
  bool client_hello_seen = false;
  bool tracker_running = false;
  vision::ClientHelloFilter client_filter;
  vision::RecordTracker tracker;

  // Writes one whole frame; `switch_after` ends padding once it is out.
  Task<IoResult<void>> send_frame(const std::vector<std::uint8_t>& frame, std::uint8_t command, bool switch_after) {
    std::size_t done = 0;
    while (done < frame.size()) {
      auto n = co_await conn->poll_write(ConstByteSpan(frame).subspan(done));
      if (!n) co_return unexpected(std::move(n).error());
      if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "vision: zero write during frame drain");
      done += *n;
    }
    if (switch_after) {
      padding_active = false;
      if (command == vision::kDirect) {
        if (!transport::enable_raw_write_passthrough(conn->inner())) co_return unexpected(raw_switch_error());
        log::debug(kVlessLogTarget, "XTLS Vision direct write passthrough enabled");
      }
    }
    co_return IoResult<void>{};
  }

  std::uint8_t end_command() const noexcept {
    return server_tls13.load() ? vision::kDirect : vision::kEnd;
  }
};

namespace {

// The empty long frame of an application that writes nothing at first.
Task<void> first_payload_timeout(std::shared_ptr<VisionConn::Core> core) {
  auto [ec] = co_await core->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  AsyncMutex::Guard hold = co_await core->write_lock.lock();
  if (!hold || core->first_frame_sent) co_return;
  core->first_frame_sent = true;
  const auto frame = vision::frame(&core->user, vision::kContinue, {}, true);
  if (log::enabled(log::Level::Debug, kVlessLogTarget)) {
    log::emit(log::Level::Debug, kVlessLogTarget, "XTLS Vision inserted empty long padding after first-payload timeout",
              {log::field("frame_len", frame.size())});
  }
  // A failure shows in the connection's next read or write.
  co_await core->send_frame(frame, vision::kContinue, false);
}

}  // namespace

VisionConn::VisionConn(std::unique_ptr<VlessConn> conn, const vless::Uuid& user, bool raw_allowed,
                       const asio::any_io_executor& executor)
    : core_(std::make_shared<Core>(std::move(conn), user, raw_allowed, executor)) {
  asio::co_spawn(executor, first_payload_timeout(core_), asio::detached);
}

VisionConn::~VisionConn() { core_->timer.cancel(); }

bool VisionConn::padding_active() const noexcept { return core_->padding_active; }

Task<IoResult<std::size_t>> VisionConn::poll_write(ConstByteSpan data) {
  Core& c = *core_;
  AsyncMutex::Guard hold = co_await c.write_lock.lock();
  if (!hold) co_return io_fail(IoErrorKind::Interrupted, "vision: write cancelled");
  if (!c.padding_active) co_return co_await c.conn->poll_write(data);
  if (data.empty()) co_return std::size_t{0};
  c.timer.cancel();
  const ConstByteSpan offered = data.first(std::min(data.size(), vision::kMaxContent));
  std::size_t len = offered.size();
  std::uint8_t command = vision::kContinue;
  bool long_padding = true;
  bool switch_after = false;
  bool handshake = false;
  if (!c.client_hello_seen) {
    const auto v = c.client_filter.observe(offered);
    if (v.client_hello) {
      c.client_hello_seen = true;
      handshake = true;
      if (c.client_filter.budget() > 0) {
        c.tracker = vision::RecordTracker();
        c.tracker_running = true;
        c.tracker.feed(c.client_filter.leftover(), [](const auto&, std::size_t) { return true; });
      }
    } else {
      long_padding = false;
      if (v.finished) {
        command = vision::kEnd;
        switch_after = true;
      }
    }
  } else if (!c.tracker_running) {
    if (c.client_filter.observe(offered).finished) {
      command = c.end_command();
      switch_after = true;
    }
  } else {
    bool found = false;
    std::size_t end = 0;
    if (c.tracker.between_records() || c.tracker.collecting_header() || c.tracker.in_application_data()) {
      vision::RecordTracker scan = c.tracker;
      scan.feed(offered, [&](const std::array<std::uint8_t, 5>& h, std::size_t at) {
        if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) {
          found = true;
          end = at;
          return true;
        }
        return false;
      });
    }
    if (found) {
      len = end;
      command = c.end_command();
      switch_after = true;
    }
    c.tracker.feed(offered.first(len), [](const auto&, std::size_t) { return true; });
  }
  const bool with_user = !c.first_frame_sent;
  c.first_frame_sent = true;
  const auto frame = vision::frame(with_user ? &c.user : nullptr, command, offered.first(len), long_padding);
  if (log::enabled(log::Level::Debug, kVlessLogTarget)) {
    log::emit(log::Level::Debug, kVlessLogTarget, "XTLS Vision write padding",
              {log::field("command", command), log::field("content_len", len), log::field("frame_len", frame.size()),
               log::field("padding_tls", long_padding), log::field("contains_tls_handshake", handshake)});
  }
  auto sent = co_await c.send_frame(frame, command, switch_after);
  if (!sent) co_return unexpected(std::move(sent).error());
  co_return len;
}

Task<IoResult<void>> VisionConn::poll_flush() {
  AsyncMutex::Guard hold = co_await core_->write_lock.lock();
  if (!hold) co_return io_fail(IoErrorKind::Interrupted, "vision: flush cancelled");
  co_return co_await core_->conn->poll_flush();
}

Task<IoResult<void>> VisionConn::poll_shutdown() {
  Core& c = *core_;
  AsyncMutex::Guard hold = co_await c.write_lock.lock();
  if (!hold) co_return io_fail(IoErrorKind::Interrupted, "vision: shutdown cancelled");
  c.timer.cancel();
  if (!c.first_frame_sent) {
    // The only frame of the connection carries the request header.
    c.first_frame_sent = true;
    auto sent = co_await c.send_frame(vision::frame(&c.user, vision::kEnd, {}, true), vision::kEnd, true);
    if (!sent) co_return unexpected(std::move(sent).error());
  }
  co_return co_await c.conn->poll_shutdown();
}

Task<IoResult<std::size_t>> VisionConn::poll_read(ByteSpan buf) {
  VlessConn& conn = *core_->conn;
  for (;;) {
    if (fallback_pos_ < fallback_.size()) {
      const std::size_t n = std::min(buf.size(), fallback_.size() - fallback_pos_);
      std::memcpy(buf.data(), fallback_.data() + fallback_pos_, n);
      fallback_pos_ += n;
      co_return n;
    }
    switch (read_state_) {
      case ReadState::Header: {
        const std::size_t need = need_uuid_ ? 21 : 5;
        auto n = co_await conn.poll_read(ByteSpan(head_.data() + head_len_, need - head_len_));
        if (!n) co_return unexpected(std::move(n).error());
        if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "vision: EOF while reading padding header");
        const std::size_t before = head_len_;
        head_len_ += *n;
        if (need_uuid_ && before < 16 && head_len_ >= 16 &&
            std::memcmp(head_.data(), core_->user.data(), 16) != 0) {
          log::debug(kVlessLogTarget, "XTLS Vision peer did not start padding; falling back to plain VLESS body");
          fallback_.assign(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(head_len_));
          read_state_ = ReadState::Raw;
          continue;
        }
        if (head_len_ < need) continue;
        const std::uint8_t* h = head_.data() + (need_uuid_ ? 16 : 0);
        command_ = h[0];
        content_left_ = (std::size_t{h[1]} << 8) | h[2];
        padding_left_ = (std::size_t{h[3]} << 8) | h[4];
        if (log::enabled(log::Level::Debug, kVlessLogTarget)) {
          log::emit(log::Level::Debug, kVlessLogTarget, "XTLS Vision read padding",
                    {log::field("command", command_), log::field("content_len", content_left_),
                     log::field("padding_len", padding_left_), log::field("need_uuid", need_uuid_)});
        }
        head_len_ = 0;
        need_uuid_ = false;
        read_state_ = ReadState::Content;
        continue;
      }
      case ReadState::Content: {
        if (content_left_ == 0) {
          read_state_ = ReadState::Padding;
          continue;
        }
        if (buf.empty()) co_return std::size_t{0};
        const std::size_t want = std::min({buf.size(), content_left_, std::size_t{8192}});
        auto n = co_await conn.poll_read(buf.first(want));
        if (!n) co_return unexpected(std::move(n).error());
        if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "vision: EOF while reading padded content");
        if (core_->raw_allowed && !core_->server_tls13.load() && !server_filter_.done()) {
          if (server_filter_.feed(ConstByteSpan(buf.data(), *n))) {
            core_->server_tls13.store(true);
            log::debug(kVlessLogTarget, "XTLS Vision found TLS 1.3, direct enabled");
          }
        }
        content_left_ -= *n;
        if (content_left_ == 0) read_state_ = ReadState::Padding;
        co_return *n;
      }
      case ReadState::Padding: {
        std::array<std::uint8_t, 1024> scratch;
        while (padding_left_ != 0) {
          auto n = co_await conn.poll_read(ByteSpan(scratch.data(), std::min(padding_left_, scratch.size())));
          if (!n) co_return unexpected(std::move(n).error());
          if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "vision: EOF while reading padding");
          padding_left_ -= *n;
        }
        if (command_ == vision::kContinue) {
          read_state_ = ReadState::Header;
        } else if (command_ == vision::kEnd) {
          read_state_ = ReadState::Raw;
        } else if (command_ == vision::kDirect) {
          if (!transport::enable_raw_read_passthrough(conn.inner())) co_return unexpected(raw_switch_error());
          log::debug(kVlessLogTarget, "XTLS Vision direct passthrough enabled");
          read_state_ = ReadState::Raw;
        } else {
          if (log::enabled(log::Level::Debug, kVlessLogTarget)) {
            log::emit(log::Level::Debug, kVlessLogTarget,
                      "XTLS Vision received unknown padding command; continuing without unpadding",
                      {log::field("command", command_)});
          }
          read_state_ = ReadState::Raw;
        }
        continue;
      }
      case ReadState::Raw: co_return co_await conn.poll_read(buf);
    }
  }
}

}  // namespace quarn
