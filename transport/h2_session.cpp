#include "transport/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/strand.h"
#include "common/strand_task.h"
#include "common/asio_glue.h"

namespace quarn::transport {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
constexpr std::size_t kReadChunk = 16384;
// Response header bytes (names and values) a stream accepts.
constexpr std::size_t kMaxHeaderBytes = 65536;
// Times one request is sent again after the peer refused it for its limit
// of open streams (see H2Core::send_again).
constexpr int kMaxResends = 3;

IoError aborted(std::string text) { return IoError(IoErrorKind::ConnectionAborted, std::move(text)); }
IoError interrupted() { return IoError(IoErrorKind::Interrupted, "cancelled"); }

// Whether the coroutine owning `cs` was cancelled. (The state is fetched
// once per coroutine; co_await stays out of short-circuit conditions.)
bool cancelled(const asio::cancellation_state& cs) noexcept {
  return cs.cancelled() != asio::cancellation_type::none;
}

nghttp2_nv nv(std::string_view name, std::string_view value, bool sensitive = false) {
  nghttp2_nv v{};
  v.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
  v.namelen = name.size();
  v.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
  v.valuelen = value.size();
  v.flags = sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
  return v;
}

// Appends `data` to the bytes of `buf` from `off` on. The consumed prefix
// is dropped once it is at least as long as what is left, so a buffer that
// is never drained to empty (a writer topping it up while the session
// sends a frame at a time) stays within twice its high-water mark instead
// of growing with everything that passed through it; the bytes moved are
// never more than the bytes consumed since the last move.
void append_bytes(std::vector<std::uint8_t>& buf, std::size_t& off, const std::uint8_t* data, std::size_t n) {
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off > 0 && off >= buf.size() - off) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
  buf.insert(buf.end(), data, data + n);
}

bool valid_request_header(const H2HeaderRef& h) noexcept {
  std::string_view name = h.name;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return false;
  const auto* n = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto* v = reinterpret_cast<const std::uint8_t*>(h.value.data());
  return nghttp2_check_header_name(n, name.size()) != 0 && nghttp2_check_header_value(v, h.value.size()) != 0;
}

}  // namespace

const std::string* H2ResponseHead::find(std::string_view name) const noexcept {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// One stream's state, owned by the session's strand.
struct H2Stream::State {
  explicit State(const asio::any_io_executor& ex) : readable(make_signal(ex)), writable(make_signal(ex)) {}

  std::int32_t id = 0;
  asio::steady_timer readable;  // head, body, end or error arrived
  asio::steady_timer writable;  // send buffer drained, or error

  // Response.
  int pending_status = 0;
  H2Headers pending_headers;
  std::size_t header_bytes = 0;
  bool head_done = false;
  H2ResponseHead head;
  H2Headers trailers;
  std::vector<std::uint8_t> in;  // received body bytes from in_off on, not yet read
  std::size_t in_off = 0;
  bool remote_end = false;
  std::optional<IoError> error;

  // Request. Until the response begins, the request is kept so that a
  // refusal can send it again: its headers, and every body byte already
  // handed to the session stays in `out` before `out_off` (up to one send
  // buffer; beyond that the request is no longer `replayable`).
  struct RequestHeader {
    std::string name;
    std::string value;
    bool sensitive = false;
  };
  std::vector<RequestHeader> request;
  bool has_body = false;
  bool replayable = true;
  int resends = 0;
  bool headers_sent = false;
  // Streams of this session open when the HEADERS went out, this one
  // included: the peer's limit explains a refusal only when it is lower.
  std::uint32_t position = 0;

  // Request body.
  std::vector<std::uint8_t> out;
  std::size_t out_off = 0;
  bool end_requested = false;  // END_STREAM after the queued bytes
  bool deferred = false;       // the data provider waits for bytes
  bool local_end = false;      // END_STREAM handed to the session

  bool reset_sent = false;
  bool closed = false;     // the session closed the stream
  bool abandoned = false;  // the handle is gone
  AsyncSemaphore::Permit permit;

  std::size_t unread() const noexcept { return in.size() - in_off; }
  std::size_t unsent() const noexcept { return out.size() - out_off; }
  // The request cannot be sent again any more: drop what was kept for it.
  void forget_request() {
    if (!replayable) return;
    replayable = false;
    request = {};
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_off));
    out_off = 0;
  }
  void fail(IoError e) {
    if (!error) error = std::move(e);
    readable.cancel();
    writable.cancel();
  }
};

using StreamState = H2Stream::State;

// The session's state. Everything but the atomics is used on the strand
// only (and by the handshake, before the driver starts).
class H2Core : public std::enable_shared_from_this<H2Core> {
 public:
  H2Core(Strand strand, ConnPtr lower, H2SessionOptions options)
      : strand_(std::move(strand)),
        executor_(strand_),
        lower_(std::move(lower)),
        options_(std::move(options)),
        streams_limit_(std::max<std::uint32_t>(options_.max_concurrent_streams, 1)),
        wake_timer_(make_signal(executor_)) {}
  ~H2Core() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Core(const H2Core&) = delete;
  H2Core& operator=(const H2Core&) = delete;

  const Strand& strand() const noexcept { return strand_; }
  const asio::any_io_executor& executor() const noexcept { return executor_; }
  bool usable() const noexcept { return !ended_.load() && !closing_.load() && !goaway_.load(); }
  bool alive() const noexcept { return driver_alive_.load(); }
  std::size_t open_streams() const noexcept { return open_count_.load(); }

  Task<IoResult<void>> handshake() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) co_return io_fail(IoErrorKind::OutOfMemory, "out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Core::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Core::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Core::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Core::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Core::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &H2Core::on_frame_not_send);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Core::on_frame_send);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      co_return io_fail(IoErrorKind::OutOfMemory, "out of memory");
    }
    // Windows open as the application reads.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      co_return io_fail(IoErrorKind::Other, nghttp2_strerror(rv));
    }
    std::array<nghttp2_settings_entry, 5> settings{};
    std::size_t count = 0;
    if (options_.header_table_size) settings[count++] = {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, *options_.header_table_size};
    settings[count++] = {NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    if (options_.stream_window != NGHTTP2_INITIAL_WINDOW_SIZE || options_.announce_stream_window) {
      settings[count++] = {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window};
    }
    if (options_.max_frame_size) settings[count++] = {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, *options_.max_frame_size};
    if (options_.max_header_list_size) {
      settings[count++] = {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, *options_.max_header_list_size};
    }
    int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), count);
    if (r == 0 && options_.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
      r = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                static_cast<std::int32_t>(options_.connection_window));
    }
    if (r != 0) co_return io_fail(IoErrorKind::Other, nghttp2_strerror(r));
    if (auto sent = co_await send_pending(); !sent) co_return unexpected(std::move(sent).error());
    co_return IoResult<void>{};
  }

  // Runs the connection until it ends.
  Task<void> drive() {
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop() || write_loop());
  }

  // Ends the driver's part: every open stream and ping learns the end. Runs
  // once, also when the driver is dropped with its event loop.
  void finish_driver() {
    if (!driver_alive_.load()) return;
    ended_.store(true);
    const std::string text = end_text();
    auto open = std::move(streams_);
    streams_.clear();
    open_count_.store(0);
    for (auto& [id, st] : open) {
      if (session_ != nullptr) nghttp2_session_set_stream_user_data(session_, id, nullptr);
      st->closed = true;
      st->permit.release();
      if (!st->remote_end) st->fail(aborted(text));
      st->readable.cancel();
      st->writable.cancel();
    }
    for (auto& [key, wait] : pings_) {
      wait->done = true;
      wait->error = aborted(text);
      wait->signal.cancel();
    }
    driver_alive_.store(false);
    if (options_.on_closed) options_.on_closed(end_error_);
  }

  Task<IoResult<std::unique_ptr<H2Stream>>> open(std::span<const H2HeaderRef> headers, bool end_stream) {
    auto self = shared_from_this();
    if (auto why = unusable_reason()) co_return unexpected(std::move(*why));
    if (!std::all_of(headers.begin(), headers.end(), valid_request_header)) {
      co_return io_fail(IoErrorKind::InvalidInput, "invalid HTTP/2 request");
    }
    AsyncSemaphore::Permit permit = co_await streams_limit_.acquire();
    if (!permit) co_return unexpected(interrupted());
    if (auto why = unusable_reason()) co_return unexpected(std::move(*why));

    auto st = std::make_shared<StreamState>(executor_);
    st->request.reserve(headers.size());
    for (const auto& h : headers) st->request.push_back({std::string(h.name), std::string(h.value), h.sensitive});
    st->has_body = !end_stream;
    const std::int32_t id = submit(*st);
    if (id == NGHTTP2_ERR_INVALID_ARGUMENT) co_return io_fail(IoErrorKind::InvalidInput, "invalid HTTP/2 request");
    if (id < 0) co_return unexpected(aborted(nghttp2_strerror(id)));
    st->id = id;
    st->permit = std::move(permit);
    if (end_stream) st->end_requested = st->local_end = true;
    streams_.emplace(id, st);
    open_count_.store(streams_.size());
    wake();
    co_return std::make_unique<H2Stream>(std::move(self), std::move(st));
  }

  Task<IoResult<void>> wait_response(std::shared_ptr<StreamState> st) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (!st->head_done) {
      if (st->error) co_return unexpected(*st->error);
      if (st->remote_end || st->closed) co_return unexpected(aborted("stream ended without a response"));
      co_await wait_signal(st->readable);
      if (!st->head_done && cancelled(cs)) co_return unexpected(interrupted());
    }
    co_return IoResult<void>{};
  }

  Task<IoResult<void>> failure(std::shared_ptr<StreamState> st) {
    if (st->error) co_return unexpected(*st->error);
    co_return IoResult<void>{};
  }

  Task<IoResult<std::size_t>> read(std::shared_ptr<StreamState> st, ByteSpan buf) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (true) {
      if (st->unread() > 0) {
        const std::size_t n = std::min(buf.size(), st->unread());
        std::memcpy(buf.data(), st->in.data() + st->in_off, n);
        st->in_off += n;
        if (st->in_off == st->in.size()) {
          st->in.clear();
          st->in_off = 0;
        }
        consume(*st, n);
        co_return n;
      }
      if (st->error) co_return unexpected(*st->error);
      if (st->remote_end) co_return std::size_t{0};
      if (buf.empty()) co_return std::size_t{0};
      co_await wait_signal(st->readable);
      if (st->unread() == 0 && !st->error && !st->remote_end && cancelled(cs)) {
        co_return unexpected(interrupted());
      }
    }
  }

  Task<IoResult<std::size_t>> write(std::shared_ptr<StreamState> st, ConstByteSpan data) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (true) {
      if (st->error) co_return unexpected(*st->error);
      if (st->end_requested || st->closed) co_return io_fail(IoErrorKind::BrokenPipe, "stream write side closed");
      if (data.empty()) co_return std::size_t{0};
      const std::size_t cap = options_.send_within_window ? std::min(send_window(*st), options_.send_buffer)
                                                          : options_.send_buffer;
      const std::size_t room = cap > st->unsent() ? cap - st->unsent() : 0;
      if (room > 0) {
        const std::size_t n = std::min(room, data.size());
        if (st->replayable) {
          st->out.insert(st->out.end(), data.data(), data.data() + n);  // the bytes sent stay for a resend
        } else {
          append_bytes(st->out, st->out_off, data.data(), n);
        }
        resume(*st);
        co_return n;
      }
      co_await wait_signal(st->writable);
      if (cancelled(cs)) co_return unexpected(interrupted());
    }
  }

  Task<IoResult<void>> flush(std::shared_ptr<StreamState> st) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (st->unsent() > 0) {
      if (st->error) co_return unexpected(*st->error);
      co_await wait_signal(st->writable);
      if (st->unsent() > 0 && cancelled(cs)) co_return unexpected(interrupted());
    }
    co_return IoResult<void>{};
  }

  Task<IoResult<void>> shutdown(std::shared_ptr<StreamState> st) {
    if (st->error) co_return unexpected(*st->error);
    if (!st->end_requested) {
      st->end_requested = true;
      resume(*st);
    }
    co_return IoResult<void>{};
  }

  Task<void> reset(std::shared_ptr<StreamState> st, std::uint32_t code) {
    if (!st->closed && !st->reset_sent && session_ != nullptr && !ended_.load()) {
      st->reset_sent = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, code);
      wake();
    }
    st->fail(IoError(IoErrorKind::ConnectionReset,
                     fmt::format("stream reset: {}", nghttp2_http2_strerror(code))));
    co_return;
  }

  Task<IoResult<std::chrono::nanoseconds>> ping() {
    auto self = shared_from_this();
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (ended_.load() || session_ == nullptr) co_return unexpected(aborted(end_text()));
    PingWait wait(executor_);
    const std::uint64_t key = next_ping_++;
    std::array<std::uint8_t, 8> opaque{};
    std::memcpy(opaque.data(), &key, sizeof key);
    const auto start = std::chrono::steady_clock::now();
    if (const int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque.data()); rv != 0) {
      co_return unexpected(aborted(nghttp2_strerror(rv)));
    }
    pings_.emplace(key, &wait);
    struct Forget {
      H2Core* core;
      std::uint64_t key;
      ~Forget() { core->pings_.erase(key); }
    } forget{this, key};
    wake();
    while (!wait.done) {
      co_await wait_signal(wait.signal);
      if (!wait.done && cancelled(cs)) co_return unexpected(interrupted());
    }
    if (wait.error) co_return unexpected(*wait.error);
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(wait.at - start);
  }

  Task<void> close() {
    closing_.store(true);
    wake();
    co_return;
  }

  // The handle is gone: no stream can be opened any more (on the strand).
  void release_handle() {
    handle_gone_ = true;
    wake();
  }

  // The stream's handle is gone (from any thread).
  void abandon(std::shared_ptr<StreamState> st) {
    if (strand_.running_in_this_thread()) {
      abandon_here(*st);
      return;
    }
    if (!alive()) return;
    auto run = [self = shared_from_this(), st = std::move(st)] { self->abandon_here(*st); };
    asio::post(strand_, std::move(run));
  }

 private:
  struct PingWait {
    explicit PingWait(const asio::any_io_executor& ex) : signal(make_signal(ex)) {}
    asio::steady_timer signal;
    bool done = false;
    std::optional<IoError> error;
    std::chrono::steady_clock::time_point at;
  };

  std::string end_text() const { return end_error_.empty() ? std::string("connection closed") : end_error_; }

  std::optional<IoError> unusable_reason() const {
    if (ended_.load() || session_ == nullptr) return aborted(end_text());
    if (goaway_.load()) return aborted(goaway_text_);
    if (closing_.load() || handle_gone_) return aborted("session closing");
    return std::nullopt;
  }

  // Queues the request of `st` on a new stream; its HEADERS go out once the
  // peer's limit of open streams allows. The stream id, or nghttp2's error.
  std::int32_t submit(StreamState& st) {
    std::array<nghttp2_nv, 16> fixed;
    std::vector<nghttp2_nv> more;
    nghttp2_nv* nva = fixed.data();
    if (st.request.size() > fixed.size()) {
      more.resize(st.request.size());
      nva = more.data();
    }
    for (std::size_t i = 0; i < st.request.size(); ++i) {
      nva[i] = nv(st.request[i].name, st.request[i].value, st.request[i].sensitive);
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Core::read_body;
    return nghttp2_submit_request(session_, nullptr, nva, st.request.size(), st.has_body ? &provider : nullptr, &st);
  }

  // The peer refused stream `id` (REFUSED_STREAM): it did not process it.
  // Before the peer's SETTINGS arrive nothing limits how many streams this
  // side opens, so a peer with a low limit refuses the streams beyond it;
  // a peer lowering its limit later refuses those sent before the new value
  // arrived. Such a stream, one whose HEADERS went out as more streams were
  // open than the peer now allows, is sent again here on a new stream,
  // which nghttp2 holds back until the open streams (those opened before
  // the SETTINGS included) are fewer than the limit. That works only while
  // the request can be replayed: no response began, the caller neither
  // reset nor dropped it, and every body byte sent is still kept (a
  // request keeps them up to one send buffer until the response begins,
  // instead of holding every opening until the peer's SETTINGS, which
  // would cost a round trip on each new connection). A refusal the limit
  // does not explain (the peer's own choice, or a GOAWAY) goes to the
  // caller, whose own policy decides, as does the refusal of a request
  // already sent kMaxResends times again. Returns whether it was sent again.
  bool send_again(std::int32_t id, StreamState& st) {
    if (!st.replayable || st.abandoned || st.reset_sent || st.error || st.resends >= kMaxResends) return false;
    if (nghttp2_session_check_request_allowed(session_) == 0) return false;
    if (st.position <= nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)) {
      return false;
    }
    auto node = streams_.extract(id);
    if (node.empty()) return false;
    st.out_off = 0;
    st.deferred = false;
    st.local_end = !st.has_body;
    st.headers_sent = false;
    st.position = 0;
    const std::int32_t next = submit(st);
    if (next < 0) {
      streams_.insert(std::move(node));
      return false;
    }
    ++st.resends;
    st.id = next;
    node.key() = next;
    streams_.insert(std::move(node));
    wake();
    return true;
  }

  void abandon_here(StreamState& st) {
    st.abandoned = true;
    if (session_ == nullptr || ended_.load()) return;
    if (st.unread() > 0) {
      nghttp2_session_consume_connection(session_, st.unread());
      st.in.clear();
      st.in_off = 0;
    }
    if (!st.closed && !st.reset_sent && !(st.remote_end && st.local_end)) {
      st.reset_sent = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    }
    wake();
  }

  // The reader took `n` bytes: open the windows by as much.
  void consume(StreamState& st, std::size_t n) {
    if (session_ == nullptr || ended_.load()) return;
    if (st.closed) {
      nghttp2_session_consume_connection(session_, n);
    } else {
      nghttp2_session_consume(session_, st.id, n);
    }
    wake();
  }

  // What the peer lets the stream send now: the smaller of the stream's and
  // the connection's send window (the peer's initial window before the
  // stream's HEADERS went out).
  std::size_t send_window(const StreamState& st) const {
    if (session_ == nullptr || ended_.load()) return 0;
    std::int32_t stream = nghttp2_session_get_stream_remote_window_size(session_, st.id);
    if (stream < 0) {
      stream = static_cast<std::int32_t>(
          nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
    }
    const std::int32_t connection = nghttp2_session_get_remote_window_size(session_);
    const std::int32_t w = std::min(stream, connection);
    return w > 0 ? static_cast<std::size_t>(w) : 0;
  }

  // The peer opened send windows: writers waiting for one look again.
  void windows_opened(std::int32_t stream_id) {
    if (!options_.send_within_window) return;
    if (stream_id != 0) {
      if (auto it = streams_.find(stream_id); it != streams_.end()) it->second->writable.cancel();
      return;
    }
    for (auto& [id, st] : streams_) st->writable.cancel();
  }

  // New bytes or the end of the request body are queued.
  void resume(StreamState& st) {
    if (st.deferred && session_ != nullptr && !ended_.load()) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
    wake();
  }

  void wake() {
    wake_pending_ = true;
    wake_timer_.cancel();
  }

  void set_end_error(std::string text) {
    if (end_error_.empty()) end_error_ = std::move(text);
  }

  // Everything nghttp2 has to send, written and flushed.
  Task<IoResult<void>> send_pending() {
    while (true) {
      out_.clear();
      while (out_.size() < kReadChunk * 4) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return io_fail(IoErrorKind::Other, nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out_.insert(out_.end(), data, data + n);
      }
      if (out_.empty()) co_return IoResult<void>{};
      reads_since_write_ = 0;
      if (auto w = co_await write_all(*lower_, ConstByteSpan(out_)); !w) co_return unexpected(std::move(w).error());
      if (auto f = co_await lower_->poll_flush(); !f) co_return unexpected(std::move(f).error());
    }
  }

  Task<void> read_loop() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    std::vector<std::uint8_t> buf(kReadChunk);
    while (true) {
      if (options_.read_budget != 0 && reads_since_write_ >= options_.read_budget) {
        reads_since_write_ = 0;
        co_await asio::post(strand_, asio::use_awaitable);
        if (cancelled(cs)) co_return;
      }
      auto n = co_await lower_->poll_read(ByteSpan(buf));
      if (n) ++reads_since_write_;
      if (!n) {
        if (!cancelled(cs)) set_end_error(n.error().to_string());
        co_return;
      }
      if (*n == 0) {
        // An idle connection closed by the peer is a clean end.
        if (!streams_.empty()) set_end_error("connection closed");
        co_return;
      }
      const auto rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
      if (rv < 0) {
        set_end_error(nghttp2_strerror(static_cast<int>(rv)));
        co_return;
      }
      wake();
    }
  }

  Task<void> write_loop() {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    while (true) {
      wake_pending_ = false;
      if (auto sent = co_await send_pending(); !sent) {
        if (!cancelled(cs)) set_end_error(sent.error().to_string());
        co_return;
      }
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
      if ((handle_gone_ || closing_.load()) && streams_.empty()) {
        // Nobody opens a stream any more: say goodbye and close.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        if (auto sent = co_await send_pending(); !sent) co_return;
        (void)co_await lower_->poll_shutdown();
        co_return;
      }
      if (wake_pending_) continue;
      co_await wait_signal(wake_timer_);
      if (cancelled(cs)) co_return;
    }
  }

  static StreamState* stream_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  // ---- nghttp2 callbacks (on the strand, inside mem_recv or mem_send) ----

  static ssize_t read_body(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    StreamState* st = stream_of(s, id);
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(len, st->unsent());
    if (n > 0) {
      std::memcpy(buf, st->out.data() + st->out_off, n);
      st->out_off += n;
      if (st->replayable) {
        if (st->out_off > static_cast<H2Core*>(user)->options_.send_buffer) st->forget_request();
      } else if (st->out_off == st->out.size()) {
        st->out.clear();
        st->out_off = 0;
      }
      st->writable.cancel();
    }
    if (st->unsent() == 0) {
      if (st->end_requested) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->local_end = true;
      } else if (n == 0) {
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    // Server push is not used: refuse promised streams.
    if (frame->hd.type == NGHTTP2_PUSH_PROMISE) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (StreamState* st = stream_of(s, frame->hd.stream_id)) {
      st->forget_request();  // the peer processes the request
      st->pending_status = 0;
      st->pending_headers.clear();
    }
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = stream_of(s, frame->hd.stream_id);
    if (st == nullptr || st->abandoned) return 0;
    st->header_bytes += namelen + valuelen;
    if (st->header_bytes > kMaxHeaderBytes) {
      st->fail(IoError(IoErrorKind::InvalidData, "response headers too large"));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = -1;
      if (v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
      }
      st->pending_status = status;
    } else if (!n.empty() && n.front() != ':') {
      st->pending_headers.push_back(H2Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Core*>(user);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        StreamState* st = stream_of(s, frame->hd.stream_id);
        if (st == nullptr) break;
        if (!st->head_done) {
          if (st->pending_status >= 100 && st->pending_status < 200 && !end_stream) break;  // informational
          st->head_done = true;
          st->head.status = st->pending_status;
          st->head.headers = std::move(st->pending_headers);
        } else {
          st->trailers = std::move(st->pending_headers);
        }
        st->pending_headers.clear();
        if (end_stream) st->remote_end = true;
        st->readable.cancel();
        break;
      }
      case NGHTTP2_DATA: {
        StreamState* st = stream_of(s, frame->hd.stream_id);
        if (st != nullptr && end_stream) {
          st->remote_end = true;
          st->readable.cancel();
        }
        break;
      }
      case NGHTTP2_WINDOW_UPDATE:
        self->windows_opened(frame->hd.stream_id);
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->windows_opened(0);
        break;
      case NGHTTP2_GOAWAY:
        self->goaway_text_ = frame->goaway.error_code == NGHTTP2_NO_ERROR
                                 ? std::string("received GOAWAY")
                                 : fmt::format("received GOAWAY: {}", nghttp2_http2_strerror(frame->goaway.error_code));
        self->goaway_.store(true);
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self->set_end_error(self->goaway_text_);
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
          std::uint64_t key = 0;
          std::memcpy(&key, frame->ping.opaque_data, sizeof key);
          if (auto it = self->pings_.find(key); it != self->pings_.end()) {
            it->second->done = true;
            it->second->at = std::chrono::steady_clock::now();
            it->second->signal.cancel();
          }
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void*) {
    StreamState* st = stream_of(s, id);
    if (st == nullptr || st->abandoned || st->error) {
      nghttp2_session_consume_connection(s, len);
      return 0;
    }
    append_bytes(st->in, st->in_off, data, len);
    st->readable.cancel();
    return 0;
  }

  static int on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Core*>(user);
    StreamState* st = stream_of(s, id);
    if (st == nullptr) return 0;
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    if (st->headers_sent) --self->sent_open_;
    if (error_code == NGHTTP2_REFUSED_STREAM && self->send_again(id, *st)) return 0;
    st->closed = true;
    if (!st->remote_end) {
      st->fail(IoError(IoErrorKind::ConnectionReset,
                       error_code == NGHTTP2_NO_ERROR
                           ? std::string("stream closed before the response ended")
                           : fmt::format("stream reset: {}", nghttp2_http2_strerror(error_code))));
    }
    st->readable.cancel();
    st->writable.cancel();
    st->permit.release();
    self->streams_.erase(id);  // may free `st`
    self->open_count_.store(self->streams_.size());
    return 0;
  }

  static int on_frame_not_send(nghttp2_session* s, const nghttp2_frame* frame, int lib_error, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (StreamState* st = stream_of(s, frame->hd.stream_id)) {
      st->fail(IoError(IoErrorKind::ConnectionReset, nghttp2_strerror(lib_error)));
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Core*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (StreamState* st = stream_of(s, frame->hd.stream_id)) {
        st->headers_sent = true;
        st->position = ++self->sent_open_;
      }
    }
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      self->set_end_error(fmt::format("sent GOAWAY: {}", nghttp2_http2_strerror(frame->goaway.error_code)));
    }
    return 0;
  }

  Strand strand_;
  asio::any_io_executor executor_;
  ConnPtr lower_;
  H2SessionOptions options_;
  AsyncSemaphore streams_limit_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_timer_;
  bool wake_pending_ = false;
  bool handle_gone_ = false;
  // Reads of the lower stream since the last write (options_.read_budget).
  std::uint32_t reads_since_write_ = 0;
  std::string end_error_;
  std::string goaway_text_;
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::unordered_map<std::uint64_t, PingWait*> pings_;
  std::uint64_t next_ping_ = 1;
  // Streams whose HEADERS went out and that have not closed.
  std::uint32_t sent_open_ = 0;
  std::vector<std::uint8_t> out_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> goaway_{false};
  std::atomic<bool> driver_alive_{true};
  std::atomic<std::size_t> open_count_{0};
};

namespace {

// Ends the driver's part when the driver coroutine goes, even one dropped
// before it first ran.
struct DriverGuard {
  std::shared_ptr<H2Core> core;
  explicit DriverGuard(std::shared_ptr<H2Core> c) : core(std::move(c)) {}
  DriverGuard(DriverGuard&&) noexcept = default;
  DriverGuard& operator=(DriverGuard&&) = delete;
  ~DriverGuard() {
    if (core) core->finish_driver();
  }
};

Task<void> run_driver(DriverGuard guard) { co_await guard.core->drive(); }

}  // namespace

// ---- H2Stream -------------------------------------------------------------------------------

H2Stream::H2Stream(std::shared_ptr<H2Core> core, std::shared_ptr<State> state)
    : core_(std::move(core)), state_(std::move(state)) {}

H2Stream::~H2Stream() { core_->abandon(std::move(state_)); }

std::int32_t H2Stream::id() const noexcept { return state_->id; }

Task<IoResult<void>> H2Stream::wait_response() {
  return on_strand(core_->strand(), core_->wait_response(state_));
}

Task<IoResult<void>> H2Stream::failure() { return on_strand(core_->strand(), core_->failure(state_)); }

const H2ResponseHead& H2Stream::response() const noexcept { return state_->head; }

const H2Headers& H2Stream::trailers() const noexcept { return state_->trailers; }

Task<IoResult<std::size_t>> H2Stream::poll_read(ByteSpan buf) {
  return on_strand(core_->strand(), core_->read(state_, buf));
}

Task<IoResult<std::size_t>> H2Stream::poll_write(ConstByteSpan data) {
  return on_strand(core_->strand(), core_->write(state_, data));
}

Task<IoResult<void>> H2Stream::poll_flush() { return on_strand(core_->strand(), core_->flush(state_)); }

Task<IoResult<void>> H2Stream::poll_shutdown() { return on_strand(core_->strand(), core_->shutdown(state_)); }

Task<void> H2Stream::reset(std::uint32_t error_code) {
  return on_strand(core_->strand(), core_->reset(state_, error_code));
}

// ---- H2Session ------------------------------------------------------------------------------

H2Session::H2Session(std::shared_ptr<H2Core> core) : core_(std::move(core)) {}

H2Session::~H2Session() {
  // Once the driver is gone there is nobody to tell.
  if (!core_->alive()) return;
  auto release = [core = core_] { core->release_handle(); };
  asio::post(core_->strand(), std::move(release));
}

Task<IoResult<std::shared_ptr<H2Session>>> H2Session::start(ConnPtr lower, H2SessionOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<H2Core>(fresh_strand(executor), std::move(lower), std::move(options));
  if (auto hs = co_await core->handshake(); !hs) co_return unexpected(std::move(hs).error());
  asio::co_spawn(core->strand(), run_driver(DriverGuard(core)), asio::detached);
  co_return std::make_shared<H2Session>(std::move(core));
}

Task<IoResult<std::unique_ptr<H2Stream>>> H2Session::open_stream(std::span<const H2HeaderRef> headers,
                                                                 bool end_stream) {
  return on_strand(core_->strand(), core_->open(headers, end_stream));
}

Task<IoResult<std::chrono::nanoseconds>> H2Session::ping() { return on_strand(core_->strand(), core_->ping()); }

Task<void> H2Session::close() { return on_strand(core_->strand(), core_->close()); }

const asio::any_io_executor& H2Session::executor() const noexcept { return core_->executor(); }

bool H2Session::usable() const noexcept { return core_->usable(); }

bool H2Session::alive() const noexcept { return core_->alive(); }

std::size_t H2Session::open_streams() const noexcept { return core_->open_streams(); }

IoError as_tunnel_error(const IoError& e) { return IoError(IoErrorKind::Other, e.to_string()); }

bool stream_gone(const IoError& e) noexcept {
  return e.kind() == IoErrorKind::ConnectionReset || e.kind() == IoErrorKind::BrokenPipe ||
         e.kind() == IoErrorKind::ConnectionAborted;
}

}  // namespace quarn::transport
