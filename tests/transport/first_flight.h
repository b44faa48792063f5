// The first flight a BoringSSL client writes, for the tests compiled
// against the prefixed BoringSSL headers.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

namespace quarn::transport::testing {

// Runs the client handshake of `ssl` into a BIO pair: the ClientHello it
// writes first, as a handshake message without its record header (empty
// when it wrote nothing).
inline std::vector<std::uint8_t> first_client_hello(SSL* ssl) {
  BIO* internal = nullptr;
  BIO* network = nullptr;
  BIO_new_bio_pair(&internal, 0, &network, 0);
  SSL_set_bio(ssl, internal, internal);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::vector<std::uint8_t> record(1 << 16);
  const int n = BIO_read(network, record.data(), static_cast<int>(record.size()));
  BIO_free(network);
  if (n < 5) return {};
  return std::vector<std::uint8_t>(record.begin() + 5, record.begin() + n);
}

}  // namespace quarn::transport::testing
