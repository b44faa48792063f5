// The readers of REALITY server bytes: the native engine's ServerHello,
// Certificate and CertificateVerify readers and the leaf reader of the
// scheme. No crash and no read past the input on any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/reality_auth.h"
#include "transport/reality_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::transport;
  const std::span<const std::uint8_t> in(data, size);
  (void)reality_native::check_server_hello(in);
  auto chain = reality_native::parse_certificate_message(in);
  (void)reality::read_leaf(in);
  if (chain) {
    for (const auto& der : *chain) {
      (void)reality::read_leaf(der);
      (void)reality::verify_leaf(reality::AuthKey{}, der);
    }
  }
  // The first half as a leaf, the rest as a CertificateVerify body.
  (void)reality_native::check_certificate_verify(in.first(size / 2), in.subspan(size / 2));
  return 0;
}
