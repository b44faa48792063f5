// The fingerprint backend's trust stores: one shared store of the built-in
// roots, built once, and fresh stores for layers with additional roots.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "transport/boring_internal.h"
#include "transport/ssl_error_text.h"
#include "transport/tls_roots.h"

namespace quarn::transport::boring {

std::string take_error(std::string_view fallback) {
  return drain_ssl_errors(
      [](const char** data, int* flags) { return ERR_get_error_line_data(nullptr, nullptr, data, flags); },
      [](std::uint32_t code) { return ERR_reason_error_string(code); }, ERR_TXT_STRING, fallback);
}

namespace {

// The built-in roots are fixed data: a failure here is a fault of the build,
// not of any input.
[[noreturn]] void root_store_fault(std::string_view step) {
  std::fprintf(stderr, "boring root store: %.*s: %s\n", static_cast<int>(step.size()), step.data(),
               take_error().c_str());
  std::abort();
}

// Adds every certificate of the embedded bundle; `fail` decides what a bad one
// does.
template <class Fail>
void add_builtin_roots(X509_STORE* store, Fail&& fail) {
  const std::string_view pem = builtin_roots_pem();
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), pem.size()));
  if (!bio) fail("Mozilla CA certificate is invalid: ");
  while (true) {
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const std::uint32_t err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the bundle
        return;
      }
      fail("Mozilla CA certificate is invalid: ");
      return;
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) fail("cannot add Mozilla CA certificate: ");
  }
}

X509_STORE* build_shared_store() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) root_store_fault("X509_STORE_new");
  add_builtin_roots(store, [](std::string_view step) { root_store_fault(step); });
  auto add_der = [store](ConstByteSpan der) {
    const std::uint8_t* p = der.data();
    bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();
  };
  for (const auto& der : follow_test_roots(add_der)) add_der(der);
  return store;
}

}  // namespace

bssl::UniquePtr<X509_STORE> shared_root_store() {
  static X509_STORE* const store = build_shared_store();
  X509_STORE_up_ref(store);
  return bssl::UniquePtr<X509_STORE>(store);
}

TResult<bssl::UniquePtr<X509_STORE>> root_store_with_additional(
    const std::vector<std::vector<std::uint8_t>>& additional) {
  if (additional.empty()) return shared_root_store();
  ERR_clear_error();
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store) return transport_fail(TransportError::config("boring: X509_STORE_new: " + take_error()));
  std::string failed;
  add_builtin_roots(store.get(), [&](std::string_view step) {
    if (failed.empty()) failed = std::string(step) + take_error();
  });
  if (!failed.empty()) return transport_fail(TransportError::config(failed));
  for (const auto& der : additional) {
    const std::uint8_t* p = der.data();
    bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
      return transport_fail(TransportError::config("additional_roots: invalid CA cert (boring): " +
                                                   take_error(cert ? "trailing data after certificate"
                                                                   : "invalid DER certificate")));
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return transport_fail(TransportError::config("additional_roots: add_cert (boring): " + take_error()));
    }
  }
  return store;
}

std::size_t store_size(X509_STORE* store) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (std::size_t i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

}  // namespace quarn::transport::boring
