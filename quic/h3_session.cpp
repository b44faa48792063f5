// The HTTP/3 client session: nghttp3 over a quic::Connection, on one strand.
//
// nghttp3 writes into per-stream queues (`Outbound`), each drained onto its
// QUIC stream by a writer coroutine of its own; the QUIC stream keeps the
// bytes until the peer acknowledged them, so nghttp3's output counts as
// acknowledged once it is queued. Request streams are read by one reader
// coroutine each, which stops while the application has not taken the
// buffered body; the peer's unidirectional streams are read as they come.

#include "quic/h3_session.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/strand.h"
#include "common/strand_task.h"
#include "quic/connection.h"

namespace quarn::quic {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::uint64_t kH3NoError = 0x100;
constexpr std::uint64_t kH3RequestCancelled = 0x10c;
constexpr std::size_t kReadChunk = 65536;

IoError aborted(std::string why) { return IoError(IoErrorKind::ConnectionAborted, std::move(why)); }

std::string_view view(nghttp3_rcbuf* b) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Bytes waiting to go onto one QUIC stream of ours.
struct Outbound {
  explicit Outbound(const asio::any_io_executor& ex) : drained(make_signal(ex)) {}
  Stream* stream = nullptr;
  std::vector<std::uint8_t> queue;
  bool fin = false;       // nghttp3 ended the stream: FIN after the queue
  bool fin_sent = false;  // FIN handed to the QUIC stream
  bool writing = false;   // a writer coroutine drains the queue
  std::optional<IoError> error;
  asio::steady_timer drained;
  bool idle() const noexcept { return queue.empty() && !writing; }
};

}  // namespace

const std::string* H3ResponseHead::find(std::string_view name) const noexcept {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

struct H3Stream::State {
  State(std::int64_t stream_id, std::unique_ptr<Stream> s, const asio::any_io_executor& ex)
      : id(stream_id), quic(std::move(s)), out(ex), changed(make_signal(ex)), room(make_signal(ex)) {
    out.stream = quic.get();
  }
  std::int64_t id;
  std::unique_ptr<Stream> quic;
  Outbound out;
  asio::steady_timer changed;  // the application's waits
  asio::steady_timer room;     // the reader's wait for buffer room

  // Response.
  H3ResponseHead head;
  H3ResponseHead partial;  // the head being received
  bool head_done = false;
  bool in_trailers = false;
  H3Headers trailers;
  std::vector<std::uint8_t> rx;
  std::size_t rx_off = 0;
  bool rx_eof = false;
  std::optional<IoError> error;

  // Request body: the write nghttp3 is taking.
  const std::uint8_t* wdata = nullptr;
  std::size_t wsize = 0;
  std::size_t provided = 0;
  std::size_t acked = 0;
  bool has_body = true;
  bool eof_requested = false;
  bool eof_given = false;

  bool released = false;  // the handle is gone

  std::size_t buffered() const noexcept { return rx.size() - rx_off; }
};

class H3Core : public std::enable_shared_from_this<H3Core> {
 public:
  H3Core(std::shared_ptr<Connection> conn, H3SessionOptions options, Strand strand)
      : strand_(std::move(strand)), conn_(std::move(conn)), options_(options) {}
  ~H3Core() {
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
  }

  const Strand& strand() const noexcept { return strand_; }
  const std::shared_ptr<Connection>& connection() const noexcept { return conn_; }
  bool usable() const noexcept { return usable_.load(std::memory_order_acquire) && !conn_->close_reason(); }

  Task<IoResult<void>> init();
  Task<IoResult<std::shared_ptr<H3Stream::State>>> open(std::vector<H3Header> headers, std::vector<bool> sensitive,
                                                         bool end_stream);
  Task<IoResult<void>> wait_response(std::shared_ptr<H3Stream::State> st);
  Task<IoResult<std::size_t>> read(std::shared_ptr<H3Stream::State> st, ByteSpan buf);
  Task<IoResult<std::size_t>> write(std::shared_ptr<H3Stream::State> st, ConstByteSpan data);
  Task<IoResult<void>> shutdown(std::shared_ptr<H3Stream::State> st);
  void reset(const std::shared_ptr<H3Stream::State>& st, std::uint64_t code);
  void release(const std::shared_ptr<H3Stream::State>& st);
  Task<void> close();
  // The session handle is gone: close once no stream is left.
  void orphan();

 private:
  // nghttp3 callbacks: they never throw and only record.
  static int on_acked(nghttp3_conn*, std::int64_t, std::uint64_t n, void*, void* sud) noexcept;
  static int on_stream_close(nghttp3_conn*, std::int64_t, std::uint64_t code, void*, void* sud) noexcept;
  static int on_data(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t len, void*,
                     void* sud) noexcept;
  static int on_begin_headers(nghttp3_conn*, std::int64_t, void*, void* sud) noexcept;
  static int on_header(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                       std::uint8_t, void*, void* sud) noexcept;
  static int on_end_headers(nghttp3_conn*, std::int64_t, int, void*, void* sud) noexcept;
  static int on_begin_trailers(nghttp3_conn*, std::int64_t, void*, void* sud) noexcept;
  static int on_end_stream(nghttp3_conn*, std::int64_t, void*, void* sud) noexcept;
  static int on_reset(nghttp3_conn*, std::int64_t, std::uint64_t code, void*, void* sud) noexcept;
  static int on_shutdown(nghttp3_conn*, std::int64_t, void* cud) noexcept;
  static nghttp3_ssize read_body(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                 std::uint32_t* flags, void*, void* sud) noexcept;

  // Moves nghttp3's pending output into the queues and starts their writers.
  void flush();
  void start_writer(std::shared_ptr<void> keep, Outbound* out);
  Task<void> drain(std::shared_ptr<void> keep, Outbound* out);
  Task<void> read_request(std::shared_ptr<H3Stream::State> st);
  Task<void> accept_peer_streams();
  Task<void> read_peer_stream(std::unique_ptr<Stream> s);
  void fail(const IoError& e);
  void maybe_finish();
  static void notify(H3Stream::State& st) {
    st.changed.cancel();
    st.room.cancel();
  }

  Strand strand_;
  std::shared_ptr<Connection> conn_;
  H3SessionOptions options_;
  nghttp3_conn* h3_ = nullptr;
  std::atomic<bool> usable_{false};
  std::optional<IoError> failed_;
  bool orphaned_ = false;
  bool closed_ = false;
  std::array<std::unique_ptr<Stream>, 3> own_;  // control, QPACK encoder, QPACK decoder
  std::vector<std::unique_ptr<Outbound>> own_out_;
  std::unordered_map<std::int64_t, Outbound*> outbound_;
  std::unordered_map<std::int64_t, std::shared_ptr<H3Stream::State>> streams_;
};

// ---- callbacks --------------------------------------------------------------------------------

int H3Core::on_acked(nghttp3_conn*, std::int64_t, std::uint64_t n, void*, void* sud) noexcept {
  if (auto* st = static_cast<H3Stream::State*>(sud)) st->acked += n;
  return 0;
}

int H3Core::on_stream_close(nghttp3_conn*, std::int64_t, std::uint64_t code, void*, void* sud) noexcept {
  auto* st = static_cast<H3Stream::State*>(sud);
  if (st != nullptr && !st->rx_eof && !st->error && code != kH3NoError) {
    st->error = IoError(IoErrorKind::ConnectionReset, fmt::format("stream closed: HTTP/3 error {:#x}", code));
    notify(*st);
  }
  return 0;
}

int H3Core::on_data(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t len, void*,
                    void* sud) noexcept {
  auto* st = static_cast<H3Stream::State*>(sud);
  if (st == nullptr) return 0;
  try {
    if (st->rx_off > 0 && st->rx_off == st->rx.size()) {
      st->rx.clear();
      st->rx_off = 0;
    }
    st->rx.insert(st->rx.end(), data, data + len);
  } catch (...) {
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H3Core::on_begin_headers(nghttp3_conn*, std::int64_t, void*, void* sud) noexcept {
  if (auto* st = static_cast<H3Stream::State*>(sud)) st->partial = H3ResponseHead{};
  return 0;
}

int H3Core::on_header(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void*, void* sud) noexcept {
  auto* st = static_cast<H3Stream::State*>(sud);
  if (st == nullptr) return 0;
  try {
    const std::string_view n = view(name);
    const std::string_view v = view(value);
    if (st->in_trailers) {
      st->trailers.push_back({std::string(n), std::string(v)});
    } else if (n == ":status") {
      int code = -1;
      if (v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        code = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
      }
      st->partial.status = code;
    } else if (n.empty() || n.front() != ':') {
      st->partial.headers.push_back({std::string(n), std::string(v)});
    }
  } catch (...) {
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H3Core::on_end_headers(nghttp3_conn*, std::int64_t, int, void*, void* sud) noexcept {
  auto* st = static_cast<H3Stream::State*>(sud);
  if (st == nullptr || st->in_trailers) return 0;
  // Informational heads are skipped.
  if (st->partial.status >= 100 && st->partial.status < 200) return 0;
  st->head = std::move(st->partial);
  st->head_done = true;
  notify(*st);
  return 0;
}

int H3Core::on_begin_trailers(nghttp3_conn*, std::int64_t, void*, void* sud) noexcept {
  if (auto* st = static_cast<H3Stream::State*>(sud)) st->in_trailers = true;
  return 0;
}

int H3Core::on_end_stream(nghttp3_conn*, std::int64_t, void*, void* sud) noexcept {
  if (auto* st = static_cast<H3Stream::State*>(sud)) {
    st->rx_eof = true;
    notify(*st);
  }
  return 0;
}

int H3Core::on_reset(nghttp3_conn*, std::int64_t, std::uint64_t code, void*, void* sud) noexcept {
  auto* st = static_cast<H3Stream::State*>(sud);
  if (st != nullptr && !st->error) {
    st->error = IoError(IoErrorKind::ConnectionReset, fmt::format("stream reset: HTTP/3 error {:#x}", code));
    notify(*st);
  }
  return 0;
}

int H3Core::on_shutdown(nghttp3_conn*, std::int64_t, void* cud) noexcept {
  // GOAWAY: the streams already open go on, no new ones.
  static_cast<H3Core*>(cud)->usable_.store(false, std::memory_order_release);
  return 0;
}

nghttp3_ssize H3Core::read_body(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                std::uint32_t* flags, void*, void* sud) noexcept {
  auto* st = static_cast<H3Stream::State*>(sud);
  if (st == nullptr) return NGHTTP3_ERR_CALLBACK_FAILURE;
  if (st->provided < st->wsize && veccnt > 0) {
    vec[0].base = const_cast<std::uint8_t*>(st->wdata + st->provided);
    vec[0].len = st->wsize - st->provided;
    st->provided = st->wsize;
    return 1;
  }
  if (st->eof_requested && st->wsize == 0) {
    st->eof_given = true;
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP3_ERR_WOULDBLOCK;
}

// ---- the session's work, on its strand ---------------------------------------------------------

Task<IoResult<void>> H3Core::init() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = on_acked;
  cb.stream_close = on_stream_close;
  cb.recv_data = on_data;
  cb.begin_headers = on_begin_headers;
  cb.recv_header = on_header;
  cb.end_headers = on_end_headers;
  cb.begin_trailers = on_begin_trailers;
  cb.recv_trailer = on_header;
  cb.end_stream = on_end_stream;
  cb.reset_stream = on_reset;
  cb.shutdown = on_shutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this) != 0) {
    co_return unexpected(IoError(IoErrorKind::Other, "cannot create the HTTP/3 session"));
  }
  for (auto& s : own_) {
    auto opened = co_await conn_->open_uni_stream();
    if (!opened) co_return unexpected(opened.error());
    s = std::move(*opened);
    own_out_.push_back(std::make_unique<Outbound>(strand_));
    own_out_.back()->stream = s.get();
    outbound_[s->id()] = own_out_.back().get();
  }
  int rv = nghttp3_conn_bind_control_stream(h3_, own_[0]->id());
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(h3_, own_[1]->id(), own_[2]->id());
  if (rv != 0) co_return unexpected(IoError(IoErrorKind::InvalidData, nghttp3_strerror(rv)));
  usable_.store(true, std::memory_order_release);
  asio::co_spawn(strand_, accept_peer_streams(), asio::detached);
  flush();
  co_return IoResult<void>{};
}

void H3Core::flush() {
  while (h3_ != nullptr && !closed_) {
    std::int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    const nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec.data(), vec.size());
    if (n < 0) {
      fail(IoError(IoErrorKind::InvalidData, nghttp3_strerror(static_cast<int>(n))));
      return;
    }
    if (sid < 0) return;
    Outbound* out = nullptr;
    std::shared_ptr<void> keep;
    if (auto it = streams_.find(sid); it != streams_.end()) {
      out = &it->second->out;
      keep = it->second;
    } else if (auto o = outbound_.find(sid); o != outbound_.end()) {
      out = o->second;
      keep = shared_from_this();
    }
    std::size_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      if (out != nullptr) out->queue.insert(out->queue.end(), vec[i].base, vec[i].base + vec[i].len);
      total += vec[i].len;
    }
    if (fin != 0 && out != nullptr) out->fin = true;
    nghttp3_conn_add_write_offset(h3_, sid, total);
    nghttp3_conn_add_ack_offset(h3_, sid, total);
    if (out != nullptr) start_writer(std::move(keep), out);
  }
}

void H3Core::start_writer(std::shared_ptr<void> keep, Outbound* out) {
  if (out->writing || out->error || (out->queue.empty() && (!out->fin || out->fin_sent))) return;
  out->writing = true;
  asio::co_spawn(strand_, drain(std::move(keep), out), asio::detached);
}

Task<void> H3Core::drain(std::shared_ptr<void> keep, Outbound* out) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> sending;
  while (!out->error) {
    if (out->queue.empty()) {
      if (out->fin && !out->fin_sent) {
        out->fin_sent = true;
        auto r = co_await out->stream->poll_shutdown();
        if (!r) out->error = r.error();
      }
      break;
    }
    sending.clear();
    sending.swap(out->queue);
    auto w = co_await write_all(*out->stream, ConstByteSpan(sending));
    if (!w) {
      out->error = w.error();
      out->queue.clear();
    }
  }
  out->writing = false;
  out->drained.cancel();
  // One of our control or QPACK streams failing ends the session.
  if (out->error && outbound_.count(out->stream->id()) != 0) fail(*out->error);
  (void)keep;
}

Task<void> H3Core::read_request(std::shared_ptr<H3Stream::State> st) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kReadChunk);
  while (!st->released && !st->error && !st->rx_eof) {
    if (st->buffered() >= options_.read_buffer) {
      co_await wait_signal(st->room);
      continue;
    }
    auto n = co_await st->quic->poll_read(ByteSpan(buf));
    if (st->released || h3_ == nullptr) break;
    if (!n) {
      if (!st->error) st->error = failed_ ? *failed_ : n.error();
      notify(*st);
      break;
    }
    const auto r = nghttp3_conn_read_stream(h3_, st->id, buf.data(), *n, *n == 0 ? 1 : 0);
    if (r < 0) {
      if (!st->error) st->error = IoError(IoErrorKind::InvalidData, nghttp3_strerror(static_cast<int>(r)));
      notify(*st);
      fail(*st->error);
      break;
    }
    flush();
    notify(*st);
    if (*n == 0) {
      // The peer ended the stream (nghttp3 saw the end).
      if (!st->rx_eof && !st->error) st->error = IoError(IoErrorKind::UnexpectedEof, "stream ended early");
      notify(*st);
      break;
    }
  }
}

Task<void> H3Core::accept_peer_streams() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn_->accept_uni_stream();
    if (!s) {
      fail(aborted(conn_->close_reason().value_or(s.error().to_string())));
      co_return;
    }
    if (closed_) co_return;
    asio::co_spawn(strand_, read_peer_stream(std::move(*s)), asio::detached);
  }
}

Task<void> H3Core::read_peer_stream(std::unique_ptr<Stream> s) {
  auto self = shared_from_this();
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s->poll_read(buf);
    if (!n || h3_ == nullptr || closed_) co_return;
    const auto r = nghttp3_conn_read_stream(h3_, s->id(), buf.data(), *n, *n == 0 ? 1 : 0);
    if (r < 0) {
      fail(IoError(IoErrorKind::InvalidData, nghttp3_strerror(static_cast<int>(r))));
      co_return;
    }
    flush();
    if (*n == 0) co_return;
  }
}

void H3Core::fail(const IoError& e) {
  usable_.store(false, std::memory_order_release);
  if (failed_) return;
  failed_ = e.kind() == IoErrorKind::ConnectionAborted ? e : aborted(e.to_string());
  for (auto& [id, st] : streams_) {
    if (!st->error) st->error = *failed_;
    notify(*st);
    st->out.drained.cancel();
  }
  if (!closed_) {
    closed_ = true;
    asio::co_spawn(
        strand_, [c = conn_]() -> Task<void> { co_await c->close(0x101, "HTTP/3 session failed"); }, asio::detached);
  }
}

Task<IoResult<std::shared_ptr<H3Stream::State>>> H3Core::open(std::vector<H3Header> headers,
                                                               std::vector<bool> sensitive, bool end_stream) {
  if (failed_) co_return unexpected(*failed_);
  if (closed_ || !usable_.load(std::memory_order_acquire)) co_return unexpected(aborted("session is closing"));
  auto opened = co_await conn_->open_bidi_stream();
  if (!opened) co_return unexpected(opened.error());
  if (failed_ || closed_ || h3_ == nullptr) co_return unexpected(failed_ ? *failed_ : aborted("session is closing"));
  const std::int64_t id = (*opened)->id();
  auto st = std::make_shared<H3Stream::State>(id, std::move(*opened), strand_);
  st->has_body = !end_stream;
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& h = headers[i];
    nva.push_back(nghttp3_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(h.name.data())),
                             const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(h.value.data())),
                             h.name.size(), h.value.size(),
                             static_cast<std::uint8_t>(sensitive[i] ? NGHTTP3_NV_FLAG_NEVER_INDEX
                                                                    : NGHTTP3_NV_FLAG_NONE)});
  }
  nghttp3_data_reader reader{read_body};
  const int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), end_stream ? nullptr : &reader, st.get());
  if (rv != 0) co_return unexpected(IoError(IoErrorKind::InvalidInput, nghttp3_strerror(rv)));
  streams_[id] = st;
  flush();
  asio::co_spawn(strand_, read_request(st), asio::detached);
  co_return st;
}

Task<IoResult<void>> H3Core::wait_response(std::shared_ptr<H3Stream::State> st) {
  while (!st->head_done) {
    if (st->error) co_return unexpected(*st->error);
    if (st->rx_eof) co_return unexpected(IoError(IoErrorKind::UnexpectedEof, "stream ended without a response"));
    co_await wait_signal(st->changed);
  }
  co_return IoResult<void>{};
}

Task<IoResult<std::size_t>> H3Core::read(std::shared_ptr<H3Stream::State> st, ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (const std::size_t have = st->buffered(); have > 0) {
      const std::size_t n = std::min(have, buf.size());
      std::copy_n(st->rx.begin() + static_cast<std::ptrdiff_t>(st->rx_off), n, buf.begin());
      st->rx_off += n;
      if (st->rx_off == st->rx.size()) {
        st->rx.clear();
        st->rx_off = 0;
      }
      st->room.cancel();
      co_return n;
    }
    if (st->rx_eof) co_return std::size_t{0};
    if (st->error) co_return unexpected(*st->error);
    co_await wait_signal(st->changed);
  }
}

Task<IoResult<std::size_t>> H3Core::write(std::shared_ptr<H3Stream::State> st, ConstByteSpan data) {
  if (!st->has_body || st->eof_requested) co_return unexpected(IoError(IoErrorKind::BrokenPipe, "request body ended"));
  if (st->error) co_return unexpected(*st->error);
  if (data.empty()) co_return std::size_t{0};
  // One write at a time: a second writer waits for the first.
  while (st->wsize != 0) {
    co_await wait_signal(st->changed);
    if (st->error) co_return unexpected(*st->error);
  }
  st->wdata = data.data();
  st->wsize = data.size();
  st->provided = 0;
  st->acked = 0;
  if (h3_ != nullptr) nghttp3_conn_resume_stream(h3_, st->id);
  flush();
  // Done once nghttp3 has taken every byte (they are queued then) and the
  // queue is on the QUIC stream.
  while (!st->error && !st->out.error && !(st->acked >= st->wsize && st->out.idle())) {
    co_await wait_signal(st->out.drained);
  }
  const std::size_t n = st->wsize;
  st->wdata = nullptr;
  st->wsize = 0;
  st->changed.cancel();
  if (st->out.error) co_return unexpected(*st->out.error);
  if (st->error) co_return unexpected(*st->error);
  co_return n;
}

Task<IoResult<void>> H3Core::shutdown(std::shared_ptr<H3Stream::State> st) {
  if (st->error) co_return unexpected(*st->error);
  if (st->has_body && !st->eof_requested) {
    while (st->wsize != 0) {
      co_await wait_signal(st->changed);
      if (st->error) co_return unexpected(*st->error);
    }
    st->eof_requested = true;
    if (h3_ != nullptr) nghttp3_conn_resume_stream(h3_, st->id);
    flush();
  }
  while (!st->error && !st->out.error && !(st->out.fin_sent && !st->out.writing)) {
    co_await wait_signal(st->out.drained);
  }
  if (st->out.error) co_return unexpected(*st->out.error);
  if (st->error && !st->out.fin_sent) co_return unexpected(*st->error);
  co_return IoResult<void>{};
}

void H3Core::reset(const std::shared_ptr<H3Stream::State>& st, std::uint64_t code) {
  if (!st->error) st->error = IoError(IoErrorKind::BrokenPipe, "stream reset locally");
  notify(*st);
  st->out.drained.cancel();
  asio::co_spawn(
      strand_, [q = st, code]() -> Task<void> { co_await q->quic->reset(code); }, asio::detached);
}

void H3Core::release(const std::shared_ptr<H3Stream::State>& st) {
  st->released = true;
  const bool clean = st->rx_eof && (!st->has_body || st->out.fin) && !st->error;
  if (!clean && !failed_ && !closed_) reset(st, kH3RequestCancelled);
  if (h3_ != nullptr && streams_.count(st->id) != 0) {
    nghttp3_conn_close_stream(h3_, st->id, clean ? kH3NoError : kH3RequestCancelled);
  }
  streams_.erase(st->id);
  notify(*st);
  maybe_finish();
}

void H3Core::orphan() {
  orphaned_ = true;
  maybe_finish();
}

void H3Core::maybe_finish() {
  if (!orphaned_ || !streams_.empty() || closed_) return;
  closed_ = true;
  usable_.store(false, std::memory_order_release);
  asio::co_spawn(
      strand_, [c = conn_]() -> Task<void> { co_await c->close(kH3NoError, ""); }, asio::detached);
}

Task<void> H3Core::close() {
  const bool was_closed = closed_;
  closed_ = true;  // no close with an error code from fail()
  fail(aborted("session closed"));
  if (!was_closed) co_await conn_->close(kH3NoError, "");
}

// ---- handles ----------------------------------------------------------------------------------

H3Stream::H3Stream(std::shared_ptr<H3Core> core, std::shared_ptr<State> state)
    : core_(std::move(core)), state_(std::move(state)) {}

H3Stream::~H3Stream() {
  asio::post(core_->strand(), [core = core_, st = state_] { core->release(st); });
}

std::int64_t H3Stream::id() const noexcept { return state_->id; }

Task<IoResult<void>> H3Stream::wait_response() { return on_strand(core_->strand(), core_->wait_response(state_)); }
const H3ResponseHead& H3Stream::response() const noexcept { return state_->head; }
const H3Headers& H3Stream::trailers() const noexcept { return state_->trailers; }

Task<IoResult<std::size_t>> H3Stream::poll_read(ByteSpan buf) {
  return on_strand(core_->strand(), core_->read(state_, buf));
}
Task<IoResult<std::size_t>> H3Stream::poll_write(ConstByteSpan data) {
  return on_strand(core_->strand(), core_->write(state_, data));
}
Task<IoResult<void>> H3Stream::poll_flush() { co_return IoResult<void>{}; }
Task<IoResult<void>> H3Stream::poll_shutdown() { return on_strand(core_->strand(), core_->shutdown(state_)); }
Task<void> H3Stream::reset(std::uint64_t code) {
  return on_strand(core_->strand(), [](std::shared_ptr<H3Core> c, std::shared_ptr<State> st,
                                       std::uint64_t code) -> Task<void> {
    c->reset(st, code);
    co_return;
  }(core_, state_, code));
}

H3Session::H3Session(std::shared_ptr<H3Core> core) : core_(std::move(core)) {}

H3Session::~H3Session() {
  asio::post(core_->strand(), [core = core_] { core->orphan(); });
}

Task<IoResult<std::shared_ptr<H3Session>>> H3Session::start(std::shared_ptr<Connection> conn,
                                                            H3SessionOptions options) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<H3Core>(std::move(conn), options, fresh_strand(ex));
  auto r = co_await on_strand(core->strand(), core->init());
  if (!r) co_return unexpected(r.error());
  co_return std::make_shared<H3Session>(std::move(core));
}

Task<IoResult<std::unique_ptr<H3Stream>>> H3Session::open_stream(std::span<const H3HeaderRef> headers,
                                                                 bool end_stream) {
  std::vector<H3Header> copies;
  std::vector<bool> sensitive;
  copies.reserve(headers.size());
  for (const auto& h : headers) {
    copies.push_back({std::string(h.name), std::string(h.value)});
    sensitive.push_back(h.sensitive);
  }
  auto st = co_await on_strand(core_->strand(), core_->open(std::move(copies), std::move(sensitive), end_stream));
  if (!st) co_return unexpected(st.error());
  co_return std::make_unique<H3Stream>(core_, std::move(*st));
}

Task<void> H3Session::close() { return on_strand(core_->strand(), core_->close()); }

bool H3Session::usable() const noexcept { return core_->usable(); }

const std::shared_ptr<Connection>& H3Session::connection() const noexcept { return core_->connection(); }

}  // namespace quarn::quic
