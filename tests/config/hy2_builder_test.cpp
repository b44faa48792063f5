// `type: hysteria2` entries: what the builder accepts, what it carries to
// the outbound and the message of each refusal.

#include <gtest/gtest.h>

#include "common/wrapped_proxy.h"
#include "config/proxy_parser.h"
#include "proxy/hy2.h"
#include "proxy/hy2_client.h"

namespace quarn::config {
namespace {

ParseResult<ProxyPtr> parse(const std::string& keys) {
  auto node = yaml::load("{name: h, type: hysteria2, server: hy.test, port: 443, password: pw" +
                         (keys.empty() ? std::string() : ", " + keys) + "}");
  if (!node) return err("yaml: " + node.error().to_string());
  return parse_proxy_node(*node);
}

const proxy::hy2::Config& config_of(const ProxyPtr& p) {
  const auto* w = p->as_any<WrappedProxy>();
  const auto* a = w ? w->inner().as_any<Hy2Adapter>() : nullptr;
  if (a == nullptr) throw std::runtime_error("not a hysteria2 outbound");
  return a->client().config();
}

TEST(Hy2Builder, Bandwidth) {
  const std::pair<const char*, std::uint64_t> ok[] = {
      {"down: 100", 12500000},          {"down: '100'", 12500000},   {"down: 30 Mbps", 3750000},
      {"down: 30 MBps", 30000000},      {"down: 1 Gbps", 125000000}, {"down: 100 bps", 12},
      {"down: 30 mbps", 3750000},       {"down: 30Mbps", 3750000},   {"down: ''", 0},
      {"down: null", 0},                {"up: 5", 0},
  };
  for (const auto& [keys, down] : ok) {
    auto p = parse(keys);
    ASSERT_TRUE(p) << keys << ": " << p.error();
    EXPECT_EQ(config_of(*p).down, down) << keys;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"down: 30 MBPS", "hysteria2[h]: down: invalid bandwidth '30 MBPS', expected integer Mbps or e.g. '30 Mbps'"},
      {"up: -5", "hysteria2[h]: up must be a string like '30 Mbps' or an integer Mbps value"},
      {"up: 1.5", "hysteria2[h]: up must be a string like '30 Mbps' or an integer Mbps value"},
      {"down: 99999999999999999999 Gbps", "hysteria2[h]: down: invalid number: number too large to fit in target type"},
      {"down: 20000000 TBps", "hysteria2[h]: down: bandwidth overflows u64"},
  };
  for (const auto& [keys, message] : bad) {
    auto p = parse(keys);
    ASSERT_FALSE(p) << keys;
    EXPECT_EQ(p.error(), message);
  }
}

TEST(Hy2Builder, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"obfs: Salamander", "hysteria2[h]: unknown obfs type: Salamander"},
      {"obfs: gecko", "hysteria2[h]: obfs 'gecko' is not supported by this engine"},
      {"obfs: ' salamander '", "hysteria2[h]: missing obfs-password"},
      {"ports: '443,'", "hysteria2[h]: invalid ports '443,'"},
      {"ports: '1,,2'", "hysteria2[h]: invalid ports '1,,2'"},
      {"ports: '70000'", "hysteria2[h]: invalid port '70000': number too large to fit in target type"},
      {"ports: '0-x'", "hysteria2[h]: invalid port 'x': invalid digit found in string"},
      {"hop-interval: '1-2,3-4'", "hysteria2[h]: hop-interval only supports one range"},
      {"hop-interval: ''", "hysteria2[h]: hop-interval must not be empty"},
      {"fingerprint: abc", "hysteria2[h]: fingerprint must be a SHA-256 hex digest"},
      {"cwnd: -1", "hysteria2[h]: cwnd must be a non-negative integer"},
      {"cwnd: '5'", "hysteria2[h]: cwnd must be a non-negative integer"},
      {"cwnd: 4294967296", "hysteria2[h]: cwnd exceeds u32"},
      {"udp-mtu: x", "hysteria2[h]: udp-mtu must be a non-negative integer"},
      {"alpn: [H3]", "hysteria2[h]: custom alpn is unsupported; only 'h3' is allowed"},
      {"alpn: [h3, h2]", "hysteria2[h]: custom alpn is unsupported; only 'h3' is allowed"},
      {"alpn: [1]", "hysteria2[h]: alpn entries must be strings"},
      {"alpn: {a: 1}", "hysteria2[h]: alpn must be a string or string list"},
      {"certificate: null", "hysteria2[h]: 'certificate' is not supported by this engine"},
      {"ech-opts: {}", "hysteria2[h]: 'ech-opts' is not supported by this engine"},
      {"max-stream-receive-window: 8388608", "hysteria2[h]: 'max-stream-receive-window' is not supported by this engine"},
      {"bbr-profile: fast", "hysteria2[h]: 'bbr-profile' is not supported by this engine"},
  };
  for (const auto& [keys, message] : cases) {
    auto p = parse(keys);
    ASSERT_FALSE(p) << keys;
    EXPECT_EQ(p.error(), message) << keys;
  }
  auto no_port = yaml::load("{name: h, type: hysteria2, server: s, password: p, ports: '443'}");
  ASSERT_TRUE(no_port);
  EXPECT_EQ(parse_proxy_node(*no_port).error(), "hysteria2[h]: missing port");
  auto empty_password = yaml::load("{name: h, type: hysteria2, server: s, port: 0, password: ''}");
  EXPECT_EQ(parse_proxy_node(*empty_password).error(), "hysteria2[h]: port must be non-zero");
  empty_password = yaml::load("{name: h, type: hysteria2, server: s, port: 1, password: ''}");
  EXPECT_EQ(parse_proxy_node(*empty_password).error(), "hysteria2[h]: password must not be empty");
  auto no_password = yaml::load("{name: h, type: hysteria2, server: s, port: 1}");
  EXPECT_EQ(parse_proxy_node(*no_password).error(), "hysteria2[h]: missing password");
}

TEST(Hy2Builder, AcceptedAndCarried) {
  const char* accepted[] = {
      "alpn: h3", "alpn: [h3, h3]", "alpn: []", "ech-opts: {enable: false}", "max-stream-receive-window: 0",
      "hop-interval: 0", "hop-interval: '20-10'", "bbr-profile: ''", "obfs: ''", "ports: '  '",
  };
  for (const char* keys : accepted) {
    auto p = parse(keys);
    EXPECT_TRUE(p) << keys << ": " << (p ? "" : p.error());
  }
  const std::string digest = "SHA256=" + std::string(
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89");
  auto p = parse("fingerprint: '" + digest + "', cwnd: 10, udp-mtu: 1000, skip-cert-verify: true, fast-open: false, "
                 "sni: ' name.test'");
  ASSERT_TRUE(p) << p.error();
  const auto& c = config_of(*p);
  EXPECT_EQ(c.fingerprint, digest.substr(7));
  EXPECT_EQ(c.cwnd, 10u);
  EXPECT_EQ(c.udp_mtu, 1000u);
  EXPECT_TRUE(c.skip_cert_verify);
  EXPECT_FALSE(c.fast_open);
  EXPECT_EQ(c.sni, " name.test");
  EXPECT_EQ(c.server_addr, "hy.test:443");
  EXPECT_EQ((*p)->adapter_type(), AdapterType::Hysteria2);
  EXPECT_TRUE((*p)->support_udp());
  auto no_udp = parse("udp: false");
  ASSERT_TRUE(no_udp);
  EXPECT_FALSE((*no_udp)->support_udp());
}

// Obfuscation, hop set and hop interval as the connections see them: the
// password only with obfs on, the set as written (trimmed; a reversed range
// or port 0 is refused when connecting), the interval with its bounds.
TEST(Hy2Builder, ObfuscationAndHopping) {
  struct Case {
    const char* keys;
    const char* obfs_password;
    const char* ports;
    std::uint64_t hop_min, hop_max;
  };
  const Case cases[] = {
      {"obfs: ' salamander ', obfs-password: ' secret '", "secret", "", 0, 0},
      {"obfs-password: secret", "", "", 0, 0},
      {"obfs: '', obfs-password: secret", "", "", 0, 0},
      {"ports: ' 20000-20010, 443 '", "", "20000-20010, 443", 0, 0},
      {"ports: ALL", "", "ALL", 0, 0},
      {"ports: '*'", "", "*", 0, 0},
      {"ports: '20000-10000'", "", "20000-10000", 0, 0},
      {"ports: '0'", "", "0", 0, 0},
      {"hop-interval: 0", "", "", 30, 30},
      {"hop-interval: 2", "", "", 5, 5},
      {"hop-interval: '10-20'", "", "", 10, 20},
      {"hop-interval: '20-10'", "", "", 20, 20},
      {"hop-interval: '+7'", "", "", 7, 7},
  };
  for (const auto& c : cases) {
    auto p = parse(c.keys);
    ASSERT_TRUE(p) << c.keys << ": " << p.error();
    const auto& cfg = config_of(*p);
    EXPECT_EQ(cfg.obfs_password, c.obfs_password) << c.keys;
    EXPECT_EQ(cfg.ports, c.ports) << c.keys;
    EXPECT_EQ(cfg.hop_min, c.hop_min) << c.keys;
    EXPECT_EQ(cfg.hop_max, c.hop_max) << c.keys;
  }
}

}  // namespace
}  // namespace quarn::config
