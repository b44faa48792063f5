// Leaf certificates as a REALITY server issues them, written as DER by hand
// with the prefixed BoringSSL's CBB: an Ed25519 key whose signature field is
// whatever the test asks for (the HMAC, or a wrong length), optionally with
// a first extension (the ML-DSA-65 signature). For the tests compiled
// against the prefixed BoringSSL headers.
#pragma once

#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/mem.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn::test_support {

struct Ed25519Pair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> private_key{};  // seed || public key

  static Ed25519Pair generate() {
    Ed25519Pair p;
    ED25519_keypair(p.public_key.data(), p.private_key.data());
    return p;
  }
};

namespace detail {
inline void add_oid(CBB* parent, std::span<const std::uint8_t> oid) {
  CBB o;
  CBB_add_asn1(parent, &o, CBS_ASN1_OBJECT);
  CBB_add_bytes(&o, oid.data(), oid.size());
  CBB_flush(parent);
}
inline void add_name(CBB* parent, const char* cn) {
  static constexpr std::uint8_t kCn[] = {0x55, 0x04, 0x03};
  CBB name, rdn, atv, str;
  CBB_add_asn1(parent, &name, CBS_ASN1_SEQUENCE);
  CBB_add_asn1(&name, &rdn, CBS_ASN1_SET);
  CBB_add_asn1(&rdn, &atv, CBS_ASN1_SEQUENCE);
  add_oid(&atv, kCn);
  CBB_add_asn1(&atv, &str, CBS_ASN1_UTF8STRING);
  CBB_add_bytes(&str, reinterpret_cast<const std::uint8_t*>(cn), std::char_traits<char>::length(cn));
  CBB_flush(parent);
}
}  // namespace detail

inline constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};

// A certificate over `spki_der` (a whole SubjectPublicKeyInfo) with the given
// signature bytes and optional first extension value.
inline std::vector<std::uint8_t> reality_leaf_der(std::span<const std::uint8_t> spki_der,
                                                  std::span<const std::uint8_t> signature,
                                                  std::optional<std::span<const std::uint8_t>> first_extension = {}) {
  // An unregistered private OID for the carried extension.
  static constexpr std::uint8_t kExtOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xdc, 0x4b, 0x01};
  bssl::ScopedCBB cbb;
  CBB_init(cbb.get(), 512 + signature.size() + (first_extension ? first_extension->size() : 0));
  CBB cert, tbs, ver, alg, validity, t, bits;
  CBB_add_asn1(cbb.get(), &cert, CBS_ASN1_SEQUENCE);
  CBB_add_asn1(&cert, &tbs, CBS_ASN1_SEQUENCE);
  CBB_add_asn1(&tbs, &ver, CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 0);
  CBB_add_asn1_uint64(&ver, 2);
  CBB_add_asn1_uint64(&tbs, 1);
  CBB_add_asn1(&tbs, &alg, CBS_ASN1_SEQUENCE);
  detail::add_oid(&alg, kEd25519Oid);
  detail::add_name(&tbs, "reality");
  CBB_add_asn1(&tbs, &validity, CBS_ASN1_SEQUENCE);
  static constexpr char kFrom[] = "200101000000Z", kTo[] = "491231235959Z";
  CBB_add_asn1(&validity, &t, CBS_ASN1_UTCTIME);
  CBB_add_bytes(&t, reinterpret_cast<const std::uint8_t*>(kFrom), sizeof kFrom - 1);
  CBB_add_asn1(&validity, &t, CBS_ASN1_UTCTIME);
  CBB_add_bytes(&t, reinterpret_cast<const std::uint8_t*>(kTo), sizeof kTo - 1);
  detail::add_name(&tbs, "reality");
  CBB_add_bytes(&tbs, spki_der.data(), spki_der.size());
  if (first_extension) {
    CBB wrap, exts, ext, value;
    CBB_add_asn1(&tbs, &wrap, CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 3);
    CBB_add_asn1(&wrap, &exts, CBS_ASN1_SEQUENCE);
    CBB_add_asn1(&exts, &ext, CBS_ASN1_SEQUENCE);
    detail::add_oid(&ext, kExtOid);
    CBB_add_asn1(&ext, &value, CBS_ASN1_OCTETSTRING);
    CBB_add_bytes(&value, first_extension->data(), first_extension->size());
  }
  CBB_add_asn1(&cert, &alg, CBS_ASN1_SEQUENCE);
  detail::add_oid(&alg, kEd25519Oid);
  CBB_add_asn1(&cert, &bits, CBS_ASN1_BITSTRING);
  CBB_add_u8(&bits, 0);
  CBB_add_bytes(&bits, signature.data(), signature.size());
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  CBB_finish(cbb.get(), &out, &len);
  std::vector<std::uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

inline std::vector<std::uint8_t> ed25519_spki(std::span<const std::uint8_t, 32> public_key) {
  std::vector<std::uint8_t> spki = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  spki.insert(spki.end(), public_key.begin(), public_key.end());
  return spki;
}

}  // namespace quarn::test_support
