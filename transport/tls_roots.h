#pragma once
// The built-in web trust roots of the general TLS backend: the system CA
// bundle, embedded when the library is built and parsed on first use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/result.h"

namespace quarn::transport {

// The embedded PEM bundle, as it was at build time.
std::string_view builtin_roots_pem() noexcept;

// Number of certificates in the built-in trust store (parses the bundle on
// the first call).
std::size_t builtin_root_count();

// Adds one DER-encoded certificate to the built-in trust store, for tests
// that need a private CA trusted through the shared configurations. Every
// configuration that uses the built-in store sees it from then on. The error
// text says why the certificate was refused.
Result<void, std::string> add_test_root(ConstByteSpan der);

// For the other trust stores built from the built-in roots (the fingerprint
// backend's): returns the roots added with add_test_root so far and calls
// `sink` with each one added from then on.
std::vector<std::vector<std::uint8_t>> follow_test_roots(std::function<void(ConstByteSpan der)> sink);

}  // namespace quarn::transport
