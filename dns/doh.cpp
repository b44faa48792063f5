#include "dns/doh.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/unicode.h"
#include "dns/proxy_dial.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "quarn_dns::doh";
constexpr std::string_view kDnsMessage = "application/dns-message";
constexpr std::size_t kReadChunk = 16384;

using Strand = asio::strand<asio::any_io_executor>;


constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ---- URI checks -----------------------------------------------------------------------------

bool is_reg_name_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_port_text(std::string_view s) noexcept {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// host [":" port], with the host a registered name, an IPv4 address or a
// bracketed IPv6 literal; no user information.
bool is_valid_authority(std::string_view a) noexcept {
  if (a.empty()) return false;
  std::string_view rest;
  if (a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : a.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    rest = a.substr(close + 1);
  } else {
    const std::size_t colon = a.find(':');
    const std::string_view host = a.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_reg_name_char)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && is_port_text(rest.substr(1));
}

// An origin-form request target: "/" then visible ASCII, no fragment.
bool is_valid_path_and_query(std::string_view p) noexcept {
  if (p.empty() || p.front() != '/') return false;
  for (char c : p) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '#') return false;
  }
  return true;
}

// ---- Async mutex ----------------------------------------------------------------------------

// A fair mutex for coroutines on any thread. A waiter whose coroutine is
// cancelled leaves the queue; a lock granted to a coroutine that is then
// dropped passes on to the next waiter.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const noexcept { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // The held lock, or an empty guard when the wait was cancelled.
  Task<Guard> lock() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    auto waiter = std::make_shared<Waiter>();
    auto initiation = [this, waiter](auto handler) { this->enqueue(waiter, std::move(handler)); };
    auto token = kAwait;
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
    if (ec) co_return Guard();
    co_return Guard(this);
  }

 private:
  // The waiting coroutine's completion handler, type-erased.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct ResumeWith final : Resume {
    explicit ResumeWith(Handler h) : handler(std::move(h)) {}
    void operator()(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  struct Waiter {
    std::unique_ptr<Resume> resume;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  void enqueue(const std::shared_ptr<Waiter>& w, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->executor = asio::get_associated_executor(handler);
    w->resume = std::make_unique<ResumeWith<Handler>>(std::move(handler));
    std::unique_lock<std::mutex> g(m_);
    if (!locked_) {
      locked_ = true;
      g.unlock();
      complete(w, {});
      return;
    }
    waiters_.push_back(w);
    if (slot.is_connected()) {
      w->slot = slot;
      slot.assign([this, w](asio::cancellation_type) { cancel(w); });
    }
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard<std::mutex> g(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    complete(next, {});  // the lock passes to `next`
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it == waiters_.end()) return;  // already granted
      waiters_.erase(it);
    }
    complete(w, asio::error::operation_aborted);
  }

  // Completes on the waiter's own executor, never inline.
  static void complete(std::shared_ptr<Waiter> w, boost::system::error_code ec) {
    asio::any_io_executor ex = w->executor;
    auto run = [w = std::move(w), ec]() mutable {
      if (w->slot.is_connected()) w->slot.clear();
      auto resume = std::move(w->resume);
      (*resume)(ec);
    };
    asio::post(ex, std::move(run));
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// ---- HTTP/2 connection ----------------------------------------------------------------------

// What one HTTP/2 request gives: the body, a final error, or an error of the
// HTTP/2 layer that the attempt loop may retry.
struct H2Outcome {
  enum class Kind : std::uint8_t { Body, Error, Layer, Cancelled };
  Kind kind = Kind::Layer;
  Bytes body;
  ClientError error;
  std::string layer_text;

  static H2Outcome of_body(Bytes b) {
    H2Outcome o;
    o.kind = Kind::Body;
    o.body = std::move(b);
    return o;
  }
  static H2Outcome of_error(ClientError e) {
    H2Outcome o;
    o.kind = Kind::Error;
    o.error = std::move(e);
    return o;
  }
  static H2Outcome of_layer(std::string text) {
    H2Outcome o;
    o.kind = Kind::Layer;
    o.layer_text = std::move(text);
    return o;
  }
};

// One request's state, owned by the request coroutine (on the connection's
// strand) and reached from the nghttp2 callbacks as stream user data.
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : signal(ex) {}
  Bytes query;
  std::size_t sent = 0;
  int status = 0;
  bool head_done = false;
  std::optional<std::string> content_type;
  Bytes body;
  bool done = false;
  H2Outcome outcome;
  asio::steady_timer signal;  // cancelled when `done` is set
};

bool is_visible_ascii_or_tab(std::string_view v) noexcept {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// One HTTP/2 connection over a TLS stream. Every use of the nghttp2 session
// and of the stream happens on the connection's strand, except the
// handshake, which runs before the driver is spawned. The driver is one
// coroutine (with its reader and writer halves); requests are coroutines
// spawned on the same strand by the exchanges.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(Strand strand, std::unique_ptr<transport::GeneralTlsStream> stream)
      : strand_(std::move(strand)), stream_(std::move(stream)), wake_timer_(strand_) {}
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const Strand& strand() const noexcept { return strand_; }

  // The client preface and an empty SETTINGS frame. The error text on failure.
  Task<Result<void, std::string>> handshake() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) co_return unexpected(std::string("out of memory"));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &H2Connection::on_frame_not_send);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Connection::on_frame_send);
    const int rv = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      co_return unexpected(std::string(nghttp2_strerror(rv)));
    }
    const int settings = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    if (settings != 0) co_return unexpected(std::string(nghttp2_strerror(settings)));
    if (auto sent = co_await send_pending(); !sent) co_return unexpected(std::move(sent).error());
    co_return Result<void, std::string>{};
  }

  // Runs the connection until it ends; `end_error` then tells why, empty
  // for a clean end.
  Task<void> drive() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    auto reader = read_loop();
    auto writer = write_loop();
    co_await (std::move(reader) || std::move(writer));
    closed_ = true;
    const std::string text = end_error_.empty() ? std::string("connection closed") : end_error_;
    // Every exchange still waiting gets the connection's end.
    auto open = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : open) finish(*st, H2Outcome::of_layer(text));
  }

  // One POST; runs on the strand.
  Task<H2Outcome> request(std::string authority, std::string path, Bytes query) {
    auto self = shared_from_this();
    if (closed_ || session_ == nullptr) {
      co_return H2Outcome::of_layer(end_error_.empty() ? std::string("connection closed") : end_error_);
    }
    H2Stream st(co_await asio::this_coro::executor);
    st.query = std::move(query);
    const std::string length = std::to_string(st.query.size());
    std::array<nghttp2_nv, 8> nva{
        nv(":method", "POST"),
        nv(":scheme", "https"),
        nv(":authority", authority),
        nv(":path", path),
        nv("user-agent", "quarn-core"),
        nv("accept", kDnsMessage),
        nv("content-type", kDnsMessage),
        nv("content-length", length),
    };
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Connection::read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, &st);
    if (id == NGHTTP2_ERR_INVALID_ARGUMENT) {
      co_return H2Outcome::of_error(ClientError::invalid_response("doh: invalid HTTP/2 request"));
    }
    if (id < 0) co_return H2Outcome::of_layer(nghttp2_strerror(id));
    streams_.emplace(id, &st);
    StreamGuard guard{this, id, &st};
    wake();
    while (!st.done) {
      st.signal.expires_at(std::chrono::steady_clock::time_point::max());
      auto [ec] = co_await st.signal.async_wait(kAwait);
      (void)ec;
      if (st.done) break;
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        H2Outcome cancelled;
        cancelled.kind = H2Outcome::Kind::Cancelled;
        co_return cancelled;
      }
    }
    co_return std::move(st.outcome);
  }

  // All request handles are gone (on the strand).
  void release_handles() {
    handles_gone_ = true;
    wake();
  }

  const std::string& end_error() const noexcept { return end_error_; }
  bool driver_alive() const noexcept { return driver_alive_.load(std::memory_order_acquire); }
  void mark_driver_gone() noexcept { driver_alive_.store(false, std::memory_order_release); }

 private:
  struct StreamGuard {
    H2Connection* conn;
    std::int32_t id;
    H2Stream* st;
    ~StreamGuard() { conn->abandon(id, *st); }
  };

  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    nghttp2_nv v{};
    v.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
    v.namelen = name.size();
    v.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    v.valuelen = value.size();
    v.flags = NGHTTP2_NV_FLAG_NONE;
    return v;
  }

  // The request coroutine is leaving: reset its stream if it is still open.
  void abandon(std::int32_t id, H2Stream& st) {
    if (streams_.erase(id) == 0) return;
    if (session_ == nullptr || closed_) return;
    nghttp2_session_set_stream_user_data(session_, id, nullptr);
    if (!st.done) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    wake();
  }

  void wake() {
    wake_pending_ = true;
    wake_timer_.cancel();
  }

  void set_end_error(std::string text) {
    if (end_error_.empty()) end_error_ = std::move(text);
  }

  static void finish(H2Stream& st, H2Outcome outcome) {
    if (st.done) return;
    st.done = true;
    st.outcome = std::move(outcome);
    st.signal.cancel();
  }

  void fail_stream(H2Stream& st, std::int32_t id, ClientError e) {
    finish(st, H2Outcome::of_error(std::move(e)));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  static H2Stream* stream_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  // Everything nghttp2 has to send, written and flushed.
  Task<Result<void, std::string>> send_pending() {
    while (true) {
      out_.clear();
      while (out_.size() < kReadChunk * 4) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return unexpected(std::string(nghttp2_strerror(static_cast<int>(n))));
        if (n == 0) break;
        out_.insert(out_.end(), data, data + n);
      }
      if (out_.empty()) co_return Result<void, std::string>{};
      const ConstByteSpan chunk(out_);
      if (auto w = co_await write_all(*stream_, chunk); !w) co_return unexpected(w.error().to_string());
      if (auto f = co_await stream_->poll_flush(); !f) co_return unexpected(f.error().to_string());
    }
  }

  Task<void> read_loop() {
    std::vector<std::uint8_t> buf(kReadChunk);
    while (true) {
      const ByteSpan span(buf);
      auto n = co_await stream_->poll_read(span);
      if (!n) {
        if (!co_await cancelled()) set_end_error(n.error().to_string());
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
    while (true) {
      wake_pending_ = false;
      if (auto sent = co_await send_pending(); !sent) {
        if (!co_await cancelled()) set_end_error(std::move(sent).error());
        co_return;
      }
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
      if (handles_gone_ && streams_.empty()) {
        // Nobody can open a stream any more: say goodbye and close.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        if (auto sent = co_await send_pending(); !sent) co_return;
        (void)co_await stream_->poll_shutdown();
        co_return;
      }
      if (wake_pending_) continue;
      wake_timer_.expires_at(std::chrono::steady_clock::time_point::max());
      auto [ec] = co_await wake_timer_.async_wait(kAwait);
      (void)ec;
      if (co_await cancelled()) co_return;
    }
  }

  // Whether the calling coroutine was cancelled (the other half of the
  // driver ended first).
  static Task<bool> cancelled() {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
  }

  // ---- nghttp2 callbacks (on the strand, inside mem_recv or mem_send) ----

  static ssize_t read_body(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source*, void*) {
    H2Stream* st = stream_of(s, id);
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(len, st->query.size() - st->sent);
    if (n > 0) std::memcpy(buf, st->query.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->query.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void*) {
    // Server push is not used: refuse promised streams.
    if (frame->hd.type == NGHTTP2_PUSH_PROMISE) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream_of(s, frame->hd.stream_id);
    if (st == nullptr || st->done || st->head_done) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = -1;
      if (v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
      }
      st->status = status;
    } else if (n == "content-type" && !st->content_type) {
      st->content_type = std::string(v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        H2Stream* st = stream_of(s, frame->hd.stream_id);
        if (st == nullptr || st->done) break;
        if (!st->head_done) {
          if (st->status >= 100 && st->status < 200) {  // informational; the final head follows
            st->status = 0;
            st->content_type.reset();
            break;
          }
          st->head_done = true;
          if (st->status != 200) {
            self->fail_stream(*st, frame->hd.stream_id, ClientError::invalid_response("doh: non-200 status"));
            break;
          }
          if (!st->content_type || !is_visible_ascii_or_tab(*st->content_type) ||
              !is_dns_message_content_type(*st->content_type)) {
            self->fail_stream(*st, frame->hd.stream_id, ClientError::invalid_response("doh: invalid content-type"));
            break;
          }
          st->body.reserve(1024);
        }
        if (end_stream) finish(*st, H2Outcome::of_body(std::move(st->body)));
        break;
      }
      case NGHTTP2_DATA: {
        H2Stream* st = stream_of(s, frame->hd.stream_id);
        if (st != nullptr && !st->done && end_stream) finish(*st, H2Outcome::of_body(std::move(st->body)));
        break;
      }
      case NGHTTP2_GOAWAY:
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
          self->set_end_error(fmt::format("received GOAWAY: {}", nghttp2_http2_strerror(frame->goaway.error_code)));
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    H2Stream* st = stream_of(s, id);
    if (st == nullptr || st->done) return 0;
    if (len > kDohMaxBody - st->body.size()) {
      static_cast<H2Connection*>(user)->fail_stream(*st, id,
                                                    ClientError::invalid_response("doh: response body too large"));
      return 0;
    }
    st->body.insert(st->body.end(), data, data + len);
    return 0;
  }

  static int on_stream_close(nghttp2_session* s, std::int32_t id, std::uint32_t error_code, void*) {
    H2Stream* st = stream_of(s, id);
    if (st == nullptr || st->done) return 0;
    if (error_code == NGHTTP2_NO_ERROR) {
      finish(*st, H2Outcome::of_layer("stream closed before the response ended"));
    } else {
      finish(*st, H2Outcome::of_layer(fmt::format("stream reset: {}", nghttp2_http2_strerror(error_code))));
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session* s, const nghttp2_frame* frame, int lib_error, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream_of(s, frame->hd.stream_id);
    if (st != nullptr) finish(*st, H2Outcome::of_layer(nghttp2_strerror(lib_error)));
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      static_cast<H2Connection*>(user)->set_end_error(
          fmt::format("sent GOAWAY: {}", nghttp2_http2_strerror(frame->goaway.error_code)));
    }
    return 0;
  }

  Strand strand_;
  std::unique_ptr<transport::GeneralTlsStream> stream_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_timer_;
  bool wake_pending_ = false;
  bool handles_gone_ = false;
  bool closed_ = false;
  std::string end_error_;
  std::unordered_map<std::int32_t, H2Stream*> streams_;
  std::vector<std::uint8_t> out_;
  std::atomic<bool> driver_alive_{true};
};

// The clonable request handle: every clone shares this object; when the
// last clone goes, the connection learns that no new stream can come.
class H2Handle {
 public:
  explicit H2Handle(std::shared_ptr<H2Connection> conn) : conn_(std::move(conn)) {}
  ~H2Handle() {
    // Once the driver is gone (the connection ended, or its runtime was torn
    // down) there is nobody to tell.
    if (!conn_->driver_alive()) return;
    auto conn = conn_;
    auto release = [conn] { conn->release_handles(); };
    asio::post(conn_->strand(), std::move(release));
  }
  H2Handle(const H2Handle&) = delete;
  H2Handle& operator=(const H2Handle&) = delete;
  const std::shared_ptr<H2Connection>& connection() const noexcept { return conn_; }

 private:
  std::shared_ptr<H2Connection> conn_;
};

struct DohPooledSender {
  std::shared_ptr<H2Handle> request_handle;
  std::uint64_t connection_id = 0;
};

// Opens the byte stream a connection runs on (direct TCP or through a proxy).
using StreamOpener = std::function<Task<IoResult<ConnPtr>>()>;

}  // namespace

// ---- Pools ----------------------------------------------------------------------------------

class DohConnectionPool {
 public:
  std::optional<DohPooledSender> current_sender() {
    std::lock_guard<std::mutex> g(sender_mutex_);
    return sender_;
  }
  void store_sender(DohPooledSender s) {
    std::optional<DohPooledSender> previous;
    std::lock_guard<std::mutex> g(sender_mutex_);
    previous = std::exchange(sender_, std::move(s));
  }
  void invalidate(std::uint64_t id) {
    std::optional<DohPooledSender> dropped;  // released outside the lock
    std::lock_guard<std::mutex> g(sender_mutex_);
    if (sender_ && sender_->connection_id == id) dropped = std::exchange(sender_, std::nullopt);
  }

  std::mutex sender_mutex_;
  std::optional<DohPooledSender> sender_;
  AsyncMutex connect_lock;
  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<bool> http11_only{false};
};

class DohRoutePools {
 public:
  std::shared_ptr<DohConnectionPool> direct = std::make_shared<DohConnectionPool>();
  std::mutex proxied_mutex;
  std::optional<std::pair<std::shared_ptr<ProxyAdapter>, std::shared_ptr<DohConnectionPool>>> proxied;
};

std::shared_ptr<DohRoutePools> make_doh_route_pools() { return std::make_shared<DohRoutePools>(); }

std::shared_ptr<DohConnectionPool> doh_direct_pool(const DohRoutePools& pools) { return pools.direct; }

std::optional<std::uint64_t> doh_pooled_connection_id(DohConnectionPool& pool) {
  auto s = pool.current_sender();
  if (!s) return std::nullopt;
  return s->connection_id;
}

bool doh_http11_only(const DohConnectionPool& pool) noexcept { return pool.http11_only.load(); }

void invalidate_sender(DohConnectionPool& pool, std::uint64_t connection_id) { pool.invalidate(connection_id); }

Task<std::shared_ptr<DohConnectionPool>> proxied_pool(std::shared_ptr<DohRoutePools> pools,
                                                      std::shared_ptr<ProxyAdapter> dialer) {
  std::optional<std::pair<std::shared_ptr<ProxyAdapter>, std::shared_ptr<DohConnectionPool>>> previous;
  std::lock_guard<std::mutex> g(pools->proxied_mutex);
  if (pools->proxied && pools->proxied->first.get() == dialer.get()) co_return pools->proxied->second;
  auto pool = std::make_shared<DohConnectionPool>();
  previous = std::exchange(pools->proxied, std::make_pair(std::move(dialer), pool));
  co_return pool;
}

// ---- Small pieces ---------------------------------------------------------------------------

std::string doh_authority(std::string_view host, std::uint16_t port) {
  std::string host_part;
  if (auto v6 = IpAddr::parse_v6(host)) {
    host_part = fmt::format("[{}]", v6->to_string());
  } else {
    host_part = std::string(host);
  }
  if (port == 443) return host_part;
  return fmt::format("{}:{}", host_part, port);
}

std::optional<std::size_t> find_subseq(ConstByteSpan data, ConstByteSpan pattern) {
  if (pattern.size() != 4 || data.size() < 4) return std::nullopt;
  auto it = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
  if (it == data.end()) return std::nullopt;
  return static_cast<std::size_t>(it - data.begin());
}

bool is_dns_message_content_type(std::string_view value) noexcept {
  const std::size_t semi = value.find(';');
  return iequals(trim(value.substr(0, semi)), kDnsMessage);
}

// ---- HTTP/1.1 response ----------------------------------------------------------------------

namespace {
// Answers are read leniently: lines without a colon are skipped and only a
// few fields are looked at; the head is bounded by its size alone.
const http::ResponseRules& head_rules() {
  static const http::ResponseRules rules = [] {
    http::ResponseRules r;
    r.max_headers = SIZE_MAX;
    r.fields = http::FieldSyntax::Tolerant;
    r.status_line = http::StatusSyntax::Raw;
    return r;
  }();
  return rules;
}
}  // namespace

DohHttp1Response::State DohHttp1Response::fail(std::string reason) {
  error_ = ClientError::invalid_response(std::move(reason));
  pending_.clear();
  body_.clear();
  return state_ = State::Failed;
}

DohHttp1Response::State DohHttp1Response::feed(ConstByteSpan data) {
  if (state_ != State::NeedMore) return state_;
  pending_.insert(pending_.end(), data.begin(), data.end());
  return advance();
}

DohHttp1Response::State DohHttp1Response::finish() {
  if (state_ != State::NeedMore) return state_;
  switch (phase_) {
    case Phase::Head:
      return fail("doh: missing header terminator");
    case Phase::ToEof:
      return state_ = State::Done;
    default:
      return fail("doh: truncated response body");
  }
}

DohHttp1Response::State DohHttp1Response::parse_head(std::string_view status_line, const http::HeaderMap& headers) {
  // The version is ignored; the status is the second token.
  std::size_t i = 0;
  std::string_view tokens[2];
  for (auto& t : tokens) {
    while (i < status_line.size() && is_ascii_space(status_line[i])) ++i;
    const std::size_t b = i;
    while (i < status_line.size() && !is_ascii_space(status_line[i])) ++i;
    t = status_line.substr(b, i - b);
  }
  const bool status_ok = tokens[1] == "200";
  bool content_type_ok = false;
  for (std::string_view value : headers.all("content-type")) {
    content_type_ok = content_type_ok || is_dns_message_content_type(value);
  }
  bool chunked = false;
  for (std::string_view codings : headers.all("transfer-encoding")) {
    const std::size_t comma = codings.rfind(',');
    const std::string_view last_coding = trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
    chunked = iequals(last_coding, "chunked");
  }
  std::optional<std::size_t> content_length;
  bool content_length_bad = false;
  for (std::string_view digits : headers.all("content-length")) {
    std::size_t v = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = std::min<std::size_t>(v * 10 + static_cast<std::size_t>(c - '0'), kDohMaxBody + 1);
    }
    if (!ok || (content_length && *content_length != v)) content_length_bad = true;
    content_length = v;
  }
  if (!status_ok) return fail("doh: non-200 status");
  if (!content_type_ok) return fail("doh: invalid content-type");

  body_.reserve(1024);
  if (chunked) {
    phase_ = Phase::Chunked;
  } else if (content_length) {
    if (content_length_bad) return fail("doh: invalid content-length");
    if (*content_length > kDohMaxBody) return fail("doh: response body too large");
    remaining_ = *content_length;
    phase_ = Phase::Length;
  } else {
    phase_ = Phase::ToEof;
  }
  return State::NeedMore;
}

DohHttp1Response::State DohHttp1Response::advance() {
  std::size_t pos = 0;
  auto consume = [&] {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    return state_;
  };

  while (state_ == State::NeedMore) {
    const std::size_t avail = pending_.size() - pos;
    switch (phase_) {
      case Phase::Head: {
        // A head is parsed again only once a line end has come in since.
        const ConstByteSpan fresh(pending_.data() + scanned_, pending_.size() - scanned_);
        const bool new_line = std::find(fresh.begin(), fresh.end(), std::uint8_t{'\n'}) != fresh.end();
        scanned_ = pending_.size();
        const std::string_view text(reinterpret_cast<const char*>(pending_.data()), pending_.size());
        http::ResponseHead head;
        const auto outcome = new_line ? http::parse_response_head(text, head, head_rules())
                                      : http::ParseOutcome{};
        if (outcome.status != http::ParseStatus::Complete) {
          if (outcome.status != http::ParseStatus::Partial) return fail("doh: bad headers");
          if (pending_.size() > kDohMaxHttp1Head + 4) return fail("doh: response head too large");
          return consume();
        }
        if (outcome.consumed > kDohMaxHttp1Head + 4) return fail("doh: response head too large");
        if (check_utf8(text.substr(0, outcome.consumed))) return fail("doh: bad headers");
        if (outcome.start_line == 0) return fail("doh: empty response");
        if (parse_head(text.substr(0, outcome.start_line), head.headers) == State::Failed) return state_;
        pos = outcome.consumed;
        break;
      }
      case Phase::Length: {
        const std::size_t n = std::min(remaining_, avail);
        body_.insert(body_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          pending_.clear();
          return state_ = State::Done;
        }
        return consume();
      }
      case Phase::ToEof: {
        if (avail > kDohMaxBody - body_.size()) return fail("doh: response body too large");
        body_.insert(body_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos), pending_.end());
        pos = pending_.size();
        return consume();
      }
      case Phase::Chunked: {
        const auto step = chunks_.next(ConstByteSpan(pending_.data() + pos, avail));
        pos += step.consumed;
        using K = quarn::http::ChunkedDecoder::Step::Kind;
        switch (step.kind) {
          case K::Invalid:
            return fail(chunks_.too_large() ? "doh: response body too large" : "doh: invalid chunked body");
          case K::Data:
            body_.insert(body_.end(), step.data.begin(), step.data.end());
            break;
          case K::Done:
            pending_.clear();
            return state_ = State::Done;
          case K::NeedMore:
            return consume();
        }
        break;
      }
    }
  }
  return state_;
}

namespace {

// ---- Streams and TLS ------------------------------------------------------------------------

Task<IoResult<ConnPtr>> open_direct(SocketAddr server) {
  auto socket = co_await connect_tcp(server);
  if (!socket) co_return unexpected(std::move(socket).error());
  co_return transport::make_socket_conn(std::move(*socket));
}

Task<IoResult<ConnPtr>> open_proxied(std::shared_ptr<ProxyAdapter> dialer, SocketAddr server, DialContext ctx) {
  co_return co_await dial_proxy_tcp(*dialer, server, ctx);
}

struct TlsOutcome {
  std::unique_ptr<transport::GeneralTlsStream> stream;
  std::string alpn;
};

// TLS on `lower` with `server_name` (a DNS name, else an IP literal).
Task<ClientResult<TlsOutcome>> doh_h2_tls_stream(ConnPtr lower, std::string server_name,
                                                  std::shared_ptr<const transport::GeneralTlsConfig> config) {
  auto name = transport::ServerName::parse(server_name);
  if (!name) co_return client_fail(ClientError::tls(fmt::format("invalid SNI: {}", name.error())));
  if (!config) co_return client_fail(ClientError::tls("no TLS client configuration"));
  transport::GeneralTlsInner inner{std::move(*name), std::move(config)};
  auto stream = co_await transport::GeneralTlsStream::connect(std::move(inner), std::move(lower));
  if (!stream) {
    const transport::TransportError& e = stream.error();
    std::string text = e.kind() == transport::TransportError::Kind::Io ? e.io_error().to_string() : e.message();
    co_return client_fail(ClientError::tls(std::move(text)));
  }
  TlsOutcome out;
  out.alpn = (*stream)->alpn_protocol();
  out.stream = std::move(*stream);
  co_return out;
}

Task<ClientResult<Bytes>> doh_http_1_1_exchange_on_stream(ConnPtr lower, std::string server_name,
                                                          std::string authority, std::string path,
                                                          ConstByteSpan query) {
  auto tls = co_await doh_h2_tls_stream(std::move(lower), std::move(server_name), tls_client_config("doh_http_1_1"));
  if (!tls) co_return client_fail(std::move(tls).error());
  ProxyConn& stream = *tls->stream;

  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "User-Agent: quarn-core\r\n"
      "Accept: application/dns-message\r\n"
      "Content-Type: application/dns-message\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      path, authority, query.size());
  const ConstByteSpan head_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  if (auto w = co_await write_all(stream, head_bytes); !w) co_return client_fail(ClientError::io(std::move(w).error()));
  if (auto w = co_await write_all(stream, query); !w) co_return client_fail(ClientError::io(std::move(w).error()));
  if (auto f = co_await stream.poll_flush(); !f) co_return client_fail(ClientError::io(std::move(f).error()));

  DohHttp1Response response;
  Bytes buf(kReadChunk);
  while (response.state() == DohHttp1Response::State::NeedMore) {
    const ByteSpan span(buf);
    auto n = co_await stream.poll_read(span);
    if (!n) co_return client_fail(ClientError::io(std::move(n).error()));
    if (*n == 0) {
      response.finish();
    } else {
      response.feed(ConstByteSpan(buf.data(), *n));
    }
  }
  if (response.state() == DohHttp1Response::State::Failed) co_return client_fail(response.error());
  co_return response.take_body();
}

// ---- Attempt loop ---------------------------------------------------------------------------

// What the pool gives a query: the body, the HTTP/1.1 fallback, or an error.
struct PoolOutcome {
  enum class Kind : std::uint8_t { Body, Fallback, Error };
  Kind kind = Kind::Error;
  Bytes body;
  ClientError error;

  static PoolOutcome fallback() {
    PoolOutcome o;
    o.kind = Kind::Fallback;
    return o;
  }
  static PoolOutcome failed(ClientError e) {
    PoolOutcome o;
    o.error = std::move(e);
    return o;
  }
};

struct SenderOutcome {
  std::optional<DohPooledSender> sender;
  PoolOutcome other;  // when there is no sender
};

Task<void> connection_task(std::shared_ptr<H2Connection> conn, std::weak_ptr<DohConnectionPool> pool,
                           std::uint64_t id) {
  // Also runs when the task is dropped with its runtime.
  struct Exit {
    std::shared_ptr<H2Connection> conn;
    std::weak_ptr<DohConnectionPool> pool;
    std::uint64_t id;
    ~Exit() {
      conn->mark_driver_gone();
      if (auto p = pool.lock()) p->invalidate(id);
    }
  };
  Exit exit{conn, std::move(pool), id};
  co_await conn->drive();
  conn->mark_driver_gone();
  if (auto p = exit.pool.lock()) p->invalidate(id);
  exit.pool.reset();
  if (!conn->end_error().empty()) {
    log::emit(log::Level::Debug, kTarget, "DoH HTTP/2 connection closed", {log::field("error", conn->end_error())});
  }
}

Task<SenderOutcome> sender_or_connect(std::shared_ptr<DohConnectionPool> pool, const StreamOpener& opener,
                                      const std::string& server_name,
                                      const std::shared_ptr<const transport::GeneralTlsConfig>& config) {
  SenderOutcome out;
  if (auto s = pool->current_sender()) {
    out.sender = std::move(s);
    co_return out;
  }
  AsyncMutex::Guard lock = co_await pool->connect_lock.lock();
  if (!lock) {
    out.other = PoolOutcome::failed(ClientError::io(IoError(IoErrorKind::Interrupted, "doh: query cancelled")));
    co_return out;
  }
  if (pool->http11_only.load()) {
    out.other = PoolOutcome::fallback();
    co_return out;
  }
  if (auto s = pool->current_sender()) {
    out.sender = std::move(s);
    co_return out;
  }

  auto open = opener();
  auto lower = co_await std::move(open);
  if (!lower) {
    out.other = PoolOutcome::failed(ClientError::io(std::move(lower).error()));
    co_return out;
  }
  auto tls = co_await doh_h2_tls_stream(std::move(*lower), server_name, config);
  if (!tls) {
    out.other = PoolOutcome::failed(std::move(tls).error());
    co_return out;
  }
  if (tls->alpn != "h2") {
    tls->stream.reset();
    pool->http11_only.store(true);
    log::debug(kTarget, "{}", ClientError::http2_not_negotiated().to_string());
    out.other = PoolOutcome::fallback();
    co_return out;
  }

  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<H2Connection>(fresh_strand(executor), std::move(tls->stream));
  if (auto hs = co_await conn->handshake(); !hs) {
    out.other = PoolOutcome::failed(ClientError::http2(std::move(hs).error()));
    co_return out;
  }
  const std::uint64_t id = pool->next_connection_id.fetch_add(1);
  DohPooledSender sender{std::make_shared<H2Handle>(conn), id};
  pool->store_sender(sender);
  asio::co_spawn(conn->strand(), connection_task(conn, std::weak_ptr<DohConnectionPool>(pool), id), asio::detached);
  out.sender = std::move(sender);
  co_return out;
}

Task<H2Outcome> h2_exchange(std::shared_ptr<H2Handle> handle, const std::string& authority, const std::string& path,
                            ConstByteSpan query) {
  if (!is_valid_authority(authority) || !is_valid_path_and_query(path)) {
    co_return H2Outcome::of_error(ClientError::invalid_response("doh: invalid HTTP/2 URI"));
  }
  const std::shared_ptr<H2Connection>& conn = handle->connection();
  auto request = conn->request(authority, path, Bytes(query.begin(), query.end()));
  co_return co_await asio::co_spawn(conn->strand(), std::move(request), asio::use_awaitable);
}

Task<PoolOutcome> pool_exchange(std::shared_ptr<DohConnectionPool> pool, const StreamOpener& opener,
                                const std::string& server_name, const std::string& authority,
                                const std::string& path,
                                const std::shared_ptr<const transport::GeneralTlsConfig>& config,
                                ConstByteSpan query) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (pool->http11_only.load()) co_return PoolOutcome::fallback();
    SenderOutcome got = co_await sender_or_connect(pool, opener, server_name, config);
    if (!got.sender) co_return std::move(got.other);
    H2Outcome r = co_await h2_exchange(got.sender->request_handle, authority, path, query);
    switch (r.kind) {
      case H2Outcome::Kind::Body: {
        PoolOutcome o;
        o.kind = PoolOutcome::Kind::Body;
        o.body = std::move(r.body);
        co_return o;
      }
      case H2Outcome::Kind::Error:
        co_return PoolOutcome::failed(std::move(r.error));
      case H2Outcome::Kind::Cancelled:  // the caller gave up; the connection is fine
        co_return PoolOutcome::failed(ClientError::io(IoError(IoErrorKind::Interrupted, "doh: query cancelled")));
      case H2Outcome::Kind::Layer:
        pool->invalidate(got.sender->connection_id);
        if (attempt == 1) co_return PoolOutcome::failed(ClientError::http2(std::move(r.layer_text)));
        break;
    }
  }
  co_return PoolOutcome::failed(ClientError::http2("no attempt left"));  // not reached
}

ClientResult<Bytes> checked(ConstByteSpan query, Bytes body) {
  if (auto why = response_mismatch(query, body)) return client_fail(ClientError::invalid_response(std::string(*why)));
  return body;
}

Task<ClientResult<Bytes>> run_query(std::shared_ptr<DohConnectionPool> pool, StreamOpener opener,
                                    std::string server_name, std::uint16_t port, std::string path,
                                    std::shared_ptr<const transport::GeneralTlsConfig> config, ConstByteSpan query) {
  const std::string authority = doh_authority(server_name, port);
  PoolOutcome r = co_await pool_exchange(std::move(pool), opener, server_name, authority, path, config, query);
  if (r.kind == PoolOutcome::Kind::Body) co_return checked(query, std::move(r.body));
  if (r.kind == PoolOutcome::Kind::Error) co_return client_fail(std::move(r.error));

  // HTTP/1.1 on a fresh stream. The request line and Host header are built
  // from these texts, so a line break in them could forge headers.
  if (has_line_break(authority) || has_line_break(path)) {
    co_return client_fail(ClientError::invalid_response("doh: invalid HTTP/1.1 request"));
  }
  auto open = opener();
  auto lower = co_await std::move(open);
  if (!lower) co_return client_fail(ClientError::io(std::move(lower).error()));
  auto body = co_await doh_http_1_1_exchange_on_stream(std::move(*lower), std::move(server_name), authority,
                                                       std::move(path), query);
  if (!body) co_return client_fail(std::move(body).error());
  co_return checked(query, std::move(*body));
}

}  // namespace

Task<ClientResult<Bytes>> doh_exchange(SocketAddr server, std::shared_ptr<DohRoutePools> pools,
                                       std::string server_name, std::string path,
                                       std::shared_ptr<const transport::GeneralTlsConfig> config,
                                       ConstByteSpan query) {
  StreamOpener opener = [server] { return open_direct(server); };
  co_return co_await run_query(pools->direct, std::move(opener), std::move(server_name), server.port(),
                               std::move(path), std::move(config), query);
}

Task<ClientResult<Bytes>> proxy_doh_exchange(SocketAddr server, std::shared_ptr<DohConnectionPool> pool,
                                             std::shared_ptr<ProxyAdapter> dialer, DialContext ctx,
                                             std::string server_name, std::string path,
                                             std::shared_ptr<const transport::GeneralTlsConfig> config,
                                             ConstByteSpan query) {
  StreamOpener opener = [server, dialer = std::move(dialer), ctx = std::move(ctx)] {
    return open_proxied(dialer, server, ctx);
  };
  co_return co_await run_query(std::move(pool), std::move(opener), std::move(server_name), server.port(),
                               std::move(path), std::move(config), query);
}

}  // namespace quarn::dns
