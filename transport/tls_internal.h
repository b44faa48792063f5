#pragma once
// Internals shared by the general TLS backend's sources: OpenSSL handles, the
// built client configuration and error-text helpers. Only the transport
// library includes this header.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/async.h"
#include "common/result.h"

namespace quarn::transport {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct SslSessionFree {
  void operator()(SSL_SESSION* p) const noexcept { SSL_SESSION_free(p); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

using Pin = std::array<std::uint8_t, 32>;

// The reasons on this thread's OpenSSL error queue, oldest first, joined
// with ": "; `fallback` when the queue is empty. Empties the queue.
std::string take_openssl_error(std::string_view fallback = "unknown TLS library error");

// Parses one DER certificate; the error is the library's reason.
Result<X509Ptr, std::string> parse_der_certificate(ConstByteSpan der);

// The built-in trust store (parsed on first use, lives until exit). The
// pointer is borrowed; take a reference with X509_STORE_up_ref to share it.
X509_STORE* builtin_root_store();

// A new store holding every built-in root (extra certificates are added by
// the caller).
Result<X509StorePtr, std::string> copy_builtin_root_store();

// TLS session tickets remembered per server name, for resumption by later
// connections made with the same configuration.
class SessionCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Takes ownership of `session`.
  void put(const std::string& server, SSL_SESSION* session);
  // A session to resume with, or null. TLS 1.3 tickets are handed out once.
  SslSessionPtr take(const std::string& server);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SslSessionPtr> sessions_;
  std::deque<std::string> order_;  // insertion order, for eviction
};

// A built client configuration of the general backend, shared read-only by
// every connection of the layers that use it.
class GeneralTlsConfig {
 public:
  enum class Verify : std::uint8_t { Standard, Pinned, Insecure };

  SSL_CTX* ctx() const noexcept { return ctx_.get(); }
  Verify verify() const noexcept { return verify_; }
  const std::optional<Pin>& pin() const noexcept { return pin_; }
  SessionCache& sessions() const noexcept { return sessions_; }

 private:
  friend class GeneralTlsConfigBuilder;

  SslCtxPtr ctx_;
  Verify verify_ = Verify::Standard;
  std::optional<Pin> pin_;
  mutable SessionCache sessions_;
};

// Per-connection state reachable from OpenSSL callbacks (SSL ex_data).
struct TlsConnState {
  const GeneralTlsConfig* config = nullptr;
  std::string session_key;    // the server name text
  std::string verify_failure; // set by our verifiers when they reject
};

// The ex_data index of TlsConnState on SSL objects.
int tls_conn_state_index();

}  // namespace quarn::transport
