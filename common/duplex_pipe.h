#pragma once
// An in-memory duplex byte pipe with half-close: two ends, each a ProxyConn,
// whose writes arrive at the other end's reads. Each direction buffers up to
// a fixed number of bytes; a write waits while its direction is full and a
// read while it is empty.
//
// Shutting an end's writing down gives the other end end of stream after the
// bytes still buffered. Dropping an end does the same for its outgoing
// direction and makes the other end's writes fail (BrokenPipe, "pipe
// closed"). An end can be split into a read half and a write half for two
// tasks; each half closes only its own direction when dropped.
//
// Reads and writes may come from any thread; waits resume on the waiting
// coroutine's own executor, and a cancelled wait takes and gives nothing.

#include <cstddef>
#include <memory>
#include <utility>

#include "common/async.h"
#include "common/proxy.h"

namespace quarn {

namespace pipe_detail {
struct Direction;
}

// Reads one direction. Dropping it makes the writer's writes fail.
class PipeReadHalf {
 public:
  explicit PipeReadHalf(std::shared_ptr<pipe_detail::Direction> d) : dir_(std::move(d)) {}
  PipeReadHalf(PipeReadHalf&&) noexcept = default;
  PipeReadHalf& operator=(PipeReadHalf&&) noexcept;
  ~PipeReadHalf();

  // Some bytes (as many as are buffered, up to `buf`), waiting while none
  // are; 0 once the writer has shut down or gone and the buffer is empty.
  Task<IoResult<std::size_t>> read(ByteSpan buf);

 private:
  std::shared_ptr<pipe_detail::Direction> dir_;
};

// Writes one direction. Dropping it is a shutdown.
class PipeWriteHalf {
 public:
  explicit PipeWriteHalf(std::shared_ptr<pipe_detail::Direction> d) : dir_(std::move(d)) {}
  PipeWriteHalf(PipeWriteHalf&&) noexcept = default;
  PipeWriteHalf& operator=(PipeWriteHalf&&) noexcept;
  ~PipeWriteHalf();

  // Some of `data` (as much as there is room for), waiting while the buffer
  // is full; BrokenPipe once the reader is gone.
  Task<IoResult<std::size_t>> write(ConstByteSpan data);
  // All of `data`.
  Task<IoResult<void>> write_all(ConstByteSpan data);
  // The reader sees end of stream after the buffered bytes.
  void shutdown() noexcept;

 private:
  std::shared_ptr<pipe_detail::Direction> dir_;
};

class DuplexPipeEnd final : public ProxyConn {
 public:
  DuplexPipeEnd(PipeReadHalf read, PipeWriteHalf write) : read_(std::move(read)), write_(std::move(write)) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override { return read_.read(buf); }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override { return write_.write(data); }
  Task<IoResult<void>> poll_shutdown() override;

  // The two halves, for two tasks.
  std::pair<PipeReadHalf, PipeWriteHalf> split() && { return {std::move(read_), std::move(write_)}; }

 private:
  PipeReadHalf read_;
  PipeWriteHalf write_;
};

// Two connected ends with `capacity` bytes of buffer in each direction.
std::pair<std::unique_ptr<DuplexPipeEnd>, std::unique_ptr<DuplexPipeEnd>> make_duplex_pipe(std::size_t capacity);

}  // namespace quarn
