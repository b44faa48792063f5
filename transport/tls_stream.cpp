/*
 * Runs an OpenSSL client connection over an asynchronous lower stream, with a custom BIO that
 * works on memory buffers and never waits. Input goes from the lower stream through fill_input
 * into in_buf_, where bio_read hands it to the engine; records the engine makes land in out_acc_
 * through bio_write and leave through send_tls_output. The coroutines therefore call the engine,
 * look at its error, move bytes and call again. GeneralTlsStream::connect completes the handshake
 * before it hands out a stream, and reading and writing then switch to raw bytes independently.
 * TlsLayer::connect picks the backend.
 */
#include "transport/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "transport/boring_tls.h"
#include "transport/reality_tls.h"
#include "transport/tls_internal.h"

namespace quarn::transport {

namespace asio = boost::asio;

namespace {

// Output the engine may queue before the stream writes it out; far above
// what one record or a handshake flight needs.
constexpr std::size_t kMaxQueuedOutput = 4u << 20;

IoError tls_io_error(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

}  // namespace

// The engine side of the stream. SSL ex_data keeps a raw pointer to state, and state.config points
// into config, so this object has to stay at one address for the life of the engine.
struct GeneralTlsStream::Impl {
  SslPtr ssl;
  std::shared_ptr<const GeneralTlsConfig> config;
  TlsConnState state;
  std::string server_name;
  // Wakes writers waiting for a flush run by the reader to end.
  std::optional<asio::steady_timer> gate;

  // ---- BIO --------------------------------------------------------------

  static GeneralTlsStream* owner(BIO* b) { return static_cast<GeneralTlsStream*>(BIO_get_data(b)); }

  // Serves the engine from in_buf_. Returning 0 with the retry flag set surfaces as
  // SSL_ERROR_WANT_READ and makes the caller fetch more; returning 0 without it means the end of
  // input. During a raw-read drain a read is also cut at the end of the current header or body:
  // with 40 bytes of a body left and 100 buffered, 40 are given and the other 60 stay.
  static int bio_read(BIO* b, char* out, std::size_t len, std::size_t* done) {
    *done = 0;
    BIO_clear_retry_flags(b);
    GeneralTlsStream* s = owner(b);
    if (s == nullptr) return 0;
    if (s->in_pos_ < s->in_len_) {
      std::size_t n = std::min(len, s->in_len_ - s->in_pos_);
      if (s->draining_for_raw_) {
        const std::size_t left = s->record_bytes_left();
        if (left == 0) {
          BIO_set_retry_read(b);  // the rest is for the raw reader
          return 0;
        }
        n = std::min(n, left);
      }
      const std::uint8_t* from = s->in_buf_.get() + s->in_pos_;
      std::memcpy(out, from, n);
      s->track_records(from, n);
      s->in_pos_ += n;
      *done = n;
      return 1;
    }
    if (s->draining_for_raw_) {
      BIO_set_retry_read(b);
      return 0;
    }
    if (s->in_eof_) return 0;  // end of the lower stream
    BIO_set_retry_read(b);
    return 0;
  }

  static int bio_write(BIO* b, const char* data, std::size_t len, std::size_t* done) {
    *done = 0;
    BIO_clear_retry_flags(b);
    GeneralTlsStream* s = owner(b);
    // Takes the whole span or nothing. Going over the limit of 4194304 bytes returns 0 without a
    // retry flag, which the engine sees as a hard failure.
    if (s == nullptr || s->out_acc_.size() + len > kMaxQueuedOutput) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    s->out_acc_.insert(s->out_acc_.end(), p, p + len);
    *done = len;
    return 1;
  }

  static long bio_ctrl(BIO* b, int cmd, long, void*) {
    GeneralTlsStream* s = owner(b);
    switch (cmd) {
      // The engine flushes its BIO during the handshake and needs success here; the real sending
      // is left to send_tls_output.
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return s ? static_cast<long>(s->in_len_ - s->in_pos_) : 0;
      case BIO_CTRL_WPENDING: return s ? static_cast<long>(s->out_acc_.size()) : 0;
      case BIO_CTRL_EOF: return s && s->in_eof_ && s->in_pos_ == s->in_len_ ? 1 : 0;
      default: return 0;
    }
  }

  static int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static int bio_destroy(BIO* b) {
    BIO_set_data(b, nullptr);
    return 1;
  }

  static BIO_METHOD* bio_method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarn tls stream");
      if (m == nullptr) return m;
      BIO_meth_set_read_ex(m, &bio_read);
      BIO_meth_set_write_ex(m, &bio_write);
      BIO_meth_set_ctrl(m, &bio_ctrl);
      BIO_meth_set_create(m, &bio_create);
      BIO_meth_set_destroy(m, &bio_destroy);
      return m;
    }();
    return method;
  }
};

namespace {

// Marks a flush as running and, when it ends (also by cancellation), wakes
// whoever waits for it.
class FlushingGuard {
 public:
  // Holds a reference to the optional and not to the timer, so a timer that a waiter creates after
  // this guard began is still cancelled.
  FlushingGuard(bool& flag, std::optional<asio::steady_timer>& gate) : flag_(flag), gate_(gate) { flag_ = true; }
  ~FlushingGuard() {
    flag_ = false;
    if (gate_) gate_->cancel();
  }
  FlushingGuard(const FlushingGuard&) = delete;
  FlushingGuard& operator=(const FlushingGuard&) = delete;

 private:
  bool& flag_;
  std::optional<asio::steady_timer>& gate_;
};

std::string strip_trailing_dot(const std::string& name) {
  if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
  return name;
}

}  // namespace

GeneralTlsStream::GeneralTlsStream(ConnPtr lower)
    : lower_(std::move(lower)), impl_(std::make_unique<Impl>()), in_buf_(new std::uint8_t[kReadAheadSize]) {
  out_acc_.reserve(kMaxRecordPlaintext + 1024);
  out_send_.reserve(kMaxRecordPlaintext + 1024);
}

GeneralTlsStream::~GeneralTlsStream() {
  // The BIO points at this object; detach it before the engine goes.
  if (impl_ && impl_->ssl) {
    if (BIO* b = SSL_get_rbio(impl_->ssl.get())) BIO_set_data(b, nullptr);
    // Freed here, while config and state still exist; as the first member of Impl it would
    // otherwise be destroyed after them.
    impl_->ssl.reset();
  }
}

std::string GeneralTlsStream::remote_destination() const { return lower_->remote_destination(); }

// ---- Lower-stream I/O ------------------------------------------------------------

Task<IoResult<bool>> GeneralTlsStream::fill_input() {
  // The whole buffer is replaced, so callers need in_pos_ to have reached in_len_ first. The
  // result is true for new bytes and false for the end of the lower stream, which in_eof_
  // remembers.
  in_pos_ = 0;
  in_len_ = 0;
  const ByteSpan span(in_buf_.get(), kReadAheadSize);
  auto n = co_await lower_->poll_read(span);
  if (!n) co_return Unexpected<IoError>{std::move(n).error()};
  if (*n == 0) {
    in_eof_ = true;
    co_return false;
  }
  in_len_ = *n;
  co_return true;
}

// Sends queued records using two buffers: out_send_ is what the lower stream is reading from,
// while bio_write keeps appending to out_acc_. Appending can reallocate, so it must not touch the
// buffer of a pending write. The position is a member, so after an error a later call resumes
// there: if 600 of 1000 bytes went out, the next chunk is the last 400.
Task<IoResult<void>> GeneralTlsStream::send_tls_output() {
  // One writer of the lower stream at a time: wait for a running flush.
  while (flushing_) {
    if (!impl_->gate) {
      auto ex = co_await asio::this_coro::executor;
      // This timer does not expire by itself; a wait ends when FlushingGuard cancels it or this
      // coroutine is cancelled. Both look alike in the wait's result, so the cancellation state
      // tells them apart, and the loop then tests flushing_ again because another waiter may have
      // started first.
      impl_->gate.emplace(ex, asio::steady_timer::time_point::max());
    }
    co_await impl_->gate->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return Unexpected<IoError>{IoError::from_errno(ECANCELED)};
    }
  }
  if (send_pos_ == out_send_.size() && out_acc_.empty()) co_return IoResult<void>{};
  FlushingGuard guard(flushing_, impl_->gate);
  for (;;) {
    if (send_pos_ == out_send_.size()) {
      out_send_.clear();
      send_pos_ = 0;
      if (out_acc_.empty()) break;
      std::swap(out_send_, out_acc_);
    }
    const ConstByteSpan chunk(out_send_.data() + send_pos_, out_send_.size() - send_pos_);
    auto n = co_await lower_->poll_write(chunk);
    if (!n) co_return Unexpected<IoError>{std::move(n).error()};
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    send_pos_ += std::min(*n, chunk.size());
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> GeneralTlsStream::send_read_side_output() {
  // Once the write side is closed (close_notify sent, or raw bytes flow
  // below) records made while reading have nowhere to go.
  if (write_shutdown_ || raw_write_) {
    out_acc_.clear();
    co_return IoResult<void>{};
  }
  // A running flush picks up what was queued meanwhile.
  if (flushing_) co_return IoResult<void>{};
  co_return co_await send_tls_output();
}

// ---- Handshake --------------------------------------------------------------------

Task<TResult<std::unique_ptr<GeneralTlsStream>>> GeneralTlsStream::connect(GeneralTlsInner inner, ConnPtr lower) {
  // The BIO will hold this object's address, so the stream is built on the heap before the
  // handshake and only the pointer moves to the caller.
  std::unique_ptr<GeneralTlsStream> stream(new GeneralTlsStream(std::move(lower)));
  auto done = co_await stream->handshake(inner);
  if (!done) co_return transport_fail(std::move(done).error());
  co_return std::move(stream);
}

Task<TResult<void>> GeneralTlsStream::handshake(const GeneralTlsInner& inner) {
  Impl& im = *impl_;
  im.config = inner.config;
  if (!im.config || im.config->ctx() == nullptr) {
    co_return transport_fail(TransportError::tls("no client configuration"));
  }

  ERR_clear_error();
  im.ssl.reset(SSL_new(im.config->ctx()));
  BIO* bio = Impl::bio_method() ? BIO_new(Impl::bio_method()) : nullptr;
  if (!im.ssl || bio == nullptr) {
    if (bio != nullptr) BIO_free(bio);
    co_return transport_fail(TransportError::tls(take_openssl_error("cannot create a TLS connection")));
  }
  BIO_set_data(bio, this);
  SSL_set_bio(im.ssl.get(), bio, bio);  // the connection owns the BIO
  SSL* ssl = im.ssl.get();

  im.state.config = im.config.get();
  im.state.session_key = inner.server_name.to_string();
  im.server_name = im.state.session_key;
  SSL_set_ex_data(ssl, tls_conn_state_index(), &im.state);

  bool setup = true;
  if (const auto& ip = inner.server_name.ip()) {
    // An IP address is not sent as SNI; it is matched against the
    // certificate's IP addresses.
    const std::size_t len = ip->is_v4() ? 4 : 16;
    setup = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), ip->bytes().data(), len) == 1;
  } else {
    // "example.com." becomes "example.com" for both SNI and the certificate check, while
    // session_key keeps the text from to_string.
    const std::string host = strip_trailing_dot(inner.server_name.dns_name());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    setup = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!setup) co_return transport_fail(TransportError::tls("server name setup: " + take_openssl_error()));

  // SSL_set_session takes its own reference, so the one held here can be dropped at the end of the
  // statement. Without a session a full handshake follows.
  if (auto session = im.config->sessions().take(im.state.session_key)) SSL_set_session(ssl, session.get());
  SSL_set_connect_state(ssl);

  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so stale entries have to be cleared
    // before the engine is called.
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Output goes first: the first pass leaves the ClientHello in out_acc_, and the server has
      // nothing to answer until that is sent.
      auto sent = co_await send_tls_output();
      if (!sent) co_return transport_fail(TransportError::tls(sent.error().to_string()));
      if (err == SSL_ERROR_WANT_WRITE) continue;
      auto got = co_await fill_input();
      if (!got) co_return transport_fail(TransportError::tls(got.error().to_string()));
      if (!*got) co_return transport_fail(TransportError::tls("tls handshake eof"));
      continue;
    }
    // Failure: our verifiers' reason first, then the library's verification
    // result, then the error queue.
    std::string why;
    if (!im.state.verify_failure.empty()) {
      why = im.state.verify_failure;
      ERR_clear_error();
    } else if (const long vr = SSL_get_verify_result(ssl); vr != X509_V_OK) {
      why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
      ERR_clear_error();
    } else if (in_eof_) {
      why = "tls handshake eof";
      ERR_clear_error();
    } else {
      why = take_openssl_error("handshake failed");
    }
    // Let the peer see our alert, if any; the outcome does not matter.
    if (!out_acc_.empty()) {
      auto sent = co_await send_tls_output();
      (void)sent;
    }
    co_return transport_fail(TransportError::tls(std::move(why)));
  }
  // The client's last handshake message may still be queued when the engine reports success.
  auto sent = co_await send_tls_output();
  if (!sent) co_return transport_fail(TransportError::tls(sent.error().to_string()));

  if (log::enabled(log::Level::Debug, kTlsLogTarget)) {
    log::emit(log::Level::Debug, kTlsLogTarget, "tls handshake complete",
              {log::field("sni", im.server_name), log::field("tls_version", protocol_version()),
               log::field("alpn", alpn_protocol()), log::field("resumed", session_reused())});
  }
  co_return TResult<void>{};
}

// ---- Reading --------------------------------------------------------------------

Task<IoResult<std::size_t>> GeneralTlsStream::read_raw(ByteSpan buf) {
  // Bytes that fill_input read beyond what the engine consumed are delivered before the lower
  // stream is asked for more. With the buffer empty, a destination of at least kReadAheadSize
  // bytes is filled directly, which saves a copy.
  if (in_pos_ == in_len_) {
    if (in_eof_) co_return std::size_t{0};
    if (buf.size() >= kReadAheadSize) co_return co_await lower_->poll_read(buf);
    auto got = co_await fill_input();
    if (!got) co_return Unexpected<IoError>{std::move(got).error()};
    if (!*got) co_return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), in_len_ - in_pos_);
  std::memcpy(buf.data(), in_buf_.get() + in_pos_, n);
  in_pos_ += n;
  co_return n;
}

// The order of the tests matters. Plaintext drained at the switch precedes raw bytes, and raw mode
// is tested before read_shutdown_, so a close_notify seen during the drain does not stop raw
// reads. Otherwise the loop feeds the engine until it yields plaintext, a close or an error.
Task<IoResult<std::size_t>> GeneralTlsStream::poll_read(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (pending_pos_ < pending_plaintext_.size()) {
    const std::size_t n = std::min(buf.size(), pending_plaintext_.size() - pending_pos_);
    std::memcpy(buf.data(), pending_plaintext_.data() + pending_pos_, n);
    pending_pos_ += n;
    if (pending_pos_ == pending_plaintext_.size()) {
      pending_plaintext_ = {};
      pending_pos_ = 0;
    }
    co_return n;
  }
  if (raw_read_) co_return co_await read_raw(buf);
  if (read_shutdown_) co_return std::size_t{0};
  SSL* ssl = impl_->ssl.get();
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
    if (r == 1) {
      if (!out_acc_.empty()) {
        // The engine answered something (a key update); send it along.
        auto sent = co_await send_read_side_output();
        if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
      }
      co_return n;
    }
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      read_shutdown_ = true;  // close_notify
      co_return std::size_t{0};
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!out_acc_.empty()) {
        auto sent = co_await send_read_side_output();
        if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      auto got = co_await fill_input();
      if (!got) {
        if (got.error().kind() == IoErrorKind::ConnectionAborted) read_shutdown_ = true;
        co_return Unexpected<IoError>{std::move(got).error()};
      }
      // An end without close_notify is an error and not a normal 0, so a truncated stream is not
      // taken for a complete one.
      if (!*got) {
        co_return io_fail(IoErrorKind::UnexpectedEof, "tls: peer closed connection without sending close_notify");
      }
      continue;
    }
    if (in_eof_) {
      ERR_clear_error();
      co_return io_fail(IoErrorKind::UnexpectedEof, "tls: peer closed connection without sending close_notify");
    }
    // The text is taken before the next co_await, since the queue belongs to the thread: other
    // work may run on it in between, or this coroutine may resume elsewhere.
    std::string why = take_openssl_error("tls read failed");
    if (!out_acc_.empty()) {
      auto sent = co_await send_read_side_output();  // our alert, best effort
      (void)sent;
    }
    co_return Unexpected<IoError>{tls_io_error(std::move(why))};
  }
}

// Follows record framing across arbitrary splits, collecting the header in rec_head_ and then
// counting down rec_body_left_. The body length is big-endian in header bytes 3 and 4: 0x01 and
// 0x2C give 300. When the count reaches 0, rec_head_got_ goes back to 0, which marks the gap
// between records.
void GeneralTlsStream::track_records(const std::uint8_t* data, std::size_t n) noexcept {
  while (n > 0) {
    if (rec_head_got_ < rec_head_.size()) {
      const std::size_t take = std::min(n, rec_head_.size() - rec_head_got_);
      std::memcpy(rec_head_.data() + rec_head_got_, data, take);
      rec_head_got_ += take;
      data += take;
      n -= take;
      if (rec_head_got_ < rec_head_.size()) return;
      rec_body_left_ = (std::size_t{rec_head_[3]} << 8) | rec_head_[4];
      if (rec_body_left_ == 0) rec_head_got_ = 0;
      continue;
    }
    const std::size_t take = std::min(n, rec_body_left_);
    rec_body_left_ -= take;
    data += take;
    n -= take;
    if (rec_body_left_ == 0) rec_head_got_ = 0;
  }
}

// Tells how far the engine may read without passing the current header or body. After 100 bytes of
// a 300-byte body it gives 200; a partly read header gives the header's remaining bytes, since the
// body length is unknown until then.
std::size_t GeneralTlsStream::record_bytes_left() const noexcept {
  if (rec_head_got_ == 0) return 0;  // between records
  if (rec_head_got_ < rec_head_.size()) return rec_head_.size() - rec_head_got_;
  return rec_body_left_;
}

// Empties the engine of plaintext into pending_plaintext_ without awaiting, so it works from bytes
// already buffered. draining_for_raw_ stops bio_read from starting a new record, leaving the rest
// of in_buf_ for read_raw. On failure raw_read_ stays false, and plaintext gathered so far is
// still delivered by poll_read.
bool GeneralTlsStream::enable_raw_read_passthrough() {
  if (raw_read_) return true;
  SSL* ssl = impl_->ssl.get();
  draining_for_raw_ = true;
  struct EndDrain {
    bool& flag;
    ~EndDrain() { flag = false; }
  } end_drain{draining_for_raw_};
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, chunk.data(), chunk.size(), &n);
    if (r == 1) {
      // Keep any bytes not yet delivered from an earlier switch attempt.
      if (pending_pos_ > 0) {
        pending_plaintext_.erase(pending_plaintext_.begin(),
                                 pending_plaintext_.begin() + static_cast<std::ptrdiff_t>(pending_pos_));
        pending_pos_ = 0;
      }
      pending_plaintext_.insert(pending_plaintext_.end(), chunk.data(), chunk.data() + n);
      continue;
    }
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_ZERO_RETURN) {
      read_shutdown_ = true;
      raw_read_ = true;
      return true;
    }
    // Running out of input is the expected end of the drain. bio_read reports it the same way
    // after the lower stream has ended, so in_eof_ is what separates that case and sends it to the
    // failure below.
    if (err == SSL_ERROR_WANT_READ && !in_eof_) {
      raw_read_ = true;
      return true;
    }
    const std::string why =
        in_eof_ ? std::string("peer closed connection without sending close_notify") : take_openssl_error();
    ERR_clear_error();
    log::emit(log::Level::Error, kTlsLogTarget, "buffered tls plaintext failed to drain before the raw read switch",
              {log::field("error", why)});
    return false;
  }
}

// ---- Writing --------------------------------------------------------------------

Task<IoResult<std::size_t>> GeneralTlsStream::write_through_engine(ConstByteSpan data) {
  if (write_shutdown_) co_return io_fail(IoErrorKind::BrokenPipe, "tls: write after shutdown");
  // Records produced earlier go first, keeping the queue small.
  if (!out_acc_.empty()) {
    auto sent = co_await send_tls_output();
    if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
  }
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_write_ex(impl_->ssl.get(), data.data(), data.size(), &n);
  if (r != 1) {
    const int err = SSL_get_error(impl_->ssl.get(), r);
    std::string why = err == SSL_ERROR_ZERO_RETURN ? std::string("tls: connection closed") : take_openssl_error();
    co_return Unexpected<IoError>{IoError(IoErrorKind::Other, std::move(why))};
  }
  // Success is reported once the lower stream has accepted the new records, not when they are
  // merely queued.
  auto sent = co_await send_tls_output();
  if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
  co_return n;
}

// Turns staged plaintext into records. Bytes leave staged_ only after write_through_engine reports
// them taken, and the loop goes on if it took fewer than offered. Older records are sent and the
// lower stream is flushed before each write.
Task<IoResult<void>> GeneralTlsStream::send_staged() {
  while (!staged_.empty()) {
    auto sent = co_await send_tls_output();
    if (!sent) co_return sent;
    auto flushed = co_await lower_->poll_flush();
    if (!flushed) co_return flushed;
    const ConstByteSpan all(staged_.data(), staged_.size());
    auto n = co_await write_through_engine(all);
    if (!n) co_return Unexpected<IoError>{std::move(n).error()};
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(std::min(*n, staged_.size())));
  }
  co_return IoResult<void>{};
}

// Writes take one of three routes: raw, staged, or straight through the engine. A small write is
// encrypted at once unless a full record came before it; then coalescing_ makes it wait in staged_
// for more data or a flush. With L for kMaxRecordPlaintext, a caller sending L + 100 bytes gets L
// back first, and its second call stages the remaining 100. Callers must handle short counts.
Task<IoResult<std::size_t>> GeneralTlsStream::poll_write(ConstByteSpan data) {
  if (raw_write_) {
    // Plaintext staged before the switch still has to be encrypted, and it comes ahead of the raw
    // bytes.
    auto staged = co_await send_staged();
    if (!staged) co_return Unexpected<IoError>{std::move(staged).error()};
    // Records still queued for the lower stream go before raw bytes.
    auto sent = co_await send_tls_output();
    if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
    co_return co_await lower_->poll_write(data);
  }
  if (data.empty()) co_return std::size_t{0};
  // A full staged_ can remain here if an earlier send_staged failed before erasing it. Without
  // this step, take below would be 0 and the write would report no progress.
  if (staged_.size() >= kMaxRecordPlaintext) {
    auto staged = co_await send_staged();
    if (!staged) co_return Unexpected<IoError>{std::move(staged).error()};
    coalescing_ = true;
  }
  if (!staged_.empty()) {
    // With room for 10 more bytes and 50 offered, 10 are taken, the record goes out and the caller
    // has to offer the other 40 again.
    const std::size_t take = std::min(data.size(), kMaxRecordPlaintext - staged_.size());
    staged_.insert(staged_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    if (staged_.size() >= kMaxRecordPlaintext) {
      auto staged = co_await send_staged();
      if (!staged) co_return Unexpected<IoError>{std::move(staged).error()};
      coalescing_ = true;
    }
    co_return take;
  }
  if (data.size() < kMaxRecordPlaintext) {
    if (coalescing_) {
      if (staged_.capacity() < kMaxRecordPlaintext) staged_.reserve(kMaxRecordPlaintext);
      staged_.insert(staged_.end(), data.begin(), data.end());
      co_return data.size();
    }
    co_return co_await write_through_engine(data);
  }
  // A full record: earlier output first, then exactly one record's worth.
  auto sent = co_await send_tls_output();
  if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
  auto flushed = co_await lower_->poll_flush();
  if (!flushed) co_return Unexpected<IoError>{std::move(flushed).error()};
  const ConstByteSpan record = data.first(kMaxRecordPlaintext);
  auto n = co_await write_through_engine(record);
  if (n) coalescing_ = true;
  co_return n;
}

Task<IoResult<void>> GeneralTlsStream::poll_flush() {
  auto staged = co_await send_staged();
  if (!staged) co_return staged;
  // From here the next small write is encrypted at once again instead of being staged.
  coalescing_ = false;
  if (!raw_write_) {
    auto sent = co_await send_tls_output();
    if (!sent) co_return sent;
  }
  co_return co_await lower_->poll_flush();
}

// Closes in order: staged plaintext, then close_notify, then the lower stream. Data sent after
// close_notify would be ignored by the peer, so the staged bytes have to go first.
Task<IoResult<void>> GeneralTlsStream::poll_shutdown() {
  auto staged = co_await send_staged();
  if (!staged) co_return staged;
  if (!raw_write_) {
    if (!write_shutdown_) {
      ERR_clear_error();
      // The result is ignored because nothing here waits for the peer's close_notify, and reading
      // can continue. write_shutdown_ keeps a repeated call from asking for a second alert while
      // it still sends what is left in the queue.
      SSL_shutdown(impl_->ssl.get());  // queues close_notify
      ERR_clear_error();
      write_shutdown_ = true;
    }
    auto sent = co_await send_tls_output();
    if (!sent) co_return sent;
  }
  auto down = co_await lower_->poll_shutdown();
  if (!down && down.error().kind() == IoErrorKind::NotConnected) co_return IoResult<void>{};
  co_return down;
}

// ---- Connection facts -----------------------------------------------------------

std::string GeneralTlsStream::alpn_protocol() const {
  // The engine lends the name without a terminating zero, hence the copy by length. p stays null
  // when nothing was negotiated.
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  if (impl_->ssl) SSL_get0_alpn_selected(impl_->ssl.get(), &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string GeneralTlsStream::protocol_version() const {
  return impl_->ssl ? std::string(SSL_get_version(impl_->ssl.get())) : std::string();
}

std::string GeneralTlsStream::cipher_name() const {
  const char* name = impl_->ssl ? SSL_get_cipher_name(impl_->ssl.get()) : nullptr;
  return name ? std::string(name) : std::string();
}

bool GeneralTlsStream::session_reused() const { return impl_->ssl && SSL_session_reused(impl_->ssl.get()) == 1; }

bool GeneralTlsStream::export_keying_material(std::string_view label, ConstByteSpan context, ByteSpan out) const {
  if (!impl_->ssl || !SSL_is_init_finished(impl_->ssl.get())) return false;
  // The context is passed even when empty, because before TLS 1.3 an empty context and no context
  // give different results.
  return SSL_export_keying_material(impl_->ssl.get(), out.data(), out.size(), label.data(), label.size(),
                                    context.data(), context.size(), /*use_context=*/1) == 1;
}

// Tests the object itself; a wrapper around a TLS stream gives null unless it implements TlsStream
// too.
TlsStream* as_tls_stream(ProxyConn& stream) noexcept { return dynamic_cast<TlsStream*>(&stream); }

// False covers both a stream without a TLS side and a drain that failed.
bool enable_raw_read_passthrough(ProxyConn& stream) {
  if (auto* tls = as_tls_stream(stream)) return tls->enable_raw_read_passthrough();
  return false;
}

bool enable_raw_write_passthrough(ProxyConn& stream) {
  if (auto* tls = as_tls_stream(stream)) {
    tls->enable_raw_write_passthrough();
    return true;
  }
  return false;
}

// ---- The layer's connect -----------------------------------------------------------

Task<TResult<ConnPtr>> TlsLayer::connect(ConnPtr lower) const {
  if (const auto* general = std::get_if<GeneralTlsInner>(&inner_)) {
    GeneralTlsInner inner = *general;
    auto stream = co_await GeneralTlsStream::connect(std::move(inner), std::move(lower));
    if (!stream) co_return transport_fail(std::move(stream).error());
    co_return ConnPtr(std::move(stream).value());
  }
  if (const auto* boring = std::get_if<BoringTlsPending>(&inner_)) {
    // An error here returns before lower is handed on, so the lower stream is released along with
    // this coroutine's parameters.
    auto inner = boring->lazy->get();
    if (!inner) co_return transport_fail(std::move(inner).error());
    co_return co_await boring_connect(std::move(inner).value(), std::move(lower));
  }
  if (const auto* native = std::get_if<RealityTlsPending>(&inner_)) {
    co_return co_await reality_native_connect(*native, std::move(lower));
  }
  lower.reset();
  co_return transport_fail(TransportError::tls(std::string(tls_backend_name(backend())) +
                                               " TLS backend is not available in this build"));
}

}  // namespace quarn::transport
