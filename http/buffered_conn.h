#pragma once
// A stream with a read buffer in front of it. HTTP/1 readers parse message
// heads out of the buffer; the bytes read past a head stay in it for the
// body, the next message or whoever takes the stream over, and reads through
// the ProxyConn interface hand them out before the lower stream is read
// again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "http/codec.h"

namespace quarn::http {

class BufferedConn final : public ProxyConn {
 public:
  // Reads `conn`, which must outlive this object. The buffer starts at
  // `initial` bytes and grows up to `capacity` while a head does not fit.
  BufferedConn(ProxyConn& conn, std::size_t capacity, std::size_t initial = 0);
  // Owns `conn`.
  BufferedConn(ConnPtr conn, std::size_t capacity, std::size_t initial = 0);
  ~BufferedConn() override;

  // The bytes read but not consumed yet.
  ConstByteSpan available() const noexcept { return ConstByteSpan(buf_.data() + start_, end_ - start_); }
  std::string_view available_text() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(buf_.data()) + start_, end_ - start_);
  }
  void consume(std::size_t n) noexcept {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // The unread bytes fill the whole capacity: nothing more can be read
  // before some are consumed.
  bool full() const noexcept { return start_ == 0 && end_ == capacity_; }
  // Moves the unread bytes to the front of the buffer.
  void compact() noexcept;
  // Places bytes taken from the lower stream earlier ahead of the unread
  // ones (as much as fits).
  void preload(ConstByteSpan bytes);
  // Reads more from the lower stream into the free space, growing the
  // buffer up to its capacity; 0 means end of stream (or a full buffer).
  Task<IoResult<std::size_t>> fill();
  // Reads until at least `n` bytes are unread (n must fit the capacity); an
  // end of the stream first is UnexpectedEof with `eof_text`.
  Task<IoResult<void>> fill_at_least(std::size_t n, std::string_view eof_text);
  // fill() with a deadline; past it the error is TimedOut with `timeout_text`.
  Task<IoResult<std::size_t>> fill_until(std::chrono::steady_clock::time_point deadline,
                                         std::string_view timeout_text);

  ProxyConn& lower() noexcept { return *conn_; }
  // Gives up the lower stream this object owns (empty when it borrows);
  // nothing may be read or written through this object afterwards.
  ConnPtr release_lower() noexcept { return std::move(owned_); }
  // Reads another (borrowed) stream with the same buffer; unread bytes are
  // dropped.
  void reset(ProxyConn& conn) noexcept;

  // ProxyConn: reads hand out the unread bytes first, then read the lower
  // stream directly; everything else is the lower stream's.
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override;
  std::string remote_destination() const override;
  // The engine splice and gather paths bypass the buffer: they are offered
  // only once it is empty.
  int engine_socket_fd() const override;
  SpliceOffer splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals) override;
  Task<GatherResult> poll_gather_write(GatherSink& sink) override;
  bool supports_engine_splice() const override;

 private:
  ConnPtr owned_;
  ProxyConn* conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// How reading a response head ended.
enum class HeadRead : std::uint8_t {
  Complete,
  Invalid,         // see HeadReadOutcome::parse
  TooManyHeaders,
  TooLarge,        // the buffer filled up before the head ended
  Refused,         // the start-line check said no
  Closed,          // the stream ended before a byte of the head
  Truncated,       // the stream ended inside the head
  Failed,          // reading failed: HeadReadOutcome::io
};

struct HeadReadOutcome {
  HeadRead result = HeadRead::Failed;
  ParseOutcome parse;  // the last parse (its start_line, its error)
  IoError io;          // for Failed
  // For Complete: the head's bytes, a view into the buffer that stays valid
  // until the next read from the stream.
  std::string_view text;
};

// Looks at the status line as soon as it has arrived, before the rest of
// the head; false stops the read (HeadRead::Refused).
using StartLineCheck = std::function<bool(std::string_view line)>;

// Reads one response head by `rules` from `conn`, parsing what is buffered
// first; on Complete the head is consumed and the bytes after it stay
// buffered. The head must fit the buffer's capacity. `check`, when given,
// sees the status line once.
Task<HeadReadOutcome> read_response_head(BufferedConn& conn, ResponseHead& head, const ResponseRules& rules,
                                         const StartLineCheck& check = nullptr);

}  // namespace quarn::http
