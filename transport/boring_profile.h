#pragma once
// The browser fingerprints of the BoringSSL backend: one static profile per
// browser (cipher, group and signature-algorithm lists, GREASE, extension
// permutation and the chrome extras), the names that select them, and the
// checks a fingerprinted layer passes when it is built. Nothing here touches
// BoringSSL itself, so the layer can be validated without it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "transport/error.h"
#include "transport/tls_config.h"

namespace quarn::transport {

enum class BrowserProfile : std::uint8_t { Chrome, Firefox, Safari, QQ, Browser360, Edge, Android };

struct FingerprintProfile {
  BrowserProfile id;
  std::string_view name;
  std::string_view ciphers;  // SSL_CTX_set_cipher_list text
  std::string_view curves;   // group names, colon separated
  std::string_view sigalgs;  // signature-algorithm list text
  bool grease;
  bool permute_extensions;
  // GREASE signature algorithms, SCT, OCSP stapling, Brotli certificate
  // compression, trust-anchor identifiers, ALPS and ECH GREASE.
  bool chrome_extras;
  // The oldest version offered in supported_versions (the newest is TLS 1.3),
  // as the browser offers it: TLS 1.2 for the Chromium and Firefox ones,
  // TLS 1.0 for safari (Apple's stack still lists 1.1 and 1.0) and 360.
  std::uint16_t min_version;
};

inline constexpr std::uint16_t kTls10Version = 0x0301;
inline constexpr std::uint16_t kTls12Version = 0x0303;

const FingerprintProfile& fingerprint_profile(BrowserProfile id) noexcept;

// The profile a fingerprint name selects (exact, case-sensitive), or none.
// "random" draws one profile per call: chrome 6/12, safari 5/12, firefox 1/12.
std::optional<BrowserProfile> resolve_fingerprint(std::string_view name);
// The "random" rule on a given draw (reduced modulo 12).
BrowserProfile random_fingerprint(std::uint8_t draw) noexcept;

// The group list the context sets for a profile: the profile's groups without
// X25519MLKEM768, with X25519MLKEM768 put first when the profile lists it (no
// REALITY) or when REALITY asks for the hybrid share.
std::string boring_curves_list(const FingerprintProfile& profile, const std::optional<RealityConfig>& reality);

// The trust-anchor identifiers the chrome profile requests, in their wire
// form: each relative object identifier as a length byte and its base-128
// arcs (184 bytes).
std::span<const std::uint8_t> chrome_trust_anchor_ids() noexcept;

// The HTTP/2 SETTINGS block announced through ALPS for "h2" (24 bytes).
std::span<const std::uint8_t, 24> alps_h2_settings() noexcept;

// The BoringSSL backend's settings checks, run when the layer is built (and
// again when its context is built).
// The BoringSSL backend of one layer: its settings checks, and the state
// built once on its first connect (boring_tls.h). `ctx` holds the BoringSSL
// client context behind a type-erased pointer, so this header stays free of
// BoringSSL types.
class BoringInner {
 public:
  static TResult<void> validate(const TlsConfig& config);

  std::string sni;
  std::optional<RealityConfig> reality;
  std::shared_ptr<void> ctx;
  mutable std::mutex ech_mutex;  // guards `ech`, replaced by a verified ECH rejection
  std::optional<std::vector<std::uint8_t>> ech;
  std::optional<std::array<std::uint8_t, 32>> pin;
  bool verify = true;  // the certificate is checked (no skip-cert-verify)
  bool ech_grease = false;
  bool alps_h2 = false;
};

}  // namespace quarn::transport
