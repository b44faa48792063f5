#pragma once
// The process-wide default cryptography settings of the general TLS backend:
// the key-exchange groups and cipher suites every TLS context starts from
// unless its own configuration says otherwise.

#include <string>

namespace quarn {

struct TlsProvider {
  // OpenSSL group list, in order of preference.
  std::string groups;
  // TLS 1.3 suites (OpenSSL's SSL_CTX_set_ciphersuites form).
  std::string tls13_ciphersuites;
  // TLS 1.2 suites (OpenSSL's SSL_CTX_set_cipher_list form).
  std::string tls12_cipher_list;
};

// X25519, secp256r1, secp384r1; AES-256-GCM, AES-128-GCM and
// CHACHA20-POLY1305 for TLS 1.3 and for ECDHE with ECDSA or RSA in TLS 1.2.
TlsProvider builtin_tls_provider();

// Initialises the TLS library and installs `provider` as the process-wide
// default. Returns false, keeping the existing one, when a default is
// already installed.
bool install_default_tls_provider(TlsProvider provider = builtin_tls_provider());

// The installed default, or the built-in one when none was installed.
const TlsProvider& default_tls_provider();

}  // namespace quarn
