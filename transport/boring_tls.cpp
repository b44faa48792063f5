// The BoringSSL fingerprint backend: context build, record adapter, stream
// and handshake. Compiled against the prefixed BoringSSL headers.
#include "transport/boring_tls.h"

#include <brotli/decode.h>
#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "transport/boring_internal.h"
#include "transport/boring_profile.h"
#include "transport/reality_spider.h"
#include "transport/send_queue.h"
#include "transport/tls_interface.h"

namespace quarn::transport {

namespace {

using boring::take_error;

std::string hex_lower(ConstByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TransportError config_error(std::string_view prefix) {
  return TransportError::config(std::string(prefix) + take_error());
}

// Certificate compression algorithm 2 (Brotli, RFC 8879): the output must
// fill exactly the length the server announced.
int brotli_decompress(SSL*, CRYPTO_BUFFER** out, std::size_t uncompressed_len, const std::uint8_t* in,
                      std::size_t in_len) {
  std::uint8_t* data = nullptr;
  bssl::UniquePtr<CRYPTO_BUFFER> buffer(CRYPTO_BUFFER_alloc(&data, uncompressed_len));
  if (!buffer) return 0;
  std::size_t produced = uncompressed_len;
  if (BrotliDecoderDecompress(in_len, in, &produced, data) != BROTLI_DECODER_RESULT_SUCCESS ||
      produced != uncompressed_len) {
    return 0;
  }
  *out = buffer.release();
  return 1;
}

// The first certificate of a PEM chain and the private key of a PEM text.
TResult<void> use_client_cert(SSL_CTX* ctx, const ClientCertConfig& cc) {
  ERR_clear_error();
  bssl::UniquePtr<BIO> cert_bio(BIO_new_mem_buf(cc.cert_pem.data(), cc.cert_pem.size()));
  bssl::UniquePtr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return transport_fail(config_error("client_cert.cert_pem: PEM parse error (boring): "));
  bssl::UniquePtr<BIO> key_bio(BIO_new_mem_buf(cc.key_pem.data(), cc.key_pem.size()));
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return transport_fail(config_error("client_cert.key_pem: PEM parse error (boring): "));
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return transport_fail(config_error("boring: set_certificate: "));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return transport_fail(config_error("boring: set_private_key: "));
  return {};
}

constexpr std::string_view kDefaultCiphers = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

}  // namespace

TResult<std::shared_ptr<BoringInner>> build_boring_inner(TlsConfig config) {
  auto valid = BoringInner::validate(config);
  if (!valid) return transport_fail(std::move(valid).error());
  auto inner = std::make_shared<BoringInner>();
  inner->sni = *config.sni;
  inner->reality = config.reality;
  inner->pin = config.pin;
  inner->ech = config.ech;

  // The standard client defaults.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return transport_fail(config_error("boring TLS init: "));
  inner->ctx = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_options(ctx, 0x4);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_cipher_list(ctx, std::string(kDefaultCiphers).c_str()) != 1) {
    return transport_fail(config_error("boring TLS init: "));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  bool chrome_extras = false;
  if (config.fingerprint) {
    const auto id = resolve_fingerprint(*config.fingerprint);
    if (!id) {
      return transport_fail(TransportError::config("unsupported client-fingerprint '" + *config.fingerprint + "'"));
    }
    const FingerprintProfile& p = fingerprint_profile(*id);
    if (SSL_CTX_set_cipher_list(ctx, std::string(p.ciphers).c_str()) != 1) {
      return transport_fail(config_error("boring: set_cipher_list: "));
    }
    const std::string curves = boring_curves_list(p, config.reality);
    if (SSL_CTX_set1_curves_list(ctx, curves.c_str()) != 1) {
      return transport_fail(config_error("boring: set_curves_list: "));
    }
    SSL_CTX_set_grease_enabled(ctx, p.grease ? 1 : 0);
    SSL_CTX_set_permute_extensions(ctx, p.permute_extensions ? 1 : 0);
    if (SSL_CTX_set_min_proto_version(ctx, p.min_version) != 1) {
      return transport_fail(config_error("boring: set_min_proto_version: "));
    }
    if (SSL_CTX_set1_sigalgs_list(ctx, std::string(p.sigalgs).c_str()) != 1) {
      return transport_fail(config_error("boring: set_sigalgs_list: "));
    }
    if (p.chrome_extras) {
      chrome_extras = true;
      SSL_CTX_set_grease_sigalgs_enabled(ctx, 1);
      SSL_CTX_enable_signed_cert_timestamps(ctx);
      SSL_CTX_enable_ocsp_stapling(ctx);
      if (SSL_CTX_add_cert_compression_alg(ctx, 2, nullptr, &brotli_decompress) != 1) {
        return transport_fail(config_error("boring: brotli certificate compression: "));
      }
      const auto anchors = chrome_trust_anchor_ids();
      if (SSL_CTX_set1_requested_trust_anchors(ctx, anchors.data(), anchors.size()) != 1) {
        return transport_fail(TransportError::config("boring: SSL_CTX_set1_requested_trust_anchors failed"));
      }
      inner->ech_grease = true;
    }
  }

  std::vector<std::string> alpn = config.alpn;
  if (alpn.empty() && config.reality) alpn = {"h2", "http/1.1"};
  if (!alpn.empty()) {
    auto wire = alpn_wire(alpn);
    if (!wire) return transport_fail(std::move(wire).error());
    // BoringSSL returns 0 on success here.
    if (SSL_CTX_set_alpn_protos(ctx, wire->data(), wire->size()) != 0) {
      return transport_fail(config_error("boring: set_alpn_protos: "));
    }
  }
  inner->alps_h2 = chrome_extras && std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();

  if (config.reality && config.skip_cert_verify) {
    log::warn(kTlsLogTarget,
              "skip-cert-verify=true is ignored for BoringSSL REALITY; REALITY HMAC authentication is still required");
  }
  if (config.skip_cert_verify && !config.reality) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    inner->verify = false;
  } else {
    auto store = boring::root_store_with_additional(config.additional_roots);
    if (!store) return transport_fail(std::move(store).error());
    SSL_CTX_set_cert_store(ctx, store->release());  // takes ownership of the reference
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }

  if (config.client_cert) {
    auto used = use_client_cert(ctx, *config.client_cert);
    if (!used) return transport_fail(std::move(used).error());
  }

  if (config.reality) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_cache_size(ctx, 64);
  }
  ERR_clear_error();
  return inner;
}

TResult<std::shared_ptr<BoringInner>> LazyBoringInner::get() {
  std::lock_guard lock(mutex_);
  if (!built_) {
    built_ = true;
    TlsConfig config = std::move(*config_);
    config_.reset();
    auto inner = build_boring_inner(std::move(config));
    if (inner) {
      inner_ = std::move(inner).value();
    } else {
      failure_ = std::move(inner).error();
    }
  }
  if (failure_) return transport_fail(*failure_);
  return inner_;
}

std::optional<std::vector<std::uint8_t>> boring_ech_list(const BoringInner& inner) {
  std::lock_guard lock(inner.ech_mutex);
  return inner.ech;
}

// ---- The record adapter -------------------------------------------------------

// Serves BoringSSL at most one TLS record at a time from a 64 KiB buffer of
// the lower stream, and collects the records BoringSSL writes.
class RealityRecordStream {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  static constexpr std::size_t kMaxQueuedOutput = 4u << 20;

  explicit RealityRecordStream(ConnPtr lower) : lower_(std::move(lower)), in_(new std::uint8_t[kBufferSize]) {}

  ProxyConn& lower() noexcept { return *lower_; }

  // Bytes read from the lower stream that BoringSSL has not taken.
  std::size_t buffered() const noexcept { return in_len_ - in_pos_; }
  // A record header is partly read or body bytes are still due.
  bool in_record() const noexcept { return header_have_ > 0 || body_left_ > 0; }
  bool eof() const noexcept { return eof_; }

  // ---- BoringSSL side -----------------------------------------------------------
  int read(std::uint8_t* out, std::size_t len, bool& retry) {
    retry = false;
    if (in_pos_ == in_len_) {
      if (eof_) return 0;
      retry = true;
      return -1;
    }
    std::size_t n = std::min(len, in_len_ - in_pos_);
    if (body_left_ == 0) {
      n = std::min<std::size_t>(n, 5 - header_have_);
      std::memcpy(header_ + header_have_, in_.get() + in_pos_, n);
      header_have_ += n;
      if (header_have_ == 5) {
        header_have_ = 0;
        body_left_ = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
      }
    } else {
      n = std::min(n, body_left_);
      body_left_ -= n;
    }
    std::memcpy(out, in_.get() + in_pos_, n);
    in_pos_ += n;
    return static_cast<int>(n);
  }

  bool write(const std::uint8_t* data, std::size_t len) {
    if (out_.queued() + len > kMaxQueuedOutput) return false;
    out_.append(ConstByteSpan(data, len));
    return true;
  }
  std::size_t queued() const noexcept { return out_.queued(); }

  // ---- Lower-stream side --------------------------------------------------------
  // Refills an empty buffer; false at the end of the lower stream.
  Task<IoResult<bool>> fill() {
    in_pos_ = 0;
    in_len_ = 0;
    auto n = co_await lower_->poll_read(ByteSpan(in_.get(), kBufferSize));
    if (!n) co_return Unexpected<IoError>{std::move(n).error()};
    if (*n == 0) {
      eof_ = true;
      co_return false;
    }
    in_len_ = *n;
    co_return true;
  }

  // Raw reads after the switch: the buffered bytes first, then the lower
  // stream directly.
  Task<IoResult<std::size_t>> read_raw(ByteSpan buf) {
    if (in_pos_ == in_len_) {
      if (eof_) co_return std::size_t{0};
      co_return co_await lower_->poll_read(buf);
    }
    const std::size_t n = std::min(buf.size(), in_len_ - in_pos_);
    std::memcpy(buf.data(), in_.get() + in_pos_, n);
    in_pos_ += n;
    co_return n;
  }

  // Writes every queued record to the lower stream.
  Task<IoResult<void>> send() {
    co_return co_await out_.send(*lower_, "write zero");
  }
  void drop_output() { out_.drop(); }

 private:
  ConnPtr lower_;
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool eof_ = false;
  std::uint8_t header_[5] = {};
  std::size_t header_have_ = 0;
  std::size_t body_left_ = 0;
  SendQueue out_;
};

namespace {

RealityRecordStream* adapter_of(BIO* b) { return static_cast<RealityRecordStream*>(BIO_get_data(b)); }

int adapter_bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  RealityRecordStream* a = adapter_of(b);
  if (a == nullptr || len <= 0) return 0;
  bool retry = false;
  const int n = a->read(reinterpret_cast<std::uint8_t*>(out), static_cast<std::size_t>(len), retry);
  if (retry) BIO_set_retry_read(b);
  return n;
}

int adapter_bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  RealityRecordStream* a = adapter_of(b);
  if (a == nullptr || len < 0) return -1;
  return a->write(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)) ? len : -1;
}

long adapter_bio_ctrl(BIO* b, int cmd, long, void*) {
  RealityRecordStream* a = adapter_of(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return a ? static_cast<long>(a->buffered()) : 0;
    case BIO_CTRL_WPENDING: return a ? static_cast<long>(a->queued()) : 0;
    default: return 0;
  }
}

int adapter_bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int adapter_bio_destroy(BIO* b) {
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* adapter_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarn record adapter");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, &adapter_bio_read);
    BIO_meth_set_write(m, &adapter_bio_write);
    BIO_meth_set_ctrl(m, &adapter_bio_ctrl);
    BIO_meth_set_create(m, &adapter_bio_create);
    BIO_meth_set_destroy(m, &adapter_bio_destroy);
    return m;
  }();
  return method;
}

IoError unexpected_eof() {
  return IoError(IoErrorKind::UnexpectedEof, "tls: peer closed connection without sending close_notify");
}

}  // namespace

// ---- The stream -------------------------------------------------------------------

class BoringTlsStream : public TlsStream {
 public:
  explicit BoringTlsStream(ConnPtr lower) : io_(std::move(lower)) {}
  ~BoringTlsStream() override {
    if (ssl_) {
      if (BIO* b = SSL_get_rbio(ssl_.get())) BIO_set_data(b, nullptr);
    }
  }

  // Creates the connection object over the adapter.
  bool attach(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    BIO* bio = adapter_bio_method() ? BIO_new(adapter_bio_method()) : nullptr;
    if (!ssl_ || bio == nullptr) {
      if (bio != nullptr) BIO_free(bio);
      return false;
    }
    BIO_set_data(bio, &io_);
    SSL_set_bio(ssl_.get(), bio, bio);
    return true;
  }
  SSL* ssl() const noexcept { return ssl_.get(); }
  RealityRecordStream& io() noexcept { return io_; }

  // Drives the handshake; the error text, or empty on success.
  Task<std::optional<std::string>> handshake() {
    SSL* s = ssl_.get();
    SSL_set_connect_state(s);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(s);
      if (r == 1) break;
      const int err = SSL_get_error(s, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto sent = co_await io_.send();
        if (!sent) co_return sent.error().to_string();
        if (err == SSL_ERROR_WANT_WRITE) continue;
        auto got = co_await io_.fill();
        if (!got) co_return got.error().to_string();
        if (!*got) continue;  // BoringSSL sees the end and reports it
        continue;
      }
      std::string why;
      const std::uint32_t code = ERR_peek_error();
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        why = std::string("certificate verify failed: ") +
              X509_verify_cert_error_string(SSL_get_verify_result(s));
        ERR_clear_error();
      } else if (io_.eof() && code == 0) {
        why = "tls handshake eof";
      } else {
        why = take_error("handshake failed");
      }
      rejected_ech_ = ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_ECH_REJECTED;
      auto sent = co_await io_.send();  // our alert, best effort
      (void)sent;
      co_return why;
    }
    auto sent = co_await io_.send();
    if (!sent) co_return sent.error().to_string();
    co_return std::nullopt;
  }
  bool rejected_ech() const noexcept { return rejected_ech_; }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (buf.empty()) co_return std::size_t{0};
    SSL* s = ssl_.get();
    if (raw_read_ && SSL_pending(s) == 0 && !io_.in_record()) co_return co_await io_.read_raw(buf);
    if (read_shutdown_) co_return std::size_t{0};
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(s, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), INT32_MAX)));
      if (r > 0) {
        if (io_.queued() > 0 && !write_shutdown_ && !raw_write_) {
          auto sent = co_await io_.send();
          if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
        }
        co_return static_cast<std::size_t>(r);
      }
      const int err = SSL_get_error(s, r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        read_shutdown_ = true;
        co_return std::size_t{0};
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (io_.queued() > 0) {
          if (write_shutdown_ || raw_write_) {
            io_.drop_output();
          } else {
            auto sent = co_await io_.send();
            if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
          }
        }
        if (err == SSL_ERROR_WANT_WRITE) continue;
        // A raw switch set meanwhile with the record consumed: go raw.
        if (raw_read_ && SSL_pending(s) == 0 && !io_.in_record()) co_return co_await io_.read_raw(buf);
        auto got = co_await io_.fill();
        if (!got) {
          if (got.error().kind() == IoErrorKind::ConnectionAborted) read_shutdown_ = true;
          co_return Unexpected<IoError>{std::move(got).error()};
        }
        if (!*got) co_return Unexpected<IoError>{unexpected_eof()};
        continue;
      }
      if (io_.eof()) {
        ERR_clear_error();
        co_return Unexpected<IoError>{unexpected_eof()};
      }
      co_return io_fail(IoErrorKind::InvalidData, take_error("tls read failed"));
    }
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (raw_write_) {
      auto sent = co_await io_.send();
      if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
      co_return co_await io_.lower().poll_write(data);
    }
    if (data.empty()) co_return std::size_t{0};
    if (write_shutdown_) co_return io_fail(IoErrorKind::BrokenPipe, "tls: write after shutdown");
    ERR_clear_error();
    const int len = static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX));
    const int r = SSL_write(ssl_.get(), data.data(), len);
    if (r <= 0) {
      const int err = SSL_get_error(ssl_.get(), r);
      co_return io_fail(IoErrorKind::Other,
                        err == SSL_ERROR_ZERO_RETURN ? std::string("tls: connection closed") : take_error());
    }
    auto sent = co_await io_.send();
    if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
    co_return static_cast<std::size_t>(r);
  }

  Task<IoResult<void>> poll_flush() override {
    auto sent = co_await io_.send();
    if (!sent) co_return sent;
    co_return co_await io_.lower().poll_flush();
  }

  Task<IoResult<void>> poll_shutdown() override {
    if (!raw_write_) {
      if (!write_shutdown_) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());  // queues close_notify
        ERR_clear_error();
        write_shutdown_ = true;
      }
      auto sent = co_await io_.send();
      if (!sent) co_return sent;
    }
    auto down = co_await io_.lower().poll_shutdown();
    if (!down && down.error().kind() == IoErrorKind::NotConnected) co_return IoResult<void>{};
    co_return down;
  }

  std::string remote_destination() const override {
    return const_cast<RealityRecordStream&>(io_).lower().remote_destination();
  }

  std::string alpn_protocol() const override {
    const std::uint8_t* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string protocol_version() const override { return SSL_get_version(ssl_.get()); }

  // BoringSSL keeps what it already decrypted; the read rule delivers it
  // (and the rest of a record in progress) before going raw.
  bool enable_raw_read_passthrough() override {
    raw_read_ = true;
    return true;
  }
  void enable_raw_write_passthrough() noexcept override { raw_write_ = true; }
  bool raw_read() const noexcept override { return raw_read_; }
  bool raw_write() const noexcept override { return raw_write_; }

  bool export_keying_material(std::string_view label, ConstByteSpan context, ByteSpan out) const override {
    if (!SSL_is_init_finished(ssl_.get())) return false;
    return SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(), context.data(),
                                      context.size(), /*use_context=*/1) == 1;
  }

  ProxyConn& lower() noexcept override { return io_.lower(); }

 private:
  RealityRecordStream io_;
  bssl::UniquePtr<SSL> ssl_;
  bool read_shutdown_ = false;
  bool write_shutdown_ = false;
  bool raw_read_ = false;
  bool raw_write_ = false;
  bool rejected_ech_ = false;
};

// ---- The handshake -----------------------------------------------------------------

namespace {

// ---- REALITY ---------------------------------------------------------------------

// The stream a REALITY handshake hands back: the BoringSSL stream, whose raw
// switches Vision turns on, logged under their own names.
class BoringRealityTlsStream final : public BoringTlsStream {
 public:
  using BoringTlsStream::BoringTlsStream;

  bool enable_raw_read_passthrough() override {
    log::debug(kTlsLogTarget, "BoringSSL REALITY raw read passthrough enabled");
    return BoringTlsStream::enable_raw_read_passthrough();
  }
  void enable_raw_write_passthrough() noexcept override {
    log::debug(kTlsLogTarget, "BoringSSL REALITY raw write passthrough enabled");
    BoringTlsStream::enable_raw_write_passthrough();
  }
};

// What the certificate callback of one REALITY connection needs; owned by
// the connect step, which outlives the handshake.
struct RealityVerifier {
  std::string server_name;
  bool verified = false;  // the leaf carried the REALITY signature
};

int reality_ex_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A REALITY-signed leaf is accepted as such; any other chain must be a
// genuine certificate for the server name (the decoy site), which the
// connect step then hands to the spider.
ssl_verify_result_t reality_verify_peer(SSL* ssl, std::uint8_t* out_alert) {
  auto* v = static_cast<RealityVerifier*>(SSL_get_ex_data(ssl, reality_ex_index()));
  if (v == nullptr) {
    *out_alert = SSL_AD_INTERNAL_ERROR;
    return ssl_verify_invalid;
  }
  if (SSL_reality_verify_peer_cert(ssl) == 1) {
    v->verified = true;
    return ssl_verify_ok;
  }
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl);
  if (chain == nullptr || sk_CRYPTO_BUFFER_num(chain) == 0) {
    *out_alert = SSL_AD_CERTIFICATE_UNKNOWN;
    return ssl_verify_invalid;
  }
  *out_alert = SSL_AD_BAD_CERTIFICATE;
  bssl::UniquePtr<STACK_OF(X509)> certs(sk_X509_new_null());
  if (!certs) return ssl_verify_invalid;
  for (std::size_t i = 0; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
    const CRYPTO_BUFFER* buf = sk_CRYPTO_BUFFER_value(chain, i);
    const std::uint8_t* p = CRYPTO_BUFFER_data(buf);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(CRYPTO_BUFFER_len(buf)));
    if (cert == nullptr || !sk_X509_push(certs.get(), cert)) {
      X509_free(cert);
      ERR_clear_error();
      return ssl_verify_invalid;
    }
  }
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509* leaf = sk_X509_value(certs.get(), 0);
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), leaf, certs.get())) {
    ERR_clear_error();
    return ssl_verify_invalid;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const auto ip = IpAddr::parse(v->server_name);
  const bool named = ip ? X509_VERIFY_PARAM_set1_ip(param, ip->bytes().data(), ip->is_v4() ? 4 : 16) == 1
                        : X509_VERIFY_PARAM_set1_host(param, v->server_name.data(), v->server_name.size()) == 1;
  const bool ok = named && X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok ? ssl_verify_ok : ssl_verify_invalid;
}

// Hands the REALITY settings to the library for one connection.
TResult<void> configure_ssl(SSL* ssl, const RealityConfig& reality) {
  const std::uint32_t version = reality.client_version;
  if (SSL_set_reality_config(ssl, reality.public_key.data(), reality.short_id.data(), reality.short_id.size(),
                             &version) != 1) {
    return transport_fail(TransportError::tls("BoringSSL REALITY: SSL_set_reality_config failed"));
  }
  if (reality.mldsa65_verify) {
    const auto& key = *reality.mldsa65_verify;
    if (key.size() != 1952) {
      return transport_fail(TransportError::config(
          fmt::format("BoringSSL REALITY: ML-DSA-65 public key must be {} bytes, got {}", 1952, key.size())));
    }
    if (SSL_set_reality_mldsa65_verify(ssl, key.data(), key.size()) != 1) {
      return transport_fail(TransportError::tls("BoringSSL REALITY: SSL_set_reality_mldsa65_verify failed"));
    }
  }
  return {};
}

Task<TResult<ConnPtr>> boring_reality_connect(std::shared_ptr<BoringInner> inner, ConnPtr lower) {
  const RealityConfig& reality = *inner->reality;
  if (!lower) co_return transport_fail(TransportError::tls("BoringSSL REALITY: configure connection: no stream"));
  auto stream = std::make_unique<BoringRealityTlsStream>(std::move(lower));
  ERR_clear_error();
  if (!stream->attach(static_cast<SSL_CTX*>(inner->ctx.get()))) {
    co_return transport_fail(TransportError::tls("BoringSSL REALITY: configure connection: " + take_error()));
  }
  SSL* ssl = stream->ssl();
  if (!IpAddr::parse(inner->sni) && SSL_set_tlsext_host_name(ssl, inner->sni.c_str()) != 1) {
    co_return transport_fail(TransportError::tls("BoringSSL REALITY: configure connection: " + take_error()));
  }
  auto configured = configure_ssl(ssl, reality);
  if (!configured) co_return transport_fail(std::move(configured).error());
  RealityVerifier verifier{inner->sni};
  SSL_set_ex_data(ssl, reality_ex_index(), &verifier);
  SSL_set_custom_verify(ssl, SSL_VERIFY_PEER, &reality_verify_peer);

  auto failed = co_await stream->handshake();
  SSL_set_ex_data(ssl, reality_ex_index(), nullptr);
  if (failed) co_return transport_fail(TransportError::tls("BoringSSL REALITY handshake: " + *failed));

  const std::uint16_t version = SSL_version(ssl);
  if (log::enabled(log::Level::Debug, kTlsLogTarget)) {
    log::emit(log::Level::Debug, kTlsLogTarget, "BoringSSL REALITY handshake complete",
              {log::field("sni", inner->sni), log::field("tls_version", std::string(SSL_get_version(ssl))),
               log::field("hybrid_key_share", SSL_get_curve_id(ssl) == SSL_CURVE_X25519_MLKEM768)});
  }
  if (!verifier.verified) {
    co_return co_await reject_with_spider(ConnPtr(std::move(stream)), inner->sni, reality);
  }
  if (version != TLS1_3_VERSION) {
    co_return transport_fail(TransportError::tls(fmt::format("BoringSSL REALITY: server negotiated {} instead of TLS 1.3",
                                                             SSL_get_version(ssl))));
  }
  co_return ConnPtr(std::move(stream));
}

}  // namespace

Task<TResult<ConnPtr>> boring_connect(std::shared_ptr<BoringInner> inner, ConnPtr lower) {
  if (inner->reality) co_return co_await boring_reality_connect(std::move(inner), std::move(lower));
  if (!lower) co_return transport_fail(TransportError::tls("boring: configure: no stream to run TLS on"));
  auto stream = std::make_unique<BoringTlsStream>(std::move(lower));
  ERR_clear_error();
  if (!stream->attach(static_cast<SSL_CTX*>(inner->ctx.get()))) co_return transport_fail(TransportError::tls("boring: configure: " + take_error()));
  SSL* ssl = stream->ssl();

  // SNI, and the certificate checked against the name.
  const auto ip = IpAddr::parse(inner->sni);
  bool named = ip ? true : SSL_set_tlsext_host_name(ssl, inner->sni.c_str()) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) {
    named = named && X509_VERIFY_PARAM_set1_ip(param, ip->bytes().data(), ip->is_v4() ? 4 : 16) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = named && X509_VERIFY_PARAM_set1_host(param, inner->sni.data(), inner->sni.size()) == 1;
  }
  if (!named) co_return transport_fail(TransportError::tls("boring TLS configure: " + take_error()));

  const auto ech = boring_ech_list(*inner);
  if (!ech && inner->ech_grease) SSL_set_enable_ech_grease(ssl, 1);
  if (inner->alps_h2) {
    SSL_set_alps_use_new_codepoint(ssl, 1);
    static constexpr std::uint8_t kH2[] = {'h', '2'};
    const auto settings = alps_h2_settings();
    if (SSL_add_application_settings(ssl, kH2, sizeof kH2, settings.data(), settings.size()) != 1) {
      co_return transport_fail(TransportError::tls("boring: SSL_add_application_settings(h2) failed"));
    }
  }
  if (ech) {
    if (SSL_set1_ech_config_list(ssl, ech->data(), ech->size()) != 1) {
      co_return transport_fail(TransportError::config("boring: set_ech_config_list: " + take_error()));
    }
    if (SSL_set_min_proto_version(ssl, TLS1_3_VERSION) != 1) {
      co_return transport_fail(TransportError::config("boring: set_min_proto_version TLS1.3: " + take_error()));
    }
  }

  auto failed = co_await stream->handshake();
  if (failed) {
    if (ech && stream->rejected_ech()) {
      // Retry configurations count only when the outer handshake proved the
      // ECH public name; without verification they could come from anyone
      // on the path and would stick to the layer.
      const std::uint8_t* retry = nullptr;
      std::size_t retry_len = 0;
      if (inner->verify) SSL_get0_ech_retry_configs(ssl, &retry, &retry_len);
      if (retry_len > 0) {
        const std::string hex = hex_lower(ConstByteSpan(retry, retry_len));
        {
          std::lock_guard lock(inner->ech_mutex);
          inner->ech = std::vector<std::uint8_t>(retry, retry + retry_len);
        }
        log::emit(log::Level::Warn, kTlsLogTarget,
                  "ECH rejected by server; rotated to retry_configs \xe2\x80\x94 next connect will use the new key",
                  {log::field("sni", inner->sni), log::field("retry_configs", hex)});
        co_return transport_fail(
            TransportError::tls("boring TLS handshake (ECH rejected; retry_configs=" + hex + "): " + *failed));
      }
    }
    co_return transport_fail(TransportError::tls("boring TLS handshake: " + *failed));
  }

  if (inner->pin) {
    bssl::UniquePtr<X509> leaf(SSL_get_peer_certificate(ssl));
    if (!leaf) co_return transport_fail(TransportError::tls("boring TLS peer did not provide a certificate for pinning"));
    std::uint8_t* der = nullptr;
    const int len = i2d_X509(leaf.get(), &der);
    if (len <= 0) {
      co_return transport_fail(TransportError::tls("boring TLS encode peer certificate for pinning: " + take_error()));
    }
    std::array<std::uint8_t, 32> digest{};
    SHA256(der, static_cast<std::size_t>(len), digest.data());
    OPENSSL_free(der);
    if (digest != *inner->pin) {
      co_return transport_fail(TransportError::tls("server certificate SHA-256 fingerprint mismatch"));
    }
  }

  if (log::enabled(log::Level::Debug, kTlsLogTarget)) {
    log::emit(log::Level::Debug, kTlsLogTarget, "boring TLS handshake complete",
              {log::field("sni", inner->sni), log::field("ech_requested", ech.has_value()),
               log::field("ech_accepted", SSL_ech_accepted(ssl) == 1),
               log::field("tls_version", std::string(SSL_get_version(ssl)))});
  }
  co_return ConnPtr(std::move(stream));
}

}  // namespace quarn::transport
