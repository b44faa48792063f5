#pragma once
// BoringSSL types of the fingerprint backend. Included only by the
// transport/boring_*.cpp sources and their tests, which are compiled against
// the prefixed BoringSSL headers and never include an OpenSSL header.

#include <openssl/base.h>
#include <openssl/err.h>
#include <openssl/is_boringssl.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "transport/error.h"

namespace quarn::transport::boring {

// BoringSSL's error queue as one text ("a: b"), emptied; `fallback` when empty.
std::string take_error(std::string_view fallback = "unknown BoringSSL error");

// The shared store of the built-in roots (and the roots tests add with
// add_test_root), built on first use. The caller gets its own reference.
bssl::UniquePtr<X509_STORE> shared_root_store();

// The shared store when `additional` is empty; otherwise a fresh store of the
// built-in roots followed by each additional DER certificate.
TResult<bssl::UniquePtr<X509_STORE>> root_store_with_additional(
    const std::vector<std::vector<std::uint8_t>>& additional);

// Number of certificates in a store.
std::size_t store_size(X509_STORE* store);

}  // namespace quarn::transport::boring
