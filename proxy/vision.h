#pragma once
// XTLS Vision: the padding layer over a VLESS stream whose request header
// is deferred (it leaves with the first frame).
//
// While a connection is young every write travels as a padded frame, so
// that the sizes of the first packets (an inner TLS handshake) do not show
// through the outer TLS layer, and every read unwraps the server's frames:
//
//   [user id, first frame of a direction only] command, content length C,
//   padding length P (big-endian), C content bytes, P random bytes
//
// with command 0 (another frame follows), 1 (padding ends, the plain stream
// follows) or 2 (padding ends and the sender now bypasses the outer TLS:
// the receiver switches to raw passthrough). C + P is at most 8171.
//
// The writer recognises the application's TLS ClientHello and the server's
// TLS 1.3 ServerHello; padding ends at the first inner application-data
// record, with command 2 (both directions then run raw under the outer
// TLS stream) when the inner connection is TLS 1.3 and raw mode is allowed.
// An application that writes nothing for 500 ms (a server-speaks-first
// protocol) gets one empty long-padded frame, which also delivers the
// request header; that timer never touches a pending read.
//
// A server that does not start with the user id is spoken to as plain
// VLESS: what it sent is handed out unchanged.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/proxy.h"
#include "proxy/vless.h"

namespace quarn {

namespace vision {

inline constexpr std::size_t kMaxContent = 8171;
inline constexpr std::uint8_t kContinue = 0;
inline constexpr std::uint8_t kEnd = 1;
inline constexpr std::uint8_t kDirect = 2;
inline constexpr std::chrono::milliseconds kFirstPayloadTimeout{500};

// One frame: with long padding and C < 900 the content and padding make
// 900 to 1399 bytes, else P is 0 to 255; C + P never exceeds kMaxContent.
std::vector<std::uint8_t> frame(const vless::Uuid* user, std::uint8_t command, ConstByteSpan content,
                                bool long_padding);

// Finds the application's ClientHello in the bytes it writes; it gives up
// after eight writes (or records) without one.
class ClientHelloFilter {
 public:
  struct Verdict {
    bool client_hello = false;
    bool finished = false;
  };
  Verdict observe(ConstByteSpan bytes);
  int budget() const noexcept { return budget_; }
  // The incomplete record after the last complete one.
  ConstByteSpan leftover() const noexcept { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
  int budget_ = 8;
  bool synced_ = false;
};

// Follows TLS record boundaries across writes.
class RecordTracker {
 public:
  // Consumes `bytes`; `on_record(header, end)` runs at each completed
  // record with its header and the offset just after it, and stops the
  // walk by returning false. Returns the bytes consumed.
  template <class F>
  std::size_t feed(ConstByteSpan bytes, F&& on_record);
  bool between_records() const noexcept { return header_len_ == 0 && body_left_ == 0; }
  bool collecting_header() const noexcept { return header_len_ > 0 && header_len_ < 5; }
  bool in_application_data() const noexcept {
    return header_len_ == 5 && header_[0] == 0x17 && header_[1] == 0x03 && header_[2] == 0x03;
  }

 private:
  std::array<std::uint8_t, 5> header_{};
  std::size_t header_len_ = 0;
  std::size_t body_left_ = 0;
};

// Finds the server's ServerHello in the content it sends and judges
// whether it selects TLS 1.3.
class ServerHelloFilter {
 public:
  // True once a TLS 1.3 ServerHello was seen (then and every later call).
  bool feed(ConstByteSpan chunk);
  bool done() const noexcept { return done_ || budget_ <= 0; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t record_len_ = 0;
  int budget_ = 8;
  bool synced_ = false;
  bool done_ = false;
  bool tls13_ = false;
};

}  // namespace vision

class VisionConn final : public ProxyConn {
 public:
  struct Core;

  // `conn` carries a deferred header; `raw_allowed` when the stream under
  // VLESS is a TLS 1.3 stream that may be switched to raw passthrough. The
  // first-payload timer runs on `executor`.
  VisionConn(std::unique_ptr<VlessConn> conn, const vless::Uuid& user, bool raw_allowed,
             const boost::asio::any_io_executor& executor);
  ~VisionConn() override;

  // "vision: EOF while reading padding header", "... padded content",
  // "... padding" (UnexpectedEof); a direct command over a stream that
  // cannot switch: "vision: DIRECT requested but transport cannot switch to
  // raw passthrough" (Unsupported).
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // While padding, at most kMaxContent bytes a call (fewer when the frame
  // ends at an application-data record), reported once the frame is out.
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  // Without any frame sent: a command-1 frame first (it carries the header).
  Task<IoResult<void>> poll_shutdown() override;

  bool padding_active() const noexcept;
  bool reading_raw() const noexcept { return read_state_ == ReadState::Raw; }

 private:
  enum class ReadState : std::uint8_t { Header, Content, Padding, Raw };

  std::shared_ptr<Core> core_;
  // Read side, touched by reads only.
  ReadState read_state_ = ReadState::Header;
  std::array<std::uint8_t, 21> head_{};
  std::size_t head_len_ = 0;
  bool need_uuid_ = true;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
  std::uint8_t command_ = 0;
  std::vector<std::uint8_t> fallback_;
  std::size_t fallback_pos_ = 0;
  vision::ServerHelloFilter server_filter_;
};

}  // namespace quarn
