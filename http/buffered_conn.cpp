/*
 * Keeps unread bytes in buf_ between start_ and end_: fill() appends at end_, consume() advances
 * start_, and compact() or growth makes room. The ProxyConn calls that read or splice test whether
 * that range is empty and only then go to the lower stream, so bytes keep their order; writes pass
 * straight through. read_response_head parses the whole unread range again after each fill and
 * consumes nothing until the head is complete.
 */
#include "http/buffered_conn.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::http {

namespace asio = boost::asio;

namespace {
std::size_t first_size(std::size_t capacity, std::size_t initial) {
  return std::min(capacity, initial == 0 ? capacity : initial);
}
}  // namespace

BufferedConn::BufferedConn(ProxyConn& conn, std::size_t capacity, std::size_t initial)
    : conn_(&conn), buf_(first_size(capacity, initial)), capacity_(capacity) {}

// The members are initialized in declaration order, owned_ before conn_, so the pointer is taken
// from owned_ after the move. buf_ is sized from the parameter because capacity_ is set later.
BufferedConn::BufferedConn(ConnPtr conn, std::size_t capacity, std::size_t initial)
    : owned_(std::move(conn)), conn_(owned_.get()), buf_(first_size(capacity, initial)), capacity_(capacity) {}

BufferedConn::~BufferedConn() = default;

void BufferedConn::compact() noexcept {
  if (start_ == 0) return;
  // The ranges may overlap; a forward copy is right because the destination lies before the
  // source. Views from available() no longer show the same bytes afterwards.
  std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
            buf_.begin());
  end_ -= start_;
  start_ = 0;
}

void BufferedConn::preload(ConstByteSpan bytes) {
  compact();
  // Growth stops at capacity_, so the copy may be partial: with capacity 8, 5 bytes held and 6
  // offered, 3 are stored and the caller is not told.
  if (buf_.size() - end_ < bytes.size()) buf_.resize(std::min(capacity_, end_ + bytes.size()));
  const std::size_t n = std::min(bytes.size(), buf_.size() - end_);
  std::copy_n(bytes.begin(), n, buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  end_ += n;
}

Task<IoResult<std::size_t>> BufferedConn::fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) compact();
  // Compaction comes first, so the buffer grows only when unread bytes fill it. From 4096 with a
  // capacity of 10000 it goes to 8192, then 10000. Growing may move the storage, which invalidates
  // earlier views.
  if (end_ == buf_.size() && buf_.size() < capacity_) buf_.resize(std::min(capacity_, buf_.size() * 2));
  // A full buffer gives the same 0 as the end of the stream, without a read; callers that must
  // tell them apart check full() first.
  if (end_ == buf_.size()) co_return std::size_t{0};
  auto n = co_await conn_->poll_read(ByteSpan(buf_.data() + end_, buf_.size() - end_));
  if (n) end_ += *n;
  co_return n;
}

Task<IoResult<void>> BufferedConn::fill_at_least(std::size_t n, std::string_view eof_text) {
  while (end_ - start_ < n) {
    auto got = co_await fill();
    if (!got) co_return unexpected(std::move(got).error());
    if (*got == 0) co_return io_fail(IoErrorKind::UnexpectedEof, std::string(eof_text));
  }
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> BufferedConn::fill_until(std::chrono::steady_clock::time_point deadline,
                                                     std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto read = fill();
  // as_tuple delivers the timer's error code as a value, so cancelling the wait when the read wins
  // throws nothing.
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced_op = std::move(read) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  // Index 1 is the timer. A failed read still finishes as index 0, and its own error is passed on
  // below.
  if (raced.index() == 1) co_return io_fail(IoErrorKind::TimedOut, std::string(timeout_text));
  co_return std::get<0>(std::move(raced));
}

void BufferedConn::reset(ProxyConn& conn) noexcept {
  owned_.reset();
  conn_ = &conn;
  start_ = end_ = 0;
}

Task<IoResult<std::size_t>> BufferedConn::poll_read(ByteSpan buf) {
  if (start_ == end_) return conn_->poll_read(buf);
  // The buffer and the reference to this object are parameters, not captures: a coroutine keeps
  // its parameters in its frame, while captures would die with the temporary lambda. Held bytes
  // are not topped up from the lower stream, so 3 held bytes give a read of 3 even into a buffer
  // of 100.
  return [](BufferedConn& self, ByteSpan out) -> Task<IoResult<std::size_t>> {
    const auto held = self.available();
    const std::size_t n = std::min(held.size(), out.size());
    std::copy_n(held.begin(), n, out.begin());
    self.consume(n);
    co_return n;
  }(*this, buf);
}

Task<IoResult<std::size_t>> BufferedConn::poll_write(ConstByteSpan data) { return conn_->poll_write(data); }

Task<IoResult<void>> BufferedConn::poll_flush() { return conn_->poll_flush(); }

Task<IoResult<void>> BufferedConn::poll_shutdown() { return conn_->poll_shutdown(); }

Task<IoResult<std::size_t>> BufferedConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  return conn_->poll_write_vectored(bufs);
}

bool BufferedConn::is_write_vectored() const { return conn_->is_write_vectored(); }

std::string BufferedConn::remote_destination() const { return conn_->remote_destination(); }

// Handing out the descriptor while bytes are held would let its user read past them, hence -1.
int BufferedConn::engine_socket_fd() const { return start_ == end_ ? conn_->engine_socket_fd() : -1; }

SpliceOffer BufferedConn::splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals) {
  if (start_ == end_) return conn_->splice_to_engine(std::move(fd), std::move(totals));
  return ProxyConn::splice_to_engine(std::move(fd), std::move(totals));
}

Task<GatherResult> BufferedConn::poll_gather_write(GatherSink& sink) {
  if (start_ == end_) return conn_->poll_gather_write(sink);
  return ProxyConn::poll_gather_write(sink);
}

bool BufferedConn::supports_engine_splice() const { return start_ == end_ && conn_->supports_engine_splice(); }

Task<HeadReadOutcome> read_response_head(BufferedConn& conn, ResponseHead& head, const ResponseRules& rules,
                                         const StartLineCheck& check) {
  HeadReadOutcome out;
  bool checked = !check;
  for (;;) {
    if (!conn.available().empty()) {
      out.parse = parse_response_head(conn.available_text(), head, rules);
      // Tested before the parse status, so a refused status line ends the read as Refused even if
      // the same parse found the head invalid.
      if (!checked && out.parse.start_line != kNoStartLine) {
        checked = true;
        if (!check(conn.available_text().substr(0, out.parse.start_line))) {
          out.result = HeadRead::Refused;
          co_return out;
        }
      }
      switch (out.parse.status) {
        case ParseStatus::Complete:
          // Taken before consume(), which changes what available_text() covers but leaves the
          // bytes in place until a later fill.
          out.text = conn.available_text().substr(0, out.parse.consumed);
          conn.consume(out.parse.consumed);
          out.result = HeadRead::Complete;
          co_return out;
        case ParseStatus::Invalid:
          out.result = HeadRead::Invalid;
          co_return out;
        case ParseStatus::TooManyHeaders:
          out.result = HeadRead::TooManyHeaders;
          co_return out;
        case ParseStatus::Partial:
          // Without this test fill() would return 0 on the full buffer and the head would be
          // reported as Truncated. If consumed bytes still sit in front, full() is false and
          // fill() compacts instead.
          if (conn.full()) {
            out.result = HeadRead::TooLarge;
            co_return out;
          }
          break;
      }
    }
    auto n = co_await conn.fill();
    if (!n) {
      out.result = HeadRead::Failed;
      out.io = std::move(n).error();
      co_return out;
    }
    if (*n == 0) {
      out.result = conn.available().empty() ? HeadRead::Closed : HeadRead::Truncated;
      co_return out;
    }
  }
}

}  // namespace quarn::http
