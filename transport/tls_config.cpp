/*
 * Turns a TlsConfig into a TlsLayer: TlsLayer::create picks the backend, rejects combinations it
 * cannot serve, and for the general backend attaches an OpenSSL context. That context comes from a
 * process-wide cache of weak references, or is built afresh when the configuration has roots or a
 * client certificate of its own. Each built configuration carries its own session cache, which the
 * new-session callback fills through the state attached to the SSL object. The verification and
 * session callbacks run during later handshakes, so they reach their data only through that state
 * or the pointer registered here.
 */
#include "transport/tls_config.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <unordered_map>

#include "common/log.h"
#include "common/text.h"
#include "common/tls_provider.h"
#include "transport/boring_profile.h"
#include "transport/boring_tls.h"
#include "transport/tls_internal.h"

namespace quarn::transport {

// ---- Server names -------------------------------------------------------------

bool is_valid_dns_name(std::string_view text) noexcept {
  constexpr std::size_t kMaxName = 253;
  constexpr std::size_t kMaxLabel = 63;
  if (text.empty() || text.size() > kMaxName) return false;
  // Walk the labels: each label is letters, digits, '-' and '_', does not
  // start or end with '-', and the last one is not all digits.
  std::size_t label_len = 0;
  // Starts true for each label and falls at the first non-digit, so at the end it describes the
  // last label alone.
  bool label_numeric = true;
  char prev = '.';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      // An empty label, as in ".a" or "a..b", or one that ends in '-' is refused as soon as its
      // dot is seen.
      if (label_len == 0 || prev == '-') return false;
      label_len = 0;
      label_numeric = true;
      prev = c;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == '-') {
      if (label_len == 0) return false;
    } else if (!digit && !alpha) {
      return false;
    }
    if (!digit) label_numeric = false;
    // Counts after the increment: the 63rd character of a label passes and the 64th fails.
    if (++label_len > kMaxLabel) return false;
    prev = c;
  }
  // The loop tests for a closing '-' only at a dot, so a name without a trailing dot needs the
  // test once more here.
  if (prev == '-') return false;
  if (label_len == 0) {
    // A trailing dot: the name ended with the label before it, which was
    // checked when the dot was seen; a lone "." has no label at all.
    if (text.size() == 1) return false;
    // Find whether the final label (before the dot) was numeric.
    std::string_view body = text.substr(0, text.size() - 1);
    std::size_t dot = body.rfind('.');
    // For "a.1." the body is "a.1" and the last label "1", which is all digits, so the name is
    // refused just as "a.1" is.
    std::string_view last = dot == std::string_view::npos ? body : body.substr(dot + 1);
    return !std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  }
  return !label_numeric;
}

// Tries a DNS name first, then IPv4, then IPv6. The order cannot misread an address: dotted IPv4
// ends in a numeric label and IPv6 has colons, and the DNS check refuses both. On success exactly
// one of dns_ and ip_ is set, which to_string relies on.
Result<ServerName, std::string> ServerName::parse(std::string_view text) {
  ServerName out;
  if (is_valid_dns_name(text)) {
    out.dns_ = std::string(text);
    return out;
  }
  if (auto v4 = IpAddr::parse_v4(text)) {
    out.ip_ = *v4;
    return out;
  }
  if (auto v6 = IpAddr::parse_v6(text)) {
    out.ip_ = *v6;
    return out;
  }
  return unexpected(std::string("invalid dns name"));
}

std::string ServerName::to_string() const { return ip_ ? ip_->to_string() : dns_; }

// ---- Suites -------------------------------------------------------------------

std::string prefer_aes128_gcm(std::string_view suites) {
  // Splits the list in two and joins it again, keeping the order within each half:
  // "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256" becomes
  // "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384". The AES-256-GCM
  // suites move to the end; nothing is dropped but empty items. The views point into the caller's
  // text, which must live until the join is done.
  std::vector<std::string_view> first;
  std::vector<std::string_view> last;
  while (!suites.empty()) {
    std::size_t colon = suites.find(':');
    // Without a further colon the position is npos, and substr then takes the whole rest as the
    // last item.
    std::string_view item = suites.substr(0, colon);
    suites = colon == std::string_view::npos ? std::string_view{} : suites.substr(colon + 1);
    if (item.empty()) continue;
    const bool aes256 = item.find("AES_256_GCM") != std::string_view::npos ||
                        item.find("AES256-GCM") != std::string_view::npos;
    (aes256 ? last : first).push_back(item);
  }
  std::string out;
  for (auto* list : {&first, &last}) {
    for (std::string_view s : *list) {
      if (!out.empty()) out += ':';
      out += s;
    }
  }
  return out;
}

std::string_view tls_backend_name(TlsBackend backend) noexcept {
  switch (backend) {
    case TlsBackend::General: return "general";
    case TlsBackend::Boring: return "boring";
    case TlsBackend::Reality: return "reality";
  }
  return "general";
}

// ---- Per-connection state and session cache --------------------------------------

int tls_conn_state_index() {
  // Reserved once per process, on first use; a static local is initialised by one thread only. No
  // free callback is registered, so an SSL object does not own the state stored under this index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

namespace {

// Null when no state was attached to the connection; both callbacks below test for that.
TlsConnState* conn_state(SSL* ssl) {
  return static_cast<TlsConnState*>(SSL_get_ex_data(ssl, tls_conn_state_index()));
}

// Hashes the whole DER certificate, not just its public key, so a certificate renewed with the
// same key no longer matches its pin.
Pin sha256_of(X509* cert) {
  Pin out{};
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), out.data(), &len);
  return out;
}

}  // namespace

// Takes ownership of the session, whatever happens next. Each cached name stands once in sessions_
// and once in order_, and take() keeps the two in step.
void SessionCache::put(const std::string& server, SSL_SESSION* session) {
  SslSessionPtr owned(session);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(server);
  if (it != sessions_.end()) {
    // The name keeps its old place in order_: a newer session does not make the entry younger for
    // eviction.
    it->second = std::move(owned);
    return;
  }
  // Evicts the names that were inserted first until there is room for one more, so the map never
  // grows past kCapacity.
  while (sessions_.size() >= kCapacity && !order_.empty()) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  sessions_.emplace(server, std::move(owned));
  order_.push_back(server);
}

// Returns a session the caller owns, or null, which leaves the caller to do a full handshake. A
// TLS 1.3 session leaves the cache with the call; an older one stays and can be taken again.
SslSessionPtr SessionCache::take(const std::string& server) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(server);
  if (it == sessions_.end()) return nullptr;
  SSL_SESSION* s = it->second.get();
  if (!SSL_SESSION_is_resumable(s)) {
    sessions_.erase(it);
    // The find must succeed, since erasing the end iterator is undefined; it does as long as every
    // cached name is also listed in order_.
    order_.erase(std::find(order_.begin(), order_.end(), server));
    return nullptr;
  }
  if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
    // TLS 1.3 tickets are meant for one use.
    SslSessionPtr out = std::move(it->second);
    sessions_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), server));
    return out;
  }
  // The cache keeps its own reference, so the one handed out needs a count of its own; without it
  // both owners would free the same session.
  SSL_SESSION_up_ref(s);
  return SslSessionPtr(s);
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---- Configuration building -------------------------------------------------------

class GeneralTlsConfigBuilder {
 public:
  static TResult<std::shared_ptr<const GeneralTlsConfig>> build(const TlsConfig& config);

 private:
  static int new_session(SSL* ssl, SSL_SESSION* session);
  static int verify_pinned(X509_STORE_CTX* xctx, void* arg);
  static int verify_insecure(X509_STORE_CTX* xctx, void* arg);
  static TResult<void> apply_client_cert(SSL_CTX* ctx, const ClientCertConfig& cc);
};

namespace {

// Signature schemes offered in the ClientHello.
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// One decoded block: `name` is the label from its BEGIN line. `der` may hold a private key, so
// whoever reads key blocks wipes it after use.
struct PemBlock {
  std::string name;
  std::vector<std::uint8_t> der;
};

// The PEM blocks of `text` in order. Text outside blocks is ignored; a block
// that cannot be decoded is an error.
Result<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  // The limit of 64 MiB (67,108,864 bytes) also keeps the size within the int that the BIO call
  // below takes.
  if (text.size() > (64u << 20)) return unexpected(std::string("PEM text too large"));
  // The loop tells the end of the input from a broken block by the last queued error, so older
  // entries must be gone first.
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return unexpected(take_openssl_error());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      // This error is the normal way out: the reader found no further BEGIN line. Text without any
      // block therefore gives an empty list, and the callers decide whether that is a failure.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block
        break;
      }
      BIO_free(bio);
      return unexpected(take_openssl_error("malformed PEM block"));
    }
    PemBlock b;
    b.name = name;
    b.der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));  // may be key material
    blocks.push_back(std::move(b));
  }
  BIO_free(bio);
  return blocks;
}

// The cleanse has to come before clear(), which sets the size to 0 and would leave nothing to
// overwrite. OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised
// away.
void wipe(std::vector<std::uint8_t>& v) {
  OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

}  // namespace

// Encodes the list as TLS carries it, each name behind one length byte: "h2" becomes 02 68 32.
// That byte is why a name must have 1 to 255 bytes. An empty list gives an empty result, and
// build() then sets no ALPN at all.
TResult<std::vector<std::uint8_t>> alpn_wire(const std::vector<std::string>& alpn) {
  std::vector<std::uint8_t> wire;
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) {
      return transport_fail(TransportError::config("alpn: invalid protocol name '" + p + "'"));
    }
    wire.push_back(static_cast<std::uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// OpenSSL calls this when a connection gets a new session, which under TLS 1.3 happens after the
// handshake, once per ticket. The attached state must therefore stay valid while the connection is
// read.
int GeneralTlsConfigBuilder::new_session(SSL* ssl, SSL_SESSION* session) {
  TlsConnState* st = conn_state(ssl);
  if (st == nullptr || st->config == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  // Keep a copy: the connection's own session object is marked unusable
  // when the connection is dropped without close_notify, which must not
  // spoil the ticket for later connections.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) {
    // A failed copy only costs a later resumption. The error queue is cleared because OpenSSL
    // consults it to judge the connection's next read or write.
    ERR_clear_error();
    return 0;
  }
  // put() takes over the copy. The key comes from the connection's state, so take() has to be
  // called with the same text to find it.
  st->config->sessions().put(st->session_key, copy);
  return 0;  // the connection keeps its own reference
}

// Returning 1 accepts whatever chain the server sent, without looking at names, dates or issuers.
int GeneralTlsConfigBuilder::verify_insecure(X509_STORE_CTX*, void*) { return 1; }

// Replaces OpenSSL's own chain check when a pin is set. The pin may name the leaf, which is then
// accepted at once, or another certificate the server sent, which then becomes the sole trust
// anchor for a normal check of the leaf. Returns 1 to accept and 0 to fail the handshake.
int GeneralTlsConfigBuilder::verify_pinned(X509_STORE_CTX* xctx, void* arg) {
  const auto* cfg = static_cast<const GeneralTlsConfig*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsConnState* st = ssl ? conn_state(ssl) : nullptr;
  // Leaves the reason in two places: as text in the connection's state, if there is one, and as a
  // code in the OpenSSL context.
  auto reject = [&](std::string why, int code) {
    if (st != nullptr) st->verify_failure = std::move(why);
    X509_STORE_CTX_set_error(xctx, code);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(xctx);
  if (leaf == nullptr || !cfg->pin()) return reject("server certificate SHA-256 fingerprint mismatch",
                                                    X509_V_ERR_APPLICATION_VERIFICATION);
  const Pin& expected = *cfg->pin();
  // The leaf itself is pinned: accepted without chain, name or time checks.
  if (sha256_of(leaf) == expected) return 1;

  // The peer's chain as received; the leaf comes first.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(xctx);
  const int n = chain ? sk_X509_num(chain) : 0;
  // Skips the leaf when the received chain repeats it in front: for leaf, A, B the search starts
  // at index 1. With no chain n is 0, the loop does not run and the mismatch below is reported.
  int start = (n > 0 && X509_cmp(sk_X509_value(chain, 0), leaf) == 0) ? 1 : 0;
  for (int i = start; i < n; ++i) {
    X509* cand = sk_X509_value(chain, i);
    // The first certificate that matches settles the outcome either way, since every path after
    // this line returns.
    if (sha256_of(cand) != expected) continue;

    // Verify the leaf up to the pinned intermediate, which is the only anchor.
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), cand) != 1) {
      return reject("pinned certificate is not a valid trust anchor: " + take_openssl_error(),
                    X509_V_ERR_APPLICATION_VERIFICATION);
    }
    // Holds borrowed pointers: sk_X509_push adds no reference. That is why only the stack itself
    // is freed afterwards, with sk_X509_free, and not the certificates in it.
    STACK_OF(X509)* preceding = sk_X509_new_null();
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    bool setup = preceding != nullptr && vctx != nullptr;
    // Only the certificates between the leaf and the pinned one serve as intermediates. With the
    // pin at index 3 and start at 1, these are 1 and 2.
    for (int j = start; setup && j < i; ++j) setup = sk_X509_push(preceding, sk_X509_value(chain, j)) > 0;
    setup = setup && X509_STORE_CTX_init(vctx, store.get(), leaf, preceding) == 1 &&
            X509_STORE_CTX_set_default(vctx, "ssl_server") == 1;
    if (setup) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
      // Brings over the verification parameters of the connection, such as an expected host name,
      // so that they also hold for this separate check.
      if (ssl != nullptr) setup = X509_VERIFY_PARAM_set1(param, SSL_get0_param(ssl)) == 1;
      // Lets the chain end at the pinned certificate although it may not be self-signed; without
      // the flag OpenSSL would go on looking for a root. It is set after the copy above so that it
      // is added to the copied flags.
      X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    }
    if (!setup) {
      X509_STORE_CTX_free(vctx);
      sk_X509_free(preceding);
      return reject("pinned certificate verifier setup failed: " + take_openssl_error(),
                    X509_V_ERR_APPLICATION_VERIFICATION);
    }
    const int ok = X509_verify_cert(vctx);
    // Has to be read before the context is freed on the next line.
    const int err = X509_STORE_CTX_get_error(vctx);
    X509_STORE_CTX_free(vctx);
    sk_X509_free(preceding);
    ERR_clear_error();
    if (ok == 1) return 1;
    return reject(std::string("certificate verify failed: ") + X509_verify_cert_error_string(err), err);
  }
  return reject("server certificate SHA-256 fingerprint mismatch", X509_V_ERR_APPLICATION_VERIFICATION);
}

// Loads the client's chain and private key from PEM into `ctx`. Everything is parsed before the
// context is touched. A text that is not readable PEM or holds no key is reported as a
// configuration error; certificates or keys that OpenSSL refuses are reported as TLS errors.
TResult<void> GeneralTlsConfigBuilder::apply_client_cert(SSL_CTX* ctx, const ClientCertConfig& cc) {
  // Certificates: every CERTIFICATE block, in order.
  auto cert_blocks = read_pem_blocks(cc.cert_pem);
  if (!cert_blocks) {
    return transport_fail(TransportError::config("client_cert.cert_pem: PEM parse error: " + cert_blocks.error()));
  }
  std::vector<X509Ptr> certs;
  for (const auto& b : *cert_blocks) {
    // Other blocks are skipped, not refused. The order of the rest matters: the first certificate
    // becomes the client's own and the others its chain.
    if (b.name != "CERTIFICATE") continue;
    auto cert = parse_der_certificate(b.der);
    if (!cert) return transport_fail(TransportError::tls("client cert setup: " + cert.error()));
    certs.push_back(std::move(cert).value());
  }
  if (certs.empty()) return transport_fail(TransportError::tls("client cert setup: no certificate in cert_pem"));

  // Key: the first RSA (PKCS #1), PKCS #8 or EC (SEC 1) private key block.
  auto key_blocks = read_pem_blocks(cc.key_pem);
  if (!key_blocks) {
    return transport_fail(TransportError::config("client_cert.key_pem: PEM parse error: " + key_blocks.error()));
  }
  EvpPkeyPtr key;
  bool found = false;
  std::string key_error;
  // Runs to the end even after a key was found, so that every block read from the key text gets
  // wiped.
  for (auto& b : *key_blocks) {
    int type = 0;
    if (b.name == "RSA PRIVATE KEY") {
      // PKCS #1 and SEC 1 keys do not name their algorithm the way PKCS #8 does, so the label
      // supplies the type. For "PRIVATE KEY" the type stays 0 and the decoder below detects it
      // from the data.
      type = EVP_PKEY_RSA;
    } else if (b.name == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
    } else if (b.name != "PRIVATE KEY") {
      wipe(b.der);
      continue;
    }
    if (!found) {
      // Set before decoding, so a first key that is broken fails the setup instead of letting a
      // later one take its place.
      found = true;
      ERR_clear_error();
      // The d2i functions advance the pointer they are given, hence a copy.
      const unsigned char* p = b.der.data();
      const long len = static_cast<long>(b.der.size());
      key.reset(type != 0 ? d2i_PrivateKey(type, nullptr, &p, len) : d2i_AutoPrivateKey(nullptr, &p, len));
      if (!key) key_error = take_openssl_error("invalid private key");
    }
    wipe(b.der);
  }
  if (!found) {
    return transport_fail(TransportError::config("client_cert.key_pem: PEM parse error: no private key found"));
  }
  if (!key) return transport_fail(TransportError::tls("client cert setup: " + key_error));

  ERR_clear_error();
  // The context takes references of its own here and in the next two calls, so the local owners
  // may release theirs on return. The final check makes sure that the key belongs to the first
  // certificate.
  bool ok = SSL_CTX_use_certificate(ctx, certs[0].get()) == 1;
  for (std::size_t i = 1; ok && i < certs.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, certs[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) return transport_fail(TransportError::tls("client cert setup: " + take_openssl_error()));
  return {};
}

// Builds a complete client context step by step; the first failure returns and drops the
// half-built configuration with its context. Once returned, the configuration is const and may be
// shared by many layers and connections.
TResult<std::shared_ptr<const GeneralTlsConfig>> GeneralTlsConfigBuilder::build(const TlsConfig& config) {
  auto alpn = alpn_wire(config.alpn);
  if (!alpn) return transport_fail(std::move(alpn).error());

  ERR_clear_error();
  auto cfg = std::make_shared<GeneralTlsConfig>();
  cfg->ctx_.reset(SSL_CTX_new_ex(nullptr, nullptr, TLS_client_method()));
  SSL_CTX* ctx = cfg->ctx_.get();
  if (ctx == nullptr) return transport_fail(TransportError::tls("client context setup: " + take_openssl_error()));

  // Cryptographic provider: the process-wide groups and suites, AES-128-GCM
  // preferred over AES-256-GCM.
  const TlsProvider& provider = default_tls_provider();
  // OpenSSL sets TLS 1.3 suites and older ciphers through separate calls, so each list is
  // reordered by itself.
  const std::string tls13 = prefer_aes128_gcm(provider.tls13_ciphersuites);
  const std::string tls12 = prefer_aes128_gcm(provider.tls12_cipher_list);
  if (SSL_CTX_set1_groups_list(ctx, provider.groups.c_str()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1 || SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes) != 1) {
    return transport_fail(TransportError::tls("crypto provider setup: " + take_openssl_error()));
  }

  // Protocol versions: TLS 1.2 and TLS 1.3.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return transport_fail(TransportError::tls("protocol versions setup: " + take_openssl_error()));
  }
  // With renegotiation and compression off, and AUTO_RETRY set below, a blocking-style read goes
  // on by itself after a record without application data.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);

  // Server-certificate verification; the first that applies wins.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* builtin = builtin_root_store();
  // The pin comes first, so a configuration with both a pin and skip_cert_verify still checks the
  // pin.
  if (config.pin) {
    if (builtin == nullptr) {
      return transport_fail(TransportError::config("certificate pin verifier setup: no built-in roots"));
    }
    cfg->verify_ = GeneralTlsConfig::Verify::Pinned;
    cfg->pin_ = *config.pin;
    // The set1 form adds a reference, so the built-in store stays shared between all contexts and
    // must not be changed through this one.
    SSL_CTX_set1_cert_store(ctx, builtin);
    // The context keeps a bare pointer back to the configuration that owns it. An SSL object keeps
    // only the context alive, so the configuration must also be held until the handshake is over.
    SSL_CTX_set_cert_verify_callback(ctx, &GeneralTlsConfigBuilder::verify_pinned, cfg.get());
  } else if (config.skip_cert_verify) {
    cfg->verify_ = GeneralTlsConfig::Verify::Insecure;
    SSL_CTX_set_cert_verify_callback(ctx, &GeneralTlsConfigBuilder::verify_insecure, nullptr);
  } else if (config.additional_roots.empty()) {
    if (builtin == nullptr) return transport_fail(TransportError::config("built-in trust roots unavailable"));
    SSL_CTX_set1_cert_store(ctx, builtin);
  } else {
    // Extra roots go into a private copy; adding them to the shared store would make every other
    // configuration trust them.
    auto store = copy_builtin_root_store();
    if (!store) return transport_fail(TransportError::config("additional_roots: invalid CA cert: " + store.error()));
    for (const auto& der : config.additional_roots) {
      auto cert = parse_der_certificate(der);
      if (!cert) return transport_fail(TransportError::config("additional_roots: invalid CA cert: " + cert.error()));
      ERR_clear_error();
      if (X509_STORE_add_cert(store->get(), cert->get()) != 1) {
        return transport_fail(TransportError::config("additional_roots: invalid CA cert: " + take_openssl_error()));
      }
    }
    SSL_CTX_set_cert_store(ctx, store->release());  // the context takes ownership
  }

  // Client authentication.
  if (config.client_cert) {
    auto applied = apply_client_cert(ctx, *config.client_cert);
    if (!applied) return transport_fail(std::move(applied).error());
  }

  // ALPN (note: SSL_CTX_set_alpn_protos returns 0 on success).
  if (!alpn->empty() && SSL_CTX_set_alpn_protos(ctx, alpn->data(), static_cast<unsigned>(alpn->size())) != 0) {
    return transport_fail(TransportError::tls("alpn setup: " + take_openssl_error()));
  }

  // Session resumption: tickets are kept per configuration and server name.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // With the internal store off, OpenSSL keeps no client sessions itself; this callback is what
  // puts them into the cache of the configuration.
  SSL_CTX_sess_set_new_cb(ctx, &GeneralTlsConfigBuilder::new_session);

  return std::shared_ptr<const GeneralTlsConfig>(std::move(cfg));
}

TResult<std::shared_ptr<const GeneralTlsConfig>> build_general_tls_config(const TlsConfig& config) {
  return GeneralTlsConfigBuilder::build(config);
}

// ---- Configuration cache ----------------------------------------------------------

namespace {

// Holds what tells two cacheable configurations apart. Roots and client certificates are absent
// because create() never caches a configuration that has them, and the server name because it
// lives in the layer. Any new option that changes the built context has to be added here or bypass
// the cache in the same way.
struct CacheKey {
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;
  std::optional<Pin> pin;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t seed;
  std::size_t operator()(const CacheKey& k) const noexcept {
    std::size_t h = seed;
    // Each step depends on the hash so far, so the same ALPN names in another order normally hash
    // differently, in line with the ordered comparison of the keys.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const auto& a : k.alpn) mix(std::hash<std::string>{}(a));
    mix(k.alpn.size());
    mix(k.skip_cert_verify ? 1 : 2);
    if (k.pin) {
      mix(std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(k.pin->data()), k.pin->size())));
    }
    return h;
  }
};

// Weak references let a configuration, and the sessions it holds, go away with its last user; the
// map alone keeps nothing alive.
struct ConfigCache {
  std::mutex mutex;
  std::unordered_map<CacheKey, std::weak_ptr<const GeneralTlsConfig>, CacheKeyHash> map;

  // The random seed makes the hash values differ between processes.
  ConfigCache() : map(16, CacheKeyHash{std::random_device{}()}) {}
};

ConfigCache& config_cache() {
  // Left allocated on purpose, so code that still runs while statics are destroyed finds a working
  // cache.
  static ConfigCache* cache = new ConfigCache();  // never destroyed
  return *cache;
}

TResult<std::shared_ptr<const GeneralTlsConfig>> cached_general_config(const TlsConfig& config) {
  CacheKey key{config.alpn, config.skip_cert_verify, config.pin};
  ConfigCache& cache = config_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) {
      if (auto live = it->second.lock()) return live;
    }
    // Every miss sweeps out the dead entries, so they do not pile up as configurations come and
    // go.
    std::erase_if(cache.map, [](const auto& entry) { return entry.second.expired(); });
  }
  // Built without the lock: two builders may race, the first to store wins.
  auto built = build_general_tls_config(config);
  if (!built) return built;
  std::lock_guard lock(cache.mutex);
  auto& slot = cache.map[std::move(key)];
  // The slot may be new, expired or filled by another builder meanwhile. In the last case this
  // thread's result is dropped and the stored one returned, so both callers share one session
  // cache.
  if (auto live = slot.lock()) return live;
  slot = *built;
  return built;
}

void debug_boring_choice(std::string_view message, const TlsConfig& c) {
  // Returns before any formatting, so the texts cost nothing unless debug logging is on.
  if (!log::enabled(log::Level::Debug, kTlsLogTarget)) return;
  const std::string fp = c.fingerprint ? fmt::format("Some({})", quote_debug(*c.fingerprint)) : "None";
  const std::string sni = c.sni ? fmt::format("Some({})", quote_debug(*c.sni)) : "None";
  log::emit(log::Level::Debug, kTlsLogTarget, message,
            {log::Field{"fingerprint", fp, log::FieldKind::Value}, log::field("ech", c.ech.has_value()),
             log::Field{"sni", sni, log::FieldKind::Value}});
}

void debug_reality_boring_choice(const TlsConfig& c) {
  if (!log::enabled(log::Level::Debug, kTlsLogTarget)) return;
  const std::string fp = c.fingerprint ? fmt::format("Some({})", quote_debug(*c.fingerprint)) : "None";
  const std::string sni = c.sni ? fmt::format("Some({})", quote_debug(*c.sni)) : "None";
  log::emit(log::Level::Debug, kTlsLogTarget, "REALITY TLS: will use BoringSSL backend (lazy init)",
            {log::Field{"fingerprint", fp, log::FieldKind::Value}, log::Field{"sni", sni, log::FieldKind::Value}});
}

}  // namespace

TlsConfigCacheStats general_tls_config_cache_stats() {
  ConfigCache& cache = config_cache();
  std::lock_guard lock(cache.mutex);
  TlsConfigCacheStats stats;
  stats.entries = cache.map.size();
  // Expired entries stay in the map until the next miss, so `alive` can be lower than `entries`.
  for (const auto& entry : cache.map) stats.alive += entry.second.expired() ? 0 : 1;
  return stats;
}

// ---- Layer construction ----------------------------------------------------------

const std::shared_ptr<const GeneralTlsConfig>& TlsLayer::general_config() const noexcept {
  // A lasting empty pointer to refer to, since the function returns a reference and the other
  // backends have no general configuration.
  static const std::shared_ptr<const GeneralTlsConfig> none;
  if (const auto* g = std::get_if<GeneralTlsInner>(&inner_)) return g->config;
  return none;
}

// Tests the cases in a fixed order: REALITY on BoringSSL, native REALITY, fingerprint or ECH on
// BoringSSL, and last the general backend. Each test relies on the earlier ones having returned.
// No connection is made here; configuration mistakes come back as errors.
TResult<TlsLayer> TlsLayer::create(TlsConfig config) {
  if (config.pin && config.reality) {
    return transport_fail(TransportError::config("certificate pinning cannot be combined with REALITY"));
  }

  if (config.reality && config.reality->engine == RealityEngine::Boring) {
    auto valid = BoringInner::validate(config);
    if (!valid) return transport_fail(std::move(valid).error());
    debug_reality_boring_choice(config);
    // The configuration has only been validated so far; the BoringSSL side is set up on first use.
    // The shared pointer lets copies of the layer share that one setup.
    return TlsLayer(BoringTlsPending{config, std::make_shared<LazyBoringInner>(config)});
  }

  if (config.reality) {
    if (!config.sni) {
      return transport_fail(
          TransportError::config("Reality TLS requires sni to be Some; set `servername` or `server`."));
    }
    if (config.ech) {
      return transport_fail(
          TransportError::config("reality-opts cannot be combined with ech-opts on the same TLS layer"));
    }
    if (config.client_cert) {
      return transport_fail(TransportError::config("Reality TLS client certificates are not supported"));
    }
    // Unlike the conflicts above, this option only draws a warning and the layer is still created.
    if (config.skip_cert_verify) {
      log::warn(kTlsLogTarget,
                "skip-cert-verify=true is ignored for Reality TLS; Reality HMAC authentication is still required");
    }
    if (!config.fingerprint) {
      return transport_fail(TransportError::config("Reality TLS requires client-fingerprint: chrome"));
    }
    if (*config.fingerprint != "chrome") {
      return transport_fail(TransportError::config(
          "Reality TLS: unsupported client-fingerprint '" + *config.fingerprint +
          "'; the native Reality ClientHello currently supports only 'chrome'"));
    }
    // The decoy-verification trust store: built-in roots plus the extras.
    auto store = copy_builtin_root_store();
    if (!store) return transport_fail(TransportError::config("Reality decoy verifier setup: " + store.error()));
    // Loading every extra root at this point makes a malformed one fail the creation of the layer,
    // with an error that names the option.
    for (const auto& der : config.additional_roots) {
      auto cert = parse_der_certificate(der);
      if (!cert) {
        return transport_fail(TransportError::config(
            "additional_roots: invalid CA cert for Reality decoy verification: " + cert.error()));
      }
      ERR_clear_error();
      if (X509_STORE_add_cert(store->get(), cert->get()) != 1) {
        return transport_fail(TransportError::config(
            "additional_roots: invalid CA cert for Reality decoy verification: " + take_openssl_error()));
      }
    }
    log::debug(kTlsLogTarget,
               "REALITY TLS: will use the native engine; its ClientHello has a fixed shape of its own, not Chrome's");
    RealityTlsPending pending;
    pending.server_name = *config.sni;
    // The default list goes into pending.alpn only; pending.config keeps the empty list it was
    // given. Both this line and the one above must read `config` before it is moved from below.
    pending.alpn = config.alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : config.alpn;
    pending.config = std::move(config);
    return TlsLayer(std::move(pending));
  }

  if (config.fingerprint || config.ech) {
    auto valid = BoringInner::validate(config);
    if (!valid) return transport_fail(std::move(valid).error());
    debug_boring_choice("TLS: will use BoringSSL backend (lazy init)", config);
    return TlsLayer(BoringTlsPending{config, std::make_shared<LazyBoringInner>(config)});
  }

  // The general backend.
  if (!config.sni) {
    return transport_fail(TransportError::config(
        "TlsLayer requires sni to be Some; None is reserved for non-TLS paths. quarn-config must resolve the "
        "effective SNI before constructing TlsLayer."));
  }
  auto name = ServerName::parse(*config.sni);
  if (!name) {
    return transport_fail(TransportError::config("invalid SNI '" + *config.sni + "': " + name.error()));
  }
  // These two options are not part of the cache key, so such a configuration gets a context of its
  // own, and with it a session cache that no other layer shares.
  const bool unique = !config.additional_roots.empty() || config.client_cert.has_value();
  auto built = unique ? build_general_tls_config(config) : cached_general_config(config);
  if (!built) return transport_fail(std::move(built).error());
  return TlsLayer(GeneralTlsInner{std::move(name).value(), std::move(built).value()});
}

}  // namespace quarn::transport
