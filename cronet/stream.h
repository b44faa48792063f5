#pragma once
// Cronet bidirectional streams as byte streams. Cronet reports a stream's
// events through callbacks on its network thread; the relay reads and
// writes from runtime tasks. `StreamState` is the hand-over point: at most
// one read and one write are in flight, a read lands in a buffer the state
// lends to Cronet until the reader has taken the chunk, a write is copied
// into a buffer the state keeps until Cronet reports it written, and the
// first terminal callback wins (it destroys the native stream; later ones
// change nothing).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/oneshot.h"
#include "common/proxy.h"
#include "common/wake_signal.h"
#include "common/waker.h"
#include "cronet/engine.h"
#include "cronet/error.h"

namespace quarn::cronet {

struct StreamLabel {
  std::string origin;  // the proxy's "server:port"
  std::string target;  // the CONNECT authority
  std::string protocol;  // "H2" or "H3", as asked for
  std::optional<std::string> via;  // the address the route dials, when known
};

inline constexpr std::size_t kLargeReadsAfter = 1048576;

class StreamState {
 public:
  using Opened = Result<Response, CronetError>;

  StreamState(std::optional<StreamLabel> label, Engine engine);
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // Terminal handling, exactly once: wakes the opener, the reader and the
  // writer with the outcome, destroys the native stream and releases
  // Cronet's reference.
  void finish(const Result<void, CronetError>& result);
  // Ends the write in flight with `result`; `buffer` becomes the spare.
  void complete_write_slot(std::vector<char> buffer, IoResult<std::size_t> result);

  // The annotation handed to bidirectional_stream_create: Cronet's own
  // reference to the state.
  static void* annotation_for(const std::shared_ptr<StreamState>& state);
  // Drops Cronet's reference once.
  void release_annotation(void* annotation);

  bool finished() const noexcept { return finished_.load(); }

  const std::optional<StreamLabel> label;
  const Engine engine;

  // Read-locked for read, write, cancel and logging; write-locked to set or
  // take the handle.
  std::shared_mutex native_mutex;
  bidirectional_stream* native = nullptr;

  std::mutex protocol_mutex;
  std::string negotiated;

  std::mutex sender_mutex;
  OneshotSender<Opened> sender;

  enum class ReadEnd : std::uint8_t { None, Eof, Error };
  std::mutex read_mutex;
  bool data_ready = false;
  std::size_t chunk_length = 0;
  ReadEnd read_end = ReadEnd::None;
  IoError read_error{IoErrorKind::Other, ""};
  Waker reader;

  std::mutex read_started_mutex;
  std::optional<std::chrono::steady_clock::time_point> read_started;
  ReadBuffer read_buffer;

  struct PendingWrite {
    std::vector<char> buffer;
    std::size_t length = 0;
    std::optional<std::chrono::steady_clock::time_point> started;
  };
  std::mutex write_mutex;
  std::optional<PendingWrite> pending_write;

  std::mutex completion_mutex;
  std::optional<IoResult<std::size_t>> write_result;
  Waker writer;

  std::mutex spare_mutex;
  std::vector<char> spare;

  std::atomic<bool> finished_{false};
  std::atomic<bool> annotation_released_{false};
  std::atomic<bool> read_busy{false};
};

// The callback table of every stream the binding creates.
extern bidirectional_stream_callback STREAM_CALLBACKS;

// NUL-terminated copies of request headers and the array Cronet reads.
class HeaderStorage {
 public:
  static Result<HeaderStorage, CronetError> create(const std::vector<std::pair<std::string, std::string>>& headers);
  const bidirectional_stream_header_array* array() const noexcept { return &array_; }
  HeaderStorage(HeaderStorage&& o) noexcept;
  HeaderStorage& operator=(HeaderStorage&&) = delete;

 private:
  HeaderStorage() = default;
  std::vector<std::string> texts_;
  std::vector<bidirectional_stream_header> entries_;
  bidirectional_stream_header_array array_{};
};

// "Cronet bidirectional stream failed from <origin> (via H2) to <target> |
// ERR_... | net_error=-N".
std::string format_stream_failure(const StreamState& state, const std::string& negotiated, int net_error);

// A started stream's bytes: read, write (the write-pending contract: a
// write whose wait was cancelled is reported by the next write call),
// flush, shutdown (waits for the write in flight, then half-closes with a
// final empty write carrying the end of stream) and drop (cancels a stream
// that has not finished).
class CronetStream final : public ProxyConn {
 public:
  explicit CronetStream(std::shared_ptr<StreamState> state);
  ~CronetStream() override;

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;

  std::uint64_t total_read() const noexcept { return total_; }
  StreamState& state() noexcept { return *state_; }

 private:
  // A chunk or outcome now, or nothing when the caller must wait.
  std::optional<IoResult<std::size_t>> try_read(ByteSpan buf);
  // Starts a native read; an error when it could not start.
  std::optional<IoError> start_read();
  // Starts a native write of `data` (end of stream with `eos`).
  IoResult<void> start_write(ConstByteSpan data, bool eos);
  // Waits for the write in flight.
  Task<IoResult<std::size_t>> collect_write();

  std::shared_ptr<StreamState> state_;
  std::size_t position_ = 0;
  std::size_t chunk_ = 0;
  std::uint64_t total_ = 0;
  bool eos_ = false;
  bool write_pending_ = false;
  bool shut_down_ = false;
  WakeSignal read_signal_;
  WakeSignal write_signal_;
};

// Cancels the native stream of a state that has not finished.
void cancel_native(StreamState& state);

}  // namespace quarn::cronet
