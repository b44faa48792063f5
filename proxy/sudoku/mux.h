#pragma once
// The Sudoku multiplexer: many TCP connections of one adapter as logical
// streams of one Sudoku session, on the multiplexed-session layer
// (proxy/mux_session.h).
//
// Frame: type (1 Open, 2 Data, 3 Close, 4 Reset), stream id and payload
// length (both 32-bit big-endian), payload (at most 262144 bytes). The
// client opens streams with the destination as Open payload, sends at
// most 131072 bytes per Data frame and ends its side with Close; the
// server answers with Data, Close, or Reset and a reason. Every frame is
// flushed on its own, and a stream's next Data frame leaves only once the
// previous one was written and flushed. The reader waits for a stream
// whose queue (32 frames, 256 KiB of data) is full.
//
// A stream's shutdown sends Close and goes on reading until the server's
// Close or Reset; either ends its reads (end of stream after the data, the
// Reset's reason going to the debug log) and fails its later writes. The
// end of the whole session reaches the stream's reader as ConnectionReset
// with the reason. Close frames wait for no room: a full frame queue
// leaves them out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/error.h"
#include "common/proxy.h"
#include "proxy/mux_session.h"

namespace quarn::sudoku {

inline constexpr std::uint8_t kMuxOpen = 1;
inline constexpr std::uint8_t kMuxData = 2;
inline constexpr std::uint8_t kMuxClose = 3;
inline constexpr std::uint8_t kMuxReset = 4;
inline constexpr std::size_t kMuxMaxPayload = 262144;
inline constexpr std::size_t kMuxMaxData = 131072;
// What one stream holds received and not yet read.
inline constexpr std::size_t kMuxReceiveBuffer = 262144;

std::vector<std::uint8_t> mux_frame(std::uint8_t type, std::uint32_t id, ConstByteSpan payload);
std::unique_ptr<mux::FrameReader> make_mux_reader();
mux::Options mux_options();

// The session's state is its mux's, on the mux's strand: openings run
// there, whichever event loop asks, and their results are posted back to
// the caller's executor. The streams may be used from any executor.
class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  // Runs the session over a handshaken stream that announced the
  // multiplexer.
  static std::shared_ptr<MuxSession> start(ConnPtr conn, const boost::asio::any_io_executor& executor);
  explicit MuxSession(std::shared_ptr<mux::MuxCore> core) : core_(std::move(core)) {}

  bool closed() const noexcept { return !core_->alive(); }
  // The reason the session ended, as a Proxy error.
  QuarnError error() const;
  // A new logical stream to `address`, once its Open frame was written.
  // Runs on the session's strand; the session must be held by a shared_ptr.
  Task<QResult<ConnPtr>> open(std::vector<std::uint8_t> address);
  // The id the next stream takes (1, 2, ...; 0 is skipped).
  std::uint32_t next_id() noexcept;
  const std::shared_ptr<mux::MuxCore>& core() const noexcept { return core_; }
  void set_next_id_for_test(std::uint32_t last) noexcept { next_id_.store(last); }

 private:
  // open() on the session's strand.
  static Task<QResult<ConnPtr>> open_here(std::shared_ptr<MuxSession> self, std::vector<std::uint8_t> address);

  std::shared_ptr<mux::MuxCore> core_;
  std::atomic<std::uint32_t> next_id_{0};
};

}  // namespace quarn::sudoku
