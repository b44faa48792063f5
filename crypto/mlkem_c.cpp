// C entry points of ML-KEM-768 for the X25519MLKEM768 key share of our
// BoringSSL patch (third_party/boringssl/patches); they return 1 on success.
#include <cstring>

#include "crypto/mlkem.h"

using namespace quarn::crypto;

extern "C" {

// The caller supplies buffers of exactly the declared sizes, since C array parameters carry no
// length. The copies exist because the C++ functions take std::array references.
int QUARN_mlkem768_keygen(const std::uint8_t d[32], const std::uint8_t z[32], std::uint8_t ek[1184],
                          std::uint8_t dk[2400]) {
  mlkem768::Seed ds, zs;
  std::memcpy(ds.data(), d, ds.size());
  std::memcpy(zs.data(), z, zs.size());
  mlkem768::EncapsKey e;
  mlkem768::DecapsKey k;
  mlkem768::keygen(ds, zs, e, k);
  std::memcpy(ek, e.data(), e.size());
  std::memcpy(dk, k.data(), k.size());
  std::memset(k.data(), 0, k.size());
  return 1;
}

int QUARN_mlkem768_encaps(const std::uint8_t* ek, std::size_t ek_len, const std::uint8_t m[32], std::uint8_t ct[1088],
                          std::uint8_t shared[32]) {
  mlkem768::Seed ms;
  std::memcpy(ms.data(), m, ms.size());
  mlkem768::Ciphertext c;
  mlkem768::SharedKey key;
  // A key of the wrong length or with a coefficient out of range returns 0 and leaves ct and
  // shared untouched.
  if (!mlkem768::encaps({ek, ek_len}, ms, c, key)) return 0;
  std::memcpy(ct, c.data(), c.size());
  std::memcpy(shared, key.data(), key.size());
  return 1;
}

int QUARN_mlkem768_decaps(const std::uint8_t dk[2400], const std::uint8_t* ct, std::size_t ct_len,
                          std::uint8_t shared[32]) {
  mlkem768::SharedKey key;
  // dk has no length argument, so 2400 readable bytes are assumed, while ct_len is checked. A
  // ciphertext that fails re-encryption still returns 1, with the rejection key in shared.
  if (!mlkem768::decaps({dk, mlkem768::kDecapsKeyBytes}, {ct, ct_len}, key)) return 0;
  std::memcpy(shared, key.data(), key.size());
  return 1;
}

}  // extern "C"
