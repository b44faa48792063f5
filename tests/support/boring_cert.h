// A throwaway self-signed P-256 certificate made with the prefixed BoringSSL,
// for the tests compiled against its headers (the OpenSSL side has
// tests/transport/test_pki.h).
#pragma once

#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <utility>

namespace quarn::test_support {

// Results of the library calls are not checked. The caller owns both returned objects.
inline std::pair<bssl::UniquePtr<X509>, bssl::UniquePtr<EVP_PKEY>> boring_self_signed(const char* common_name) {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // The key object takes over the EC key, hence release(); keeping it in both would free it twice.
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until an hour ahead, so a fresh certificate is already in force.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>(common_name), -1, -1,
                             0);
  // Issuer and subject are the same name, as self-signing requires.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(cert), std::move(key)};
}

}  // namespace quarn::test_support
