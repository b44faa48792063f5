#pragma once
// One WebSocket connection over a stream whose handshake is done, for either
// end: messages are read whole (pings answered, pongs skipped, a close frame
// answered and reported as the end), and every write is one whole frame.
// One reader and one writer may use it at the same time from coroutines on
// the connection's strand; a control frame the reader must send while a
// write is under way is skipped, except the close reply, which the writer
// sends when its frame is out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/proxy.h"
#include "http/websocket.h"

namespace quarn::http::ws {

// A data message, or the end of the connection (a close frame, or the end
// of the stream between frames).
struct Message {
  bool closed = false;
  Opcode opcode = Opcode::Binary;
  // Valid until the next read_message.
  ConstByteSpan payload;
  // For a close frame.
  ClosePayload close;
};

class Connection {
 public:
  static constexpr std::size_t kDefaultReadBuffer = 131072;

  // `lower` carries the bytes after the handshake (a BufferedConn hands out
  // what it read past the response head first).
  Connection(ConnPtr lower, Role role, Limits limits = {}, std::size_t read_buffer = kDefaultReadBuffer);

  // The next data message. Protocol faults of the peer are answered with a
  // close frame and fail with kind Other and the fault's text.
  Task<IoResult<Message>> read_message();
  // Sends one frame holding the whole payload, masked for a client.
  Task<IoResult<void>> write_message(Opcode op, ConstByteSpan payload);
  // Sends a close frame once (later calls do nothing) and flushes.
  Task<IoResult<void>> close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});

  bool writing() const noexcept { return writing_; }
  bool close_sent() const noexcept { return close_sent_; }
  Role role() const noexcept { return role_; }
  ProxyConn& lower() noexcept { return *lower_; }

 private:
  Task<IoResult<void>> send_frame(Opcode op, ConstByteSpan payload);
  Task<void> answer_control(Opcode op, ConstByteSpan payload);

  ConnPtr lower_;
  Role role_;
  Decoder decoder_;
  std::vector<std::uint8_t> in_;
  std::size_t in_start_ = 0;
  std::size_t in_end_ = 0;
  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool close_sent_ = false;
  // A close reply the reader could not send while a write was under way.
  std::optional<ClosePayload> close_owed_;
  bool broken_ = false;
};

}  // namespace quarn::http::ws
