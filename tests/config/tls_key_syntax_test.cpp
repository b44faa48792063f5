// How the TLS key reader takes the forms that differ between protocols:
// the ALPN syntaxes, the server-name texts, the client fingerprint without
// its alias, `ech-opts` that must carry a configuration, and the settings
// read while TLS is off.

#include <gtest/gtest.h>

#include "config/proxy_options.h"

namespace quarn::config {
namespace {

// Loading the YAML and turning the node into an entry can each fail. Either failure is recorded
// and gives an empty entry, which the readers would treat like {}.
ProxyEntry entry_of(const std::string& yaml) {
  auto node = yaml::load(yaml);
  EXPECT_TRUE(node) << yaml;
  auto entry = node ? proxy_entry_from_node(*node) : std::nullopt;
  EXPECT_TRUE(entry) << yaml;
  return entry.value_or(ProxyEntry{});
}

// server.test stands for the proxy's own server, so it is the name expected wherever the keys
// supply no usable one.
ParseResult<TlsKeys> read_settings(const std::string& yaml, const TlsKeyRules& rules) {
  return read_tls_settings(entry_of(yaml), "server.test", rules);
}

using AlpnForm = TlsKeyRules::AlpnSyntax;
using SniText = TlsKeyRules::ServerNameText;

TEST(TlsKeySyntax, AlpnForms) {
  struct Case {
    const char* yaml;
    AlpnForm syntax;
    std::vector<std::string> alpn;  // with `error` empty
    const char* error;
  };
  // The result d is the default list, so it marks cases where the key supplied nothing. Lenient
  // drops the number 1 but keeps the empty string, and ignores a bare string. List takes [] as
  // unset but rejects a bare string. StringOrList accepts a bare string and keeps duplicates.
  const Case cases[] = {
      {"{alpn: [h2, 1, '']}", AlpnForm::Lenient, {"h2", ""}, ""},
      {"{alpn: h2}", AlpnForm::Lenient, {"d"}, ""},
      {"{alpn: [h2, http/1.1]}", AlpnForm::List, {"h2", "http/1.1"}, ""},
      {"{alpn: []}", AlpnForm::List, {"d"}, ""},
      {"{alpn: h2}", AlpnForm::List, {}, "p: alpn must be a string list"},
      {"{alpn: [h2, '']}", AlpnForm::List, {}, "p: alpn entries must be non-empty strings"},
      {"{alpn: [h2, 2]}", AlpnForm::List, {}, "p: alpn entries must be non-empty strings"},
      {"{alpn: h3}", AlpnForm::StringOrList, {"h3"}, ""},
      {"{alpn: [h3, h3]}", AlpnForm::StringOrList, {"h3", "h3"}, ""},
      {"{alpn: ''}", AlpnForm::StringOrList, {}, "p: alpn must not contain an empty value"},
      {"{alpn: 3}", AlpnForm::StringOrList, {}, "p: alpn must be a string or string list"},
      {"{alpn: {a: b}}", AlpnForm::StringOrList, {}, "p: alpn must be a string or string list"},
      {"{alpn: [h3, '']}", AlpnForm::StringOrList, {}, "p: alpn entries must be non-empty strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_settings(c.yaml, {.label = "p", .alpn = true, .default_alpn = {"d"}, .alpn_syntax = c.syntax});
    // An empty error text means the case must succeed; otherwise the whole message is compared,
    // including the p: prefix that comes from the label.
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->config.alpn, c.alpn);
    }
  }
}

TEST(TlsKeySyntax, ServerNameTexts) {
  struct Case {
    const char* yaml;
    SniText text;
    const char* sni;
    bool given;  // by the key, not the server
  };
  // One case writes the same name as the server, so only the given flag shows that the key was
  // used. An empty string falls back under NonEmpty but is kept under AsWritten, where a number
  // still falls back. Trimmed strips before testing for emptiness, so a space, tab and space end
  // up as server.test.
  const Case cases[] = {
      {"{}", SniText::NonEmpty, "server.test", false},
      {"{sni: ''}", SniText::NonEmpty, "server.test", false},
      {"{sni: ' a.test '}", SniText::NonEmpty, " a.test ", true},
      {"{sni: server.test}", SniText::NonEmpty, "server.test", true},
      {"{sni: ''}", SniText::AsWritten, "", true},
      {"{sni: 1}", SniText::AsWritten, "server.test", false},
      {"{sni: ' a.test '}", SniText::Trimmed, "a.test", true},
      {"{sni: \" \\t \"}", SniText::Trimmed, "server.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_settings(c.yaml, {.label = "p", .server_name_text = c.text});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->config.sni, c.sni);
    EXPECT_EQ(r->server_name_given, c.given);
  }
}

TEST(TlsKeySyntax, ClientFingerprintWithoutAlias) {
  const TlsKeyRules rules{.label = "p", .fingerprint = TlsKeyRules::Fingerprint::Client};
  // Under this rule the fingerprint key is not read as a client fingerprint, so it neither sets
  // the value here nor competes with client-fingerprint below.
  auto alias = read_settings("{fingerprint: firefox}", rules);
  ASSERT_TRUE(alias.has_value()) << alias.error();
  EXPECT_FALSE(alias->config.fingerprint);
  auto named = read_settings("{client-fingerprint: chrome, fingerprint: firefox}", rules);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->config.fingerprint, "chrome");
  // An empty client-fingerprint leaves the setting unset and does not store an empty string.
  auto empty = read_settings("{client-fingerprint: ''}", rules);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->config.fingerprint);
}

TEST(TlsKeySyntax, SettingsAreReadWhileTlsIsOff) {
  // tls: false clears only the enabled flag; the name and ALPN list are still filled in, so a
  // caller has to check enabled itself.
  auto r = read_settings("{tls: false, servername: s.test, alpn: [h2]}",
                         {.label = "p", .server_name_key = "servername", .alpn = true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->config.sni, "s.test");
  EXPECT_EQ(r->config.alpn, std::vector<std::string>{"h2"});
}

TEST(EchOpts, EnabledWithAndWithoutConfig) {
  struct Case {
    const char* yaml;
    bool requires_config;
    const char* ech;  // nullptr: none
    const char* error;
  };
  // Text 'true' does not enable ECH, and an ech-opts that isn't a mapping is ignored without
  // error. A config that isn't text counts as missing, which is an error only when requires_config
  // is set. QUJ has three characters, not a multiple of four, so decoding fails on its padding.
  const Case cases[] = {
      {"{}", true, nullptr, ""},
      {"{ech-opts: x}", true, nullptr, ""},
      {"{ech-opts: {enable: false}}", true, nullptr, ""},
      {"{ech-opts: {enable: 'true', config: 'QUJD'}}", true, nullptr, ""},
      {"{ech-opts: {enable: true, config: 'QUJD'}}", false, "ABC", ""},
      {"{ech-opts: {enable: true, config: 'QUJD'}}", true, "ABC", ""},
      {"{ech-opts: {enable: true}}", false, nullptr, ""},
      {"{ech-opts: {enable: true, config: 1}}", false, nullptr, ""},
      {"{ech-opts: {enable: true}}", true, nullptr,
       "p: ech-opts.enable=true requires config after DNS ECH resolution"},
      {"{ech-opts: {enable: true, config: 1}}", true, nullptr,
       "p: ech-opts.enable=true requires config after DNS ECH resolution"},
      {"{ech-opts: {enable: true, config: 'QUJ'}}", true, nullptr, "p: ech-opts.config base64 decode: Invalid padding."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_ech_opts("p", entry_of(c.yaml), c.requires_config);
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      // A failed result holds no value, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    // There are two layers: r says whether reading succeeded, and the optional inside it says
    // whether a configuration was given. Success with an empty optional is the normal result when
    // ECH is off.
    ASSERT_EQ(r->has_value(), c.ech != nullptr);
    if (c.ech) {
      EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), c.ech);
    }
  }
}

}  // namespace
}  // namespace quarn::config
