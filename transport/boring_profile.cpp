#include "transport/boring_profile.h"

#include <openssl/rand.h>

#include <charconv>

namespace quarn::transport {
namespace {

constexpr std::string_view kChromeCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr std::string_view kFirefoxCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:DES-CBC3-SHA";
constexpr std::string_view kSafariCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA:ECDHE-ECDSA-3DES-EDE-CBC-SHA:"
    "ECDHE-RSA-3DES-EDE-CBC-SHA:DES-CBC3-SHA";
constexpr std::string_view k360Ciphers =
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "AES128-SHA:AES128-SHA256:AES256-SHA256";

constexpr std::string_view kChromeSigalgs =
    "mldsa44:mldsa65:mldsa87:ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:"
    "ecdsa_secp384r1_sha384:rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
constexpr std::string_view kFirefoxSigalgs =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";
constexpr std::string_view kSafariSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "rsa_pkcs1_sha1";
constexpr std::string_view kQQSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
constexpr std::string_view kEdgeSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1";
constexpr std::string_view k360Sigalgs =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha1:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_sha1";

constexpr std::array<FingerprintProfile, 7> kProfiles{{
    {BrowserProfile::Chrome, "chrome", kChromeCiphers, "X25519MLKEM768:X25519:P-256:P-384", kChromeSigalgs, true,
     true, true, kTls12Version},
    {BrowserProfile::Firefox, "firefox", kFirefoxCiphers, "X25519:P-256:P-384:P-521", kFirefoxSigalgs, false, false,
     false, kTls12Version},
    {BrowserProfile::Safari, "safari", kSafariCiphers, "X25519:P-256:P-384", kSafariSigalgs, false, false, false,
     kTls10Version},
    {BrowserProfile::QQ, "qq", kChromeCiphers, "X25519:P-256:P-384", kQQSigalgs, true, false, false, kTls12Version},
    {BrowserProfile::Browser360, "360", k360Ciphers, "P-256:P-384:P-521", k360Sigalgs, false, false, false,
     kTls10Version},
    {BrowserProfile::Edge, "edge", kChromeCiphers, "X25519:P-256:P-384", kEdgeSigalgs, true, false, false,
     kTls12Version},
    {BrowserProfile::Android, "android", kChromeCiphers, "P-256:X25519", kQQSigalgs, false, false, false,
     kTls12Version},
}};

// Trust-anchor identifiers (relative OIDs) the chrome profile requests.
constexpr std::array<std::string_view, 28> kChromeTrustAnchors{
    "44947.2.1",          "44947.2.6",          "44947.2.13",         "44947.2.14",         "44947.2.15",
    "44947.2.18",         "44947.2.19",         "44947.2.20",         "52580.200109.1.7",   "52580.200109.1.8",
    "52580.200109.1.9",   "52580.200109.1.10",  "52580.200109.1.11",  "52580.200109.1.12",  "52580.200109.1.13",
    "52580.200109.1.18",  "52580.200109.1.19",  "11129.9.1",          "11129.9.4",          "11129.9.5",
    "11129.9.6",          "11129.9.7",          "11129.9.8",          "11129.9.10",         "11129.9.11",
    "11129.9.12",         "11129.9.13",         "11129.9.15"};

std::vector<std::uint8_t> encode_trust_anchors() {
  std::vector<std::uint8_t> out;
  for (std::string_view oid : kChromeTrustAnchors) {
    std::vector<std::uint8_t> body;
    while (!oid.empty()) {
      const auto dot = oid.find('.');
      const std::string_view arc_text = oid.substr(0, dot);
      std::uint64_t arc = 0;
      std::from_chars(arc_text.data(), arc_text.data() + arc_text.size(), arc);
      std::uint8_t tmp[10];
      int n = 0;
      do {
        tmp[n++] = static_cast<std::uint8_t>(arc & 0x7f);
        arc >>= 7;
      } while (arc != 0);
      for (int i = n - 1; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(tmp[i] | (i > 0 ? 0x80 : 0)));
      oid = dot == std::string_view::npos ? std::string_view{} : oid.substr(dot + 1);
    }
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// SETTINGS_HEADER_TABLE_SIZE 65536, SETTINGS_ENABLE_PUSH 0,
// SETTINGS_INITIAL_WINDOW_SIZE 6291456, SETTINGS_MAX_HEADER_LIST_SIZE 262144.
constexpr std::array<std::uint8_t, 24> kAlpsH2Settings{
    0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  //
    0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x04, 0x00, 0x60, 0x00, 0x00,  //
    0x00, 0x06, 0x00, 0x04, 0x00, 0x00};

bool lists_group(std::string_view curves, std::string_view group) {
  while (!curves.empty()) {
    const auto colon = curves.find(':');
    if (curves.substr(0, colon) == group) return true;
    if (colon == std::string_view::npos) break;
    curves.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

const FingerprintProfile& fingerprint_profile(BrowserProfile id) noexcept {
  return kProfiles[static_cast<std::size_t>(id)];
}

BrowserProfile random_fingerprint(std::uint8_t draw) noexcept {
  const unsigned r = draw % 12u;
  if (r <= 5) return BrowserProfile::Chrome;
  if (r <= 10) return BrowserProfile::Safari;
  return BrowserProfile::Firefox;
}

std::optional<BrowserProfile> resolve_fingerprint(std::string_view name) {
  if (name == "chrome" || name == "chrome120" || name == "randomized") return BrowserProfile::Chrome;
  if (name == "firefox" || name == "firefox120") return BrowserProfile::Firefox;
  if (name == "safari" || name == "ios" || name == "safari16") return BrowserProfile::Safari;
  if (name == "qq") return BrowserProfile::QQ;
  if (name == "360") return BrowserProfile::Browser360;
  if (name == "edge") return BrowserProfile::Edge;
  if (name == "android") return BrowserProfile::Android;
  if (name == "random") {
    std::uint8_t draw = 0;
    RAND_bytes(&draw, 1);
    return random_fingerprint(draw);
  }
  return std::nullopt;
}

std::string boring_curves_list(const FingerprintProfile& profile, const std::optional<RealityConfig>& reality) {
  constexpr std::string_view kHybrid = "X25519MLKEM768";
  std::string rest;
  std::string_view curves = profile.curves;
  while (!curves.empty()) {
    const auto colon = curves.find(':');
    const std::string_view name = curves.substr(0, colon);
    if (name != kHybrid) {
      if (!rest.empty()) rest += ':';
      rest += name;
    }
    if (colon == std::string_view::npos) break;
    curves.remove_prefix(colon + 1);
  }
  const bool hybrid = reality ? reality->support_x25519mlkem768 : lists_group(profile.curves, kHybrid);
  return hybrid ? std::string(kHybrid) + ":" + rest : rest;
}

std::span<const std::uint8_t> chrome_trust_anchor_ids() noexcept {
  static const std::vector<std::uint8_t> ids = encode_trust_anchors();
  return ids;
}

std::span<const std::uint8_t, 24> alps_h2_settings() noexcept { return kAlpsH2Settings; }

TResult<void> BoringInner::validate(const TlsConfig& config) {
  if (!config.sni) {
    return transport_fail(
        TransportError::config("TlsLayer requires sni to be Some; None is reserved for non-TLS paths."));
  }
  std::optional<BrowserProfile> profile;
  if (config.fingerprint) {
    profile = resolve_fingerprint(*config.fingerprint);
    if (!profile) {
      return transport_fail(
          TransportError::config("unsupported client-fingerprint '" + *config.fingerprint + "'"));
    }
  }
  if (!config.reality) return {};
  if (config.reality->engine != RealityEngine::Boring) {
    return transport_fail(TransportError::config("BoringSSL REALITY backend requires reality-opts.engine=boring"));
  }
  if (config.ech) {
    return transport_fail(
        TransportError::config("reality-opts cannot be combined with ech-opts on the same TLS layer"));
  }
  if (config.client_cert) {
    return transport_fail(TransportError::config("BoringSSL REALITY client certificates are not supported"));
  }
  if (!profile) {
    return transport_fail(
        TransportError::config("BoringSSL REALITY requires client-fingerprint (use chrome for comparison)"));
  }
  if (!lists_group(fingerprint_profile(*profile).curves, "X25519")) {
    return transport_fail(TransportError::config("BoringSSL REALITY client-fingerprint '" + *config.fingerprint +
                                                 "' does not offer X25519"));
  }
  // The first ClientHello carries a share of the first group, and of the
  // second one too when the first is the hybrid; the token is sealed with an
  // X25519 share, so one of those must be X25519.
  const std::string groups = boring_curves_list(fingerprint_profile(*profile), config.reality);
  const std::string_view first = std::string_view(groups).substr(0, groups.find(':'));
  const bool x25519_share =
      first == "X25519" || (first == "X25519MLKEM768" && groups.starts_with("X25519MLKEM768:X25519") &&
                            (groups.size() == 21 || groups[21] == ':'));
  if (!x25519_share) {
    return transport_fail(TransportError::config("BoringSSL REALITY client-fingerprint '" + *config.fingerprint +
                                                 "' sends no X25519 key share in its first ClientHello"));
  }
  return {};
}

}  // namespace quarn::transport
