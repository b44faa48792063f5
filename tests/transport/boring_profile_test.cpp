#include "transport/boring_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace quarn::transport {
namespace {

TlsConfig fingerprinted(std::string fp = "chrome") {
  TlsConfig c;
  c.sni = "www.example.com";
  c.fingerprint = std::move(fp);
  return c;
}

TlsConfig reality_boring(std::string fp = "chrome") {
  TlsConfig c = fingerprinted(std::move(fp));
  c.reality = RealityConfig{};
  c.reality->engine = RealityEngine::Boring;
  return c;
}

TEST(Fingerprint, NamesAndAliases) {
  const std::vector<std::pair<std::string, std::optional<BrowserProfile>>> cases = {
      {"chrome", BrowserProfile::Chrome},   {"chrome120", BrowserProfile::Chrome},
      {"randomized", BrowserProfile::Chrome}, {"firefox", BrowserProfile::Firefox},
      {"firefox120", BrowserProfile::Firefox}, {"safari", BrowserProfile::Safari},
      {"ios", BrowserProfile::Safari},       {"safari16", BrowserProfile::Safari},
      {"qq", BrowserProfile::QQ},            {"360", BrowserProfile::Browser360},
      {"edge", BrowserProfile::Edge},        {"android", BrowserProfile::Android},
      {"Chrome", std::nullopt},              {"FIREFOX", std::nullopt},
      {"chrome ", std::nullopt},             {"", std::nullopt},
      {"golang", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(resolve_fingerprint(name), want) << name;
}

TEST(Fingerprint, RandomDrawsByTwelfths) {
  std::map<BrowserProfile, int> counts;
  for (int draw = 0; draw < 256; ++draw) ++counts[random_fingerprint(static_cast<std::uint8_t>(draw))];
  // 256 = 21 * 12 + 4: draws 252..255 land on 0..3 (chrome).
  EXPECT_EQ(counts[BrowserProfile::Chrome], 6 * 21 + 4);
  EXPECT_EQ(counts[BrowserProfile::Safari], 5 * 21);
  EXPECT_EQ(counts[BrowserProfile::Firefox], 21);
  EXPECT_EQ(counts.size(), 3u);

  std::map<BrowserProfile, int> live;
  for (int i = 0; i < 4000; ++i) ++live[*resolve_fingerprint("random")];
  EXPECT_NEAR(live[BrowserProfile::Chrome] / 4000.0, 0.5, 0.05);
  EXPECT_NEAR(live[BrowserProfile::Safari] / 4000.0, 0.41, 0.05);
  EXPECT_NEAR(live[BrowserProfile::Firefox] / 4000.0, 0.08, 0.03);
}

TEST(Fingerprint, ProfileFlags) {
  struct Row {
    BrowserProfile id;
    bool grease, permute, extras;
  };
  const Row rows[] = {
      {BrowserProfile::Chrome, true, true, true},       {BrowserProfile::Firefox, false, false, false},
      {BrowserProfile::Safari, false, false, false},    {BrowserProfile::QQ, true, false, false},
      {BrowserProfile::Browser360, false, false, false}, {BrowserProfile::Edge, true, false, false},
      {BrowserProfile::Android, false, false, false},
  };
  for (const auto& r : rows) {
    const auto& p = fingerprint_profile(r.id);
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.grease, r.grease) << p.name;
    EXPECT_EQ(p.permute_extensions, r.permute) << p.name;
    EXPECT_EQ(p.chrome_extras, r.extras) << p.name;
  }
}

TEST(Fingerprint, CurvesListPutsHybridFirstOnlyWhenAsked) {
  const auto& chrome = fingerprint_profile(BrowserProfile::Chrome);
  const auto& safari = fingerprint_profile(BrowserProfile::Safari);
  RealityConfig off;
  RealityConfig on;
  on.support_x25519mlkem768 = true;
  EXPECT_EQ(boring_curves_list(chrome, std::nullopt), "X25519MLKEM768:X25519:P-256:P-384");
  EXPECT_EQ(boring_curves_list(chrome, off), "X25519:P-256:P-384");
  EXPECT_EQ(boring_curves_list(chrome, on), "X25519MLKEM768:X25519:P-256:P-384");
  EXPECT_EQ(boring_curves_list(safari, std::nullopt), "X25519:P-256:P-384");
  EXPECT_EQ(boring_curves_list(safari, on), "X25519MLKEM768:X25519:P-256:P-384");
  EXPECT_EQ(boring_curves_list(fingerprint_profile(BrowserProfile::Android), std::nullopt), "P-256:X25519");
}

TEST(Fingerprint, TrustAnchorIdsWireForm) {
  const auto ids = chrome_trust_anchor_ids();
  ASSERT_EQ(ids.size(), 184u);
  // 44947.2.1: 44947 = 2*128^2 + 95*128 + 19.
  const std::uint8_t first[] = {5, 0x82, 0xdf, 0x13, 0x02, 0x01};
  EXPECT_TRUE(std::equal(std::begin(first), std::end(first), ids.begin()));
  // 11129.9.15 ends the list: 11129 = 86*128 + 121.
  const std::uint8_t last[] = {4, 0xd6, 0x79, 0x09, 0x0f};
  EXPECT_TRUE(std::equal(std::begin(last), std::end(last), ids.end() - 5));
  // Walking the length bytes lands exactly on the end after 28 entries.
  std::size_t at = 0;
  int n = 0;
  while (at < ids.size()) {
    at += 1 + ids[at];
    ++n;
  }
  EXPECT_EQ(at, ids.size());
  EXPECT_EQ(n, 28);
}

TEST(Fingerprint, AlpsSettings) {
  const auto s = alps_h2_settings();
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> want = {{1, 65536}, {2, 0}, {4, 6291456}, {6, 262144}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* e = s.data() + 6 * i;
    EXPECT_EQ((e[0] << 8) | e[1], want[i].first);
    EXPECT_EQ((std::uint32_t{e[2]} << 24) | (e[3] << 16) | (e[4] << 8) | e[5], want[i].second);
  }
}

TEST(BoringValidate, Errors) {
  struct Case {
    const char* what;
    std::function<TlsConfig()> make;
    const char* error;  // null: valid
  };
  const Case cases[] = {
      {"no sni", [] { auto c = fingerprinted(); c.sni.reset(); return c; },
       "TlsLayer requires sni to be Some; None is reserved for non-TLS paths."},
      {"unknown name", [] { return fingerprinted("Chrome"); }, "unsupported client-fingerprint 'Chrome'"},
      {"ech only", [] { auto c = fingerprinted(); c.fingerprint.reset(); c.ech = std::vector<std::uint8_t>{1}; return c; },
       nullptr},
      {"360 without reality", [] { return fingerprinted("360"); }, nullptr},
      {"reality native engine", [] { auto c = reality_boring(); c.reality->engine = RealityEngine::Native; return c; },
       "BoringSSL REALITY backend requires reality-opts.engine=boring"},
      {"reality with ech", [] { auto c = reality_boring(); c.ech = std::vector<std::uint8_t>{1}; return c; },
       "reality-opts cannot be combined with ech-opts on the same TLS layer"},
      {"reality with client cert", [] { auto c = reality_boring(); c.client_cert = ClientCertConfig{"a", "b"}; return c; },
       "BoringSSL REALITY client certificates are not supported"},
      {"reality without fingerprint", [] { auto c = reality_boring(); c.fingerprint.reset(); return c; },
       "BoringSSL REALITY requires client-fingerprint (use chrome for comparison)"},
      {"reality 360", [] { return reality_boring("360"); },
       "BoringSSL REALITY client-fingerprint '360' does not offer X25519"},
      {"reality android", [] { return reality_boring("android"); },
       "BoringSSL REALITY client-fingerprint 'android' sends no X25519 key share in its first ClientHello"},
      {"reality android hybrid",
       [] { auto c = reality_boring("android"); c.reality->support_x25519mlkem768 = true; return c; },
       "BoringSSL REALITY client-fingerprint 'android' sends no X25519 key share in its first ClientHello"},
      {"reality chrome hybrid",
       [] { auto c = reality_boring("chrome"); c.reality->support_x25519mlkem768 = true; return c; }, nullptr},
      {"reality firefox", [] { return reality_boring("firefox"); }, nullptr},
      {"reality unknown name first", [] { auto c = reality_boring("Chrome"); c.ech = std::vector<std::uint8_t>{1}; return c; },
       "unsupported client-fingerprint 'Chrome'"},
  };
  for (const auto& c : cases) {
    auto r = BoringInner::validate(c.make());
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Config) << c.what;
    EXPECT_EQ(r.error().to_string(), std::string("invalid config: ") + c.error) << c.what;
  }
}

TEST(BoringValidate, LayerBuildRejectsBadFingerprint) {
  auto r = TlsLayer::create(fingerprinted("Firefox"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid config: unsupported client-fingerprint 'Firefox'");
  auto reality = TlsLayer::create(reality_boring("360"));
  ASSERT_FALSE(reality);
  EXPECT_EQ(reality.error().to_string(),
            "invalid config: BoringSSL REALITY client-fingerprint '360' does not offer X25519");
}

}  // namespace
}  // namespace quarn::transport
