#include "common/duplex_pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/wake_signal.h"

namespace quarn {

namespace pipe_detail {

// One direction: a ring of `capacity` bytes. The reader waits on
// `readable`, the writer on `writable`; each side wakes the other after it
// changed the ring. A wake kept while nobody waited only costs one more look.
struct Direction {
  explicit Direction(std::size_t capacity) : ring(capacity) {}

  std::mutex lock;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // first buffered byte
  std::size_t size = 0;  // buffered bytes
  bool write_closed = false;
  bool read_closed = false;
  WakeSignal readable;
  WakeSignal writable;

  std::size_t take(ByteSpan out) {
    const std::size_t n = std::min(out.size(), size);
    const std::size_t first = std::min(n, ring.size() - head);
    std::memcpy(out.data(), ring.data() + head, first);
    std::memcpy(out.data() + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    size -= n;
    if (size == 0) head = 0;
    return n;
  }

  std::size_t put(ConstByteSpan in) {
    const std::size_t n = std::min(in.size(), ring.size() - size);
    const std::size_t tail = (head + size) % ring.size();
    const std::size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, in.data(), first);
    std::memcpy(ring.data(), in.data() + first, n - first);
    size += n;
    return n;
  }
};

}  // namespace pipe_detail

namespace {
IoError closed_error() { return IoError(IoErrorKind::BrokenPipe, "pipe closed"); }
IoError interrupted() { return IoError(IoErrorKind::Interrupted, "pipe wait cancelled"); }
}  // namespace

PipeReadHalf& PipeReadHalf::operator=(PipeReadHalf&& o) noexcept {
  if (this != &o) {
    PipeReadHalf gone(std::move(*this));
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeReadHalf::~PipeReadHalf() {
  if (!dir_) return;
  {
    std::lock_guard g(dir_->lock);
    dir_->read_closed = true;
  }
  dir_->writable.wake();
}

Task<IoResult<std::size_t>> PipeReadHalf::read(ByteSpan buf) {
  auto dir = dir_;
  if (!dir) co_return unexpected(closed_error());
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    {
      std::unique_lock g(dir->lock);
      if (dir->size > 0) {
        const std::size_t n = dir->take(buf);
        g.unlock();
        dir->writable.wake();
        co_return n;
      }
      if (dir->write_closed) co_return std::size_t{0};
    }
    if (co_await dir->readable.wait() == WakeSignal::Outcome::Cancelled) co_return unexpected(interrupted());
  }
}

PipeWriteHalf& PipeWriteHalf::operator=(PipeWriteHalf&& o) noexcept {
  if (this != &o) {
    PipeWriteHalf gone(std::move(*this));
    dir_ = std::move(o.dir_);
  }
  return *this;
}

PipeWriteHalf::~PipeWriteHalf() { shutdown(); }

void PipeWriteHalf::shutdown() noexcept {
  if (!dir_) return;
  {
    std::lock_guard g(dir_->lock);
    if (dir_->write_closed) return;
    dir_->write_closed = true;
  }
  dir_->readable.wake();
}

Task<IoResult<std::size_t>> PipeWriteHalf::write(ConstByteSpan data) {
  auto dir = dir_;
  if (!dir) co_return unexpected(closed_error());
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    {
      std::unique_lock g(dir->lock);
      if (dir->read_closed || dir->write_closed) co_return unexpected(closed_error());
      if (dir->size < dir->ring.size()) {
        const std::size_t n = dir->put(data);
        g.unlock();
        dir->readable.wake();
        co_return n;
      }
    }
    if (co_await dir->writable.wait() == WakeSignal::Outcome::Cancelled) co_return unexpected(interrupted());
  }
}

Task<IoResult<void>> PipeWriteHalf::write_all(ConstByteSpan data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return unexpected(std::move(n).error());
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> DuplexPipeEnd::poll_shutdown() {
  write_.shutdown();
  co_return IoResult<void>{};
}

std::pair<std::unique_ptr<DuplexPipeEnd>, std::unique_ptr<DuplexPipeEnd>> make_duplex_pipe(std::size_t capacity) {
  auto a_to_b = std::make_shared<pipe_detail::Direction>(capacity);
  auto b_to_a = std::make_shared<pipe_detail::Direction>(capacity);
  auto a = std::make_unique<DuplexPipeEnd>(PipeReadHalf(b_to_a), PipeWriteHalf(a_to_b));
  auto b = std::make_unique<DuplexPipeEnd>(PipeReadHalf(a_to_b), PipeWriteHalf(b_to_a));
  return {std::move(a), std::move(b)};
}

}  // namespace quarn
