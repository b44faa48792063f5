#pragma once
// Mux.Cool: TCP sessions of one VLESS outbound carried as frames over a
// few long-lived VLESS connections opened with the Mux command, on the
// multiplexed-session layer (mux_session.h).
//
// Frame (both directions, big-endian): metadata length M, session id,
// status (1 new, 2 keep, 3 end, 4 keep-alive), option (bit 0 data follows,
// bit 1 with status 3: ended with an error), for a new session the network
// (1 TCP) and the destination (port, type, address); then with option bit
// 0 the data length and the data. The client sends at most 8192 data bytes
// a frame and accepts M from 4 to 512.
//
// A session announces itself with its first write, or with a bare new
// frame 100 ms after it was opened when the application waits for the
// server to speak first (that timer never touches a pending read). A write
// completes once its frame is queued for the connection's writer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "common/proxy.h"
#include "proxy/mux_session.h"

namespace quarn {

namespace mux_cool {

inline constexpr std::uint8_t kStatusNew = 1;
inline constexpr std::uint8_t kStatusKeep = 2;
inline constexpr std::uint8_t kStatusEnd = 3;
inline constexpr std::uint8_t kStatusKeepAlive = 4;
inline constexpr std::uint8_t kOptionData = 0x01;
inline constexpr std::uint8_t kOptionError = 0x02;
inline constexpr std::uint8_t kNetworkTcp = 0x01;
inline constexpr std::size_t kMaxData = 8192;
inline constexpr std::size_t kMinMetadata = 4;
inline constexpr std::size_t kMaxMetadata = 512;
inline constexpr std::chrono::milliseconds kInitialTimeout{100};

// One client frame: a new-session frame carries the network and
// `destination` (from vless::encode_destination); `data` at most kMaxData.
std::vector<std::uint8_t> frame(std::uint16_t id, std::uint8_t status, std::uint8_t option,
                                std::span<const std::uint8_t> destination, std::span<const std::uint8_t> data);

// The reader of server frames. Failures: "Mux.Cool invalid metadata
// length N", "Mux.Cool unknown status N", and "Mux.Cool read metadata: ",
// "Mux.Cool read metadata body: ", "Mux.Cool read payload length: ",
// "Mux.Cool read payload: " followed by the stream's error.
std::unique_ptr<mux::FrameReader> make_reader();

// The options of a Mux.Cool connection.
mux::Options options();

}  // namespace mux_cool

// One Mux.Cool session as a connection.
class MuxCoolConn final : public ProxyConn {
 public:
  struct Shared;

  // Opens a session on `core`, drawing its id; Proxy errors "vless:
  // Mux.Cool worker is closed" and "vless: no Mux.Cool session IDs".
  static QResult<std::unique_ptr<MuxCoolConn>> open(std::shared_ptr<mux::MuxCore> core,
                                                    std::shared_ptr<std::atomic<std::uint16_t>> next_id,
                                                    std::vector<std::uint8_t> destination);

  MuxCoolConn(std::shared_ptr<mux::MuxCore> core, mux::SessionLink link, std::vector<std::uint8_t> destination);
  ~MuxCoolConn() override;

  // The peer's data; end of stream at its end frame; its error frame fails
  // with "Mux.Cool peer ended the session with an error" and the end of the
  // connection with its reason (both ConnectionReset).
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  // At most kMaxData bytes a call. After shutdown or the peer's end:
  // "Mux.Cool session is closed" (BrokenPipe); once the connection's writer
  // has ended: "Mux.Cool physical writer closed" (BrokenPipe).
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  // Frames are queued for the writer, which flushes on its own.
  Task<IoResult<void>> poll_flush() override;
  // A bare new frame first if none went out, then the end frame.
  Task<IoResult<void>> poll_shutdown() override;

  std::uint16_t id() const noexcept;

 private:
  std::shared_ptr<mux::MuxCore> core_;
  std::shared_ptr<Shared> shared_;
  mux::InboundReader reader_;
};

// The Mux.Cool connections of one outbound: at most `max_connections`, each
// with at most `max_streams` sessions at once.
class MuxCoolPool {
 public:
  using Dial = std::function<Task<QResult<ConnPtr>>()>;

  MuxCoolPool(std::uint64_t max_connections, std::uint64_t max_streams);

  // A session to `destination` on the first live connection with room, or
  // on a new one from `dial` (its first session must open, or it is not
  // kept). Dead connections without sessions are pruned first. Concurrent
  // opens wait for each other. Proxy error "vless: Mux.Cool capacity
  // reached (C connections x S streams)" when every connection is full.
  Task<QResult<ConnPtr>> open(std::vector<std::uint8_t> destination, const Dial& dial);

  std::uint64_t max_connections() const noexcept { return max_connections_; }
  std::uint64_t max_streams() const noexcept { return max_streams_; }
  // Connections in the list right now.
  std::size_t connections() const;

 private:
  struct Worker {
    std::shared_ptr<mux::MuxCore> core;
    std::shared_ptr<std::atomic<std::uint16_t>> next_id;
  };
  AsyncMutex lock_;
  mutable std::mutex list_mutex_;  // guards workers_ for connections()
  std::vector<Worker> workers_;
  std::uint64_t max_connections_;
  std::uint64_t max_streams_;
};

}  // namespace quarn
