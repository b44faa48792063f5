// Compiled against the prefixed BoringSSL headers (no OpenSSL header here).
#include <gtest/gtest.h>

#include "transport/boring_internal.h"
#include "transport/tls_roots.h"

namespace quarn::transport::boring {
namespace {

TEST(BoringRoots, SharedStoreHoldsTheBuiltInRoots) {
  auto a = shared_root_store();
  auto b = shared_root_store();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());  // one store, a reference per user
  EXPECT_GT(store_size(a.get()), 100u);
  EXPECT_EQ(store_size(a.get()), builtin_root_count());
}

TEST(BoringRoots, NoAdditionalRootsShareTheStore) {
  auto shared = shared_root_store();
  auto r = root_store_with_additional({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), shared.get());
}

TEST(BoringRoots, AdditionalRootErrors) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "invalid config: additional_roots: invalid CA cert (boring): "},
      {{0x30, 0x03, 0x02, 0x01, 0x05}, "invalid config: additional_roots: invalid CA cert (boring): "},
      {{0x04, 0x00}, "invalid config: additional_roots: invalid CA cert (boring): "},
  };
  for (const auto& [der, prefix] : cases) {
    auto r = root_store_with_additional({der});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Config);
    EXPECT_EQ(r.error().to_string().rfind(prefix, 0), 0u) << r.error().to_string();
    EXPECT_EQ(ERR_peek_error(), 0u);  // the error queue was taken
  }
}

TEST(BoringRoots, AdditionalRootsGetAFreshStore) {
  // The first built-in root, as DER, is a valid additional root.
  const std::string_view pem = builtin_roots_pem();
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), pem.size()));
  bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  std::uint8_t* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  ASSERT_GT(len, 0);
  std::vector<std::uint8_t> bytes(der, der + len);
  OPENSSL_free(der);
  auto r = root_store_with_additional({bytes});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(r->get(), shared_root_store().get());
  EXPECT_EQ(store_size(r->get()), builtin_root_count());
}

}  // namespace
}  // namespace quarn::transport::boring
