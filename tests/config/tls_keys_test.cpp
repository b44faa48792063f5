// The one reader of the TLS keys of a proxy entry, under the rules the
// builders pass in.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/proxy_options.h"

namespace quarn::config {
namespace {

ParseResult<std::optional<transport::TlsConfig>> read(const std::string& yaml, const TlsKeyRules& rules) {
  auto node = yaml::load(yaml);
  if (!node) return err("yaml: " + node.error().to_string());
  auto entry = proxy_entry_from_node(*node);
  if (!entry) return err("not a mapping");
  return read_tls_keys(*entry, "server.test", rules);
}

std::string refuse(std::string_view label, std::string_view key) {
  return fmt::format("{}: '{}' is refused", label, key);
}

const TlsKeyRules kStrict{.label = "p", .strict = true, .fingerprint = TlsKeyRules::Fingerprint::CertificatePin};
const TlsKeyRules kLenient{.label = "p",
                           .server_name_key = "servername",
                           .alpn = true,
                           .default_alpn = {"h2"},
                           .fingerprint = TlsKeyRules::Fingerprint::Browser,
                           .ech = true,
                           .refuse_client_certificate = &refuse};

struct ErrorCase {
  const char* yaml;
  const TlsKeyRules* rules;
  const char* error;
};

TEST(TlsKeys, Errors) {
  const ErrorCase cases[] = {
      {"{tls: 1}", &kStrict, "p: 'tls' must be a boolean"},
      {"{tls: true, skip-cert-verify: 'no'}", &kStrict, "p: 'skip-cert-verify' must be a boolean"},
      {"{tls: true, sni: !t x}", &kStrict, "p: 'sni' must be a string"},
      {"{tls: true, sni: ' '}", &kStrict, "p: 'sni' must not be empty"},
      {"{fingerprint: 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'}", &kStrict,
       "p: 'fingerprint' requires tls: true"},
      {"{tls: true, fingerprint: chrome}", &kStrict,
       "p: fingerprint is a SHA-256 certificate pin; use client-fingerprint for a browser ClientHello"},
      {"{tls: true, certificate: null}", &kLenient, "p: 'certificate' is refused"},
      {"{tls: true, private-key: k}", &kLenient, "p: 'private-key' is refused"},
      {"{tls: true, ech-opts: {enable: true, config: 'QUJ'}}", &kLenient,
       "p: ech-opts.config base64 decode: Invalid padding."},
  };
  for (const auto& c : cases) {
    auto r = read(c.yaml, *c.rules);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_EQ(r.error(), c.error) << c.yaml;
  }
}

TEST(TlsKeys, StrictReading) {
  auto off = read("{sni: a.test}", kStrict);
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_FALSE(*off);
  auto on = read("{tls: true, skip-cert-verify: true, sni: a.test, fingerprint: '" + std::string(64, 'A') + "'}",
                 kStrict);
  ASSERT_TRUE(on.has_value() && *on) << on.error();
  EXPECT_EQ((*on)->sni, "a.test");
  EXPECT_TRUE((*on)->skip_cert_verify);
  ASSERT_TRUE((*on)->pin);
  EXPECT_EQ((*(*on)->pin)[0], 0xAA);
  EXPECT_TRUE((*on)->alpn.empty());  // not read under these rules
  EXPECT_FALSE((*on)->fingerprint);
}

TEST(TlsKeys, LenientReading) {
  struct Case {
    const char* yaml;
    bool tls;
    const char* sni;
    std::vector<std::string> alpn;
    const char* fingerprint;  // empty: none
    std::string ech;          // empty: none
  };
  const Case cases[] = {
      {"{tls: 'yes', skip-cert-verify: 1}", false, "", {}, "", ""},
      {"{tls: true, servername: ''}", true, "server.test", {"h2"}, "", ""},
      {"{tls: true, servername: s.test, sni: x.test, alpn: [h3, 1, http/1.1]}", true, "s.test", {"h3", "http/1.1"},
       "", ""},
      {"{tls: true, client-fingerprint: chrome, fingerprint: firefox}", true, "server.test", {"h2"}, "chrome", ""},
      {"{tls: true, client-fingerprint: 1, fingerprint: firefox}", true, "server.test", {"h2"}, "", ""},
      {"{tls: true, fingerprint: firefox}", true, "server.test", {"h2"}, "firefox", ""},
      {"{tls: true, ech-opts: {enable: true, config: 'QUJD'}}", true, "server.test", {"h2"}, "", "ABC"},
      {"{tls: true, ech-opts: {enable: false, config: '!!'}}", true, "server.test", {"h2"}, "", ""},
      {"{tls: true, ech-opts: {enable: 'true', config: 'QUJD'}}", true, "server.test", {"h2"}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = read(c.yaml, kLenient);
    ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.tls) << c.yaml;
    if (!c.tls) continue;
    const transport::TlsConfig& t = **r;
    EXPECT_EQ(t.sni, c.sni) << c.yaml;
    EXPECT_EQ(t.alpn, c.alpn) << c.yaml;
    EXPECT_EQ(t.fingerprint.value_or(""), c.fingerprint) << c.yaml;
    EXPECT_EQ(t.ech ? std::string(t.ech->begin(), t.ech->end()) : std::string(), c.ech) << c.yaml;
  }
}

TEST(TlsKeys, AlwaysOnWithoutTlsKey) {
  auto r = read("{tls: false}", {.label = "p", .tls_key = false, .server_name_key = ""});
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ((*r)->sni, "server.test");
}

}  // namespace
}  // namespace quarn::config
