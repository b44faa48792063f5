/*
 * Parses the embedded PEM bundle once into a process-wide OpenSSL store and lends, copies or
 * counts its certificates. builtin_roots does the parsing behind a once flag, and the functions
 * that need the store reach it through builtin_root_store, where null means it could not be
 * created. Test roots join that same store at run time and are also recorded and passed to
 * followers under a separate mutex, so stores kept elsewhere can stay in step.
 */
#include "transport/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>
#include <vector>

#include "transport/ssl_error_text.h"
#include "transport/tls_internal.h"

namespace quarn::transport {

namespace detail {
// Generated from the system CA bundle (embed_ca_bundle.cmake).
extern const char kCaBundlePem[];
extern const std::size_t kCaBundlePemSize;
}  // namespace detail

std::string take_openssl_error(std::string_view fallback) {
  return drain_ssl_errors(
      [](const char** data, int* flags) { return ERR_get_error_all(nullptr, nullptr, nullptr, data, flags); },
      [](unsigned long code) { return ERR_reason_error_string(code); }, ERR_TXT_STRING, fallback);
}

Result<X509Ptr, std::string> parse_der_certificate(ConstByteSpan der) {
  ERR_clear_error();
  if (der.empty()) return unexpected(std::string("empty certificate"));
  // Sizes up to 1048576 bytes pass; the bound also keeps the cast to long below from overflowing.
  if (der.size() > 1u << 20) return unexpected(std::string("certificate too large"));
  const unsigned char* p = der.data();
  // d2i_X509 advances p past the bytes it consumed. With a 900-byte certificate in a 905-byte
  // span, p stops 5 bytes short of the end and the input is refused below.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return unexpected(take_openssl_error("invalid DER certificate"));
  if (p != der.data() + der.size()) return unexpected(std::string("trailing data after certificate"));
  return cert;
}

namespace {

struct BuiltinRoots {
  X509_STORE* store = nullptr;
};

BuiltinRoots& builtin_roots() {
  static BuiltinRoots roots;
  static std::once_flag once;
  // A failed allocation leaves the store null for good, since the once flag is spent when the
  // lambda returns.
  std::call_once(once, [] {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return;
    BIO* bio = BIO_new_mem_buf(detail::kCaBundlePem, static_cast<int>(detail::kCaBundlePemSize));
    if (bio != nullptr) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // takes its own reference
        X509_free(cert);
      }
      BIO_free(bio);
    }
    ERR_clear_error();  // the end of the bundle leaves a "no start line"
    roots.store = store;
  });
  return roots;
}

template <class F>
void for_each_store_cert(X509_STORE* store, F&& f) {
  // The lock is held while f runs, so f must not call anything that locks the same store again.
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509_OBJECT* obj = sk_X509_OBJECT_value(objs, i);
    if (X509_OBJECT_get_type(obj) == X509_LU_X509) f(X509_OBJECT_get0_X509(obj));
  }
  X509_STORE_unlock(store);
}

}  // namespace

X509_STORE* builtin_root_store() { return builtin_roots().store; }

Result<X509StorePtr, std::string> copy_builtin_root_store() {
  X509StorePtr copy(X509_STORE_new());
  X509_STORE* src = builtin_root_store();
  if (!copy || src == nullptr) return unexpected(take_openssl_error("cannot create a trust store"));
  std::vector<X509*> certs;
  // References are collected under the source's lock and added to the copy after it is released.
  // The loop below runs on after a failed add so that the remaining references are still dropped.
  for_each_store_cert(src, [&](X509* c) {
    X509_up_ref(c);
    certs.push_back(c);
  });
  bool ok = true;
  for (X509* c : certs) {
    if (ok && X509_STORE_add_cert(copy.get(), c) != 1) ok = false;
    X509_free(c);
  }
  if (!ok) return unexpected(take_openssl_error("cannot copy the built-in roots"));
  return copy;
}

std::string_view builtin_roots_pem() noexcept { return {detail::kCaBundlePem, detail::kCaBundlePemSize}; }

std::size_t builtin_root_count() {
  X509_STORE* store = builtin_root_store();
  if (store == nullptr) return 0;
  std::size_t n = 0;
  for_each_store_cert(store, [&](X509*) { ++n; });
  return n;
}

namespace {

struct TestRoots {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> added;
  std::vector<std::function<void(ConstByteSpan)>> sinks;
};

TestRoots& test_roots() {
  static TestRoots roots;
  return roots;
}

}  // namespace

Result<void, std::string> add_test_root(ConstByteSpan der) {
  auto cert = parse_der_certificate(der);
  if (!cert) return unexpected(std::move(cert).error());
  X509_STORE* store = builtin_root_store();
  if (store == nullptr) return unexpected(std::string("built-in trust store unavailable"));
  ERR_clear_error();
  if (X509_STORE_add_cert(store, cert->get()) != 1) return unexpected(take_openssl_error());
  TestRoots& roots = test_roots();
  // Recording and notifying share one lock with follow_test_roots, so a follower gets a given
  // addition either in the returned list or through its sink, not both. A sink must not call back
  // into these two functions, because the mutex is not recursive.
  std::lock_guard lock(roots.mutex);
  roots.added.emplace_back(der.begin(), der.end());
  for (const auto& sink : roots.sinks) sink(der);
  return {};
}

std::vector<std::vector<std::uint8_t>> follow_test_roots(std::function<void(ConstByteSpan der)> sink) {
  TestRoots& roots = test_roots();
  std::lock_guard lock(roots.mutex);
  roots.sinks.push_back(std::move(sink));
  return roots.added;
}

}  // namespace quarn::transport
