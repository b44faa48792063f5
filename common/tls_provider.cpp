#include "common/tls_provider.h"

#include <openssl/ssl.h>

#include <atomic>
#include <memory>

namespace quarn {

namespace {
std::atomic<const TlsProvider*> g_provider{nullptr};
}

TlsProvider builtin_tls_provider() {
  return TlsProvider{
      "X25519:P-256:P-384",
      "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
  };
}

bool install_default_tls_provider(TlsProvider provider) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  auto owned = std::make_unique<const TlsProvider>(std::move(provider));
  const TlsProvider* expected = nullptr;
  if (!g_provider.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) return false;
  owned.release();  // lives until the process ends
  return true;
}

const TlsProvider& default_tls_provider() {
  static const TlsProvider builtin = builtin_tls_provider();
  const TlsProvider* p = g_provider.load(std::memory_order_acquire);
  return p ? *p : builtin;
}

}  // namespace quarn
