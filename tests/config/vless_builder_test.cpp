// The VLESS entry builder: every refusal with its text, in the order the
// keys are checked, and what a good entry sets on the adapter.

#include <gtest/gtest.h>

#include "common/wrapped_proxy.h"
#include "config/proxy_parser.h"
#include "tests/config/proxy_entry_text.h"
#include "proxy/mux_cool.h"
#include "proxy/vless.h"
#include "tests/support/log_capture.h"
#include "transport/grpc_layer.h"

namespace quarn::config {
namespace {

using testing::parse_text;

const std::string kBase = "{name: n, type: vless, server: s.example, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811";

std::string entry(const std::string& extra) { return kBase + (extra.empty() ? "" : ", " + extra) + "}"; }

TEST(VlessBuilder, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"{name: n, type: vless, port: 1, uuid: x}", "vless: missing server"},
      {"{name: n, type: vless, server: 5, port: 1, uuid: x}", "vless: missing server"},
      {"{name: n, type: vless, server: s, uuid: x}", "vless: missing port"},
      {"{name: n, type: vless, server: s, port: 1}", "vless: missing uuid"},
      {"{name: n, type: vless, server: s, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b3081}",
       "vless: invalid uuid: expected 32 hex chars (with or without dashes), got 31"},
      {"{name: n, type: vless, server: s, port: 1, uuid: 0011223344g566778899aabbccddeeff}",
       "vless: invalid uuid: invalid hex char at byte 5"},
      {"{name: n, type: vless, server: s, port: 1, uuid: \"00112233445566778899aabbccddee\\u00e9\"}",
       "vless: invalid uuid: invalid hex char at byte 15"},
      {"{name: n, type: vless, server: s, port: 1, uuid: \"00112233445566778899aabbccdde\\u00e9f\"}",
       "vless: invalid uuid: non-UTF8 chars"},
      {"{name: n, type: vless, server: " + std::string(256, 'a') + ", port: 1, uuid: 00112233445566778899aabbccddeeff}",
       "vless: server 'aaaaaaaaaaaaaaaaaaaa…' domain is 256 bytes; max 255 (would be silently truncated — wrong "
       "destination, no diagnostic)"},
      {entry("network: xhttp"), "vless: xhttp requires `tls: true`"},
      {entry("network: xhttp, tls: true, alpn: [h2, http/1.1]"),
       "vless: the initial xhttp client supports HTTP/2 only; set `alpn: [h2]`"},
      {entry("packet-encoding: packet"), "vless: packet-encoding 'packet' is unsupported; valid values are xudp or standard"},
      {entry("encryption: mlkem768x25519plus.native.1rtt.100-35-35"),
       "vless: encryption 'mlkem768x25519plus.native.1rtt.100-35-35' is not supported: VLESS encryption requires at "
       "least one server public key"},
      {entry("xudp: 'no'"), "vless: xudp must be boolean when present"},
      {entry("packet-encoding: standard, xudp: 1"), "vless: xudp must be boolean when present"},
      {entry("reality-opts: {public-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', short-id: ''}"),
       "vless: reality-opts requires `tls: true`"},
      {entry("tls: true, reality-opts: {public-key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', short-id: ''}"),
       "vless: REALITY is based on uTLS, please set a client-fingerprint"},
      {entry("flow: xtls-rprx-direct"),
       "vless: flow 'xtls-rprx-direct' is deprecated and insecure; use `flow: xtls-rprx-vision` instead. (its inner "
       "TLS records travel unpadded and are recognisable on the wire)"},
      {entry("flow: XTLS-RPRX-VISION"),
       "vless: unknown flow 'XTLS-RPRX-VISION'; valid values: '', 'xtls-rprx-vision', or 'xtls-rprx-vision-udp443'. "
       "(upstream: ignores unknown flows; we reject — Class A ADR-0002)"},
      {entry("flow: xtls-rprx-vision, network: ws"),
       "vless: flow xtls-rprx-vision requires an encrypting transport; set `tls: true` or use a TLS-enforcing network "
       "(grpc, h2, xhttp). Without outer TLS, Vision splice is a no-op and the user has no protection."},
      {entry("flow: xtls-rprx-vision, tls: true, packet-encoding: standard"),
       "vless: xtls-rprx-vision UDP uses XUDP; packet-encoding: standard is incompatible"},
      {entry("mux: {enabled: true, protocol: smux}"),
       "vless: mux protocol 'smux' is a sing-mux protocol, not VLESS Mux.Cool; use protocol: xray"},
      {entry("mux: {enabled: true, max-connections: 0}"), "vless: mux.max-connections must be a positive integer"},
      {entry("mux: {enabled: true, max-streams: '8'}"), "vless: mux.max-streams must be a positive integer"},
      {entry("tls: true, flow: xtls-rprx-vision, mux: {enabled: true}"),
       "vless: mux with xtls-rprx-vision cannot carry TCP sessions; Xray permits only XUDP on a Vision Mux.Cool "
       "connection"},
      {entry("tls: true, ech-opts: {enable: true, config: 'abc'}"),
       "vless: ech-opts.config base64 decode: Invalid padding."},
      {entry("network: h2, h2-opts: {host: [1]}"),
       "vless: h2-opts.host must not be empty for proxy 'n' (H2 requires at least one authority value)"},
      {entry("network: quic"),
       "vless: unsupported network 'quic'; valid values: tcp, ws, grpc, h2, xhttp, http, httpupgrade"},
      {entry("network: WS"),
       "vless: unsupported network 'WS'; valid values: tcp, ws, grpc, h2, xhttp, http, httpupgrade"},
  };
  for (const auto& [yaml, error] : cases) {
    auto r = parse_text(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_EQ(r.error(), error) << yaml;
  }
}

const VlessAdapter& vless_of(const ProxyPtr& p) {
  const auto* wrapped = dynamic_cast<const WrappedProxy*>(p.get());
  EXPECT_NE(wrapped, nullptr);
  const auto* v = wrapped->inner().as_any<VlessAdapter>();
  EXPECT_NE(v, nullptr);
  return *v;
}

TEST(VlessBuilder, UuidsWithDashesAnywhereAndEitherCase) {
  const std::string texts[] = {"00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF",
                               "0-0-1122334455667788-99aabbccddee--ff"};
  for (const auto& t : texts) {
    auto r = parse_text("{name: n, type: vless, server: s, port: 1, uuid: '" + t + "'}");
    ASSERT_TRUE(r) << t << ": " << r.error();
  }
  // The server's length limit: 255 bytes are accepted.
  EXPECT_TRUE(parse_text("{name: n, type: vless, server: " + std::string(255, 'a') +
                         ", port: 1, uuid: 00112233445566778899aabbccddeeff}"));
}

TEST(VlessBuilder, SettingsOfTheAdapter) {
  struct Case {
    std::string extra;
    bool standard;
    std::size_t layers;
  };
  const Case cases[] = {
      {"", false, 0},
      {"xudp: false", true, 0},
      {"packet-encoding: none", true, 0},
      {"packet-encoding: '', xudp: false", true, 0},
      {"packet-encoding: xudp, xudp: false", false, 0},
      {"tls: true", false, 1},
      {"tls: true, network: grpc", false, 2},
      {"network: grpc", false, 1},
      {"tls: true, network: ws, ws-opts: {path: /x}", false, 2},
      {"network: httpupgrade, http-upgrade-opts: {path: /u, host: h, headers: {A: b, C: 1}}", false, 1},
      {"encryption: none", false, 0},
      {"encryption: ''", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_text(entry(c.extra));
    ASSERT_TRUE(r) << c.extra << ": " << r.error();
    const VlessAdapter& v = vless_of(*r);
    EXPECT_EQ(v.standard_packet_encoding(), c.standard) << c.extra;
    EXPECT_EQ(v.transport().size(), c.layers) << c.extra;
    EXPECT_EQ(v.addr(), "s.example:443");
    EXPECT_EQ(v.adapter_type(), AdapterType::Vless);
  }
  // Vision's raw mode needs TLS directly under VLESS: not with VLESS
  // encryption between them, nor over another network.
  const std::string enc = "encryption: mlkem768x25519plus.native.1rtt.QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI";
  const std::tuple<std::string, bool, bool> raw_cases[] = {
      {"tls: true, flow: xtls-rprx-vision", true, false},
      {"tls: true, flow: xtls-rprx-vision, " + enc, false, true},
      {"tls: true, " + enc, false, true},
      {"tls: true, flow: xtls-rprx-vision, network: ws", false, false},
  };
  for (const auto& [extra, raw, encrypted] : raw_cases) {
    auto r = parse_text(entry(extra));
    ASSERT_TRUE(r) << extra << ": " << r.error();
    EXPECT_EQ(vless_of(*r).vision_raw_mode(), raw) << extra;
    EXPECT_EQ(vless_of(*r).has_encryption(), encrypted) << extra;
  }
  // Mux.Cool: off unless enabled is the boolean true; limits default to 1 x 8.
  struct MuxCase {
    std::string extra;
    std::uint64_t connections, streams;  // 0: off
  };
  const MuxCase mux_cases[] = {
      {"mux: {enabled: 'true'}", 0, 0},
      {"mux: {max-streams: 0}", 0, 0},
      {"mux: {enabled: true}", 1, 8},
      {"mux: {enabled: true, protocol: mux.cool, max-connections: 3, max-streams: 100000}", 3, 100000},
      {"smux: {enabled: true, protocol: xray, max-streams: 2}", 1, 2},
  };
  for (const auto& c : mux_cases) {
    auto node = yaml::load("[" + entry(c.extra) + "]");
    ASSERT_TRUE(node);
    normalize_vless_mux_aliases(*node);
    auto built = parse_proxy_node(node->items()[0]);
    ASSERT_TRUE(built) << c.extra << ": " << built.error();
    const MuxCoolPool* pool = vless_of(*built).mux();
    EXPECT_EQ(pool ? pool->max_connections() : 0, c.connections) << c.extra;
    EXPECT_EQ(pool ? pool->max_streams() : 0, c.streams) << c.extra;
  }

  // gRPC's defaults: the service "GunService", the server as authority.
  auto r = parse_text(entry("network: grpc, servername: other"));
  ASSERT_TRUE(r);
  const auto* g = vless_of(*r).transport().layer_as<transport::GrpcLayer>(0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->service_name(), "GunService");
  EXPECT_EQ(g->authority(), "s.example");
}

TEST(VlessBuilder, PlaintextWarnsOnce) {
  test_support::LogCapture logs;
  ASSERT_TRUE(parse_text(entry("")));
  ASSERT_TRUE(parse_text(entry("network: grpc")));
  ASSERT_TRUE(parse_text(entry("tls: true")));
  const auto warned = logs.with_message(
      "vless: tls is false and no TLS-enforcing transport is set; traffic will be plaintext (correct destination, "
      "absent crypto). Set `tls: true` to encrypt. (Class B divergence — upstream is silent)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, kProxyParserTarget);
  EXPECT_EQ(warned[0].fields.at("proxy"), "n");
}

}  // namespace
}  // namespace quarn::config
