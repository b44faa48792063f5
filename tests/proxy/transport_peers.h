#pragma once
// The peers of the Trojan network-layer tests, shared with the end-to-end
// tests of the program: v2ray's Trojan inbounds, the Python backends
// (ws_peer.py, gun_peer.py) and nginx in front of them, all on loopback.

#include <memory>
#include <string>
#include <vector>

#include "config/proxy_parser.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace quarn::proxy_test {

// The outbound of one `proxies` entry written in YAML, with the test PKI's
// root trusted; throws with the parser's text when the entry is refused.
inline ProxyPtr build_proxy(const std::string& yaml) {
  static const bool trusted = static_cast<bool>(transport::add_test_root(transport::testing::TestPki::get().root.der));
  if (!trusted) throw std::runtime_error("cannot trust the test root");
  auto node = yaml::load(yaml);
  if (!node) throw std::runtime_error("yaml: " + node.error().to_string());
  auto proxy = config::parse_proxy_node(*node);
  if (!proxy) throw std::runtime_error(proxy.error());
  return *proxy;
}

// The nginx origin on 127.0.0.1 as a connection's destination.
inline Metadata origin(std::uint16_t port) {
  Metadata md;
  md.host = "127.0.0.1";
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = port;
  return md;
}

// The user id of v2ray's VLESS inbounds.
inline constexpr const char* kVlessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with five inbounds of one protocol (Trojan with password "pw", or
// VLESS with kVlessUuid) and a freedom outbound: WebSocket on /ws, plain
// TCP, HTTP/2 with TLS on /h2, TCP with the HTTP disguise and TLS, and TCP
// with TLS.
class V2rayPeer {
 public:
  enum class Protocol { Trojan, Vless };
  explicit V2rayPeer(Protocol protocol = Protocol::Trojan) {
    ws_ = free_port();
    plain_ = free_port();
    h2_ = free_port();
    http_ = free_port();
    tls_ = free_port();
    const auto& pki = transport::testing::TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    const std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                            R"(","keyFile":")" + key + R"("}]})";
    const std::string settings = protocol == Protocol::Trojan
                                     ? R"("protocol":"trojan","settings":{"clients":[{"password":"pw"}]})"
                                     : std::string(R"("protocol":"vless","settings":{"clients":[{"id":")") +
                                           kVlessUuid + R"("}],"decryption":"none"})";
    auto inbound = [&](std::uint16_t port, const std::string& stream) {
      return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) + "," + settings +
             R"(,"streamSettings":{)" + stream + "}}";
    };
    const std::string conf =
        R"({"log":{"loglevel":"warning"},"inbounds":[)" +
        inbound(ws_, R"("network":"ws","security":"none","wsSettings":{"path":"/ws"})") + "," +
        inbound(plain_, R"("network":"tcp","security":"none")") + "," +
        inbound(h2_, R"("network":"h2","httpSettings":{"path":"/h2","host":["localhost"]},)" + tls) + "," +
        inbound(http_, R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a","/b"]},"response":{"version":"1.1","status":"200","reason":"OK"}}},)" + tls) + "," +
        inbound(tls_, R"("network":"tcp",)" + tls) + R"(],"outbounds":[{"protocol":"freedom"}]})";
    const std::string path = dir_.write("v2ray.json", conf);
    process_ = std::make_unique<PeerProcess>(
        kPath, std::vector<std::string>{"v2ray", "-config", path}, (dir_.path() / "out.log").string());
    for (std::uint16_t p : {ws_, plain_, h2_, http_, tls_}) wait_for_tcp(*process_, p, "v2ray");
  }
  static constexpr const char* kPath = "/usr/bin/v2ray";
  std::uint16_t ws() const { return ws_; }
  std::uint16_t plain() const { return plain_; }
  std::uint16_t h2() const { return h2_; }
  std::uint16_t http() const { return http_; }
  std::uint16_t tls() const { return tls_; }
  // Ends the server (its connections break).
  void stop() { process_.reset(); }

 private:
  TempDir dir_;
  std::uint16_t ws_ = 0, plain_ = 0, h2_ = 0, http_ = 0, tls_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// A Python backend by its script, with arguments.
class ScriptPeer {
 public:
  ScriptPeer(const char* script, std::vector<std::string> args) : port_(free_port()) {
    std::vector<std::string> argv{"/usr/bin/python3", script, args.at(0), std::to_string(port_)};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    process_ = std::make_unique<PeerProcess>("/usr/bin/python3", argv);
    wait_for_tcp(*process_, port_, script);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// nginx with TLS (and HTTP/2) in front: /ws and /up proxied with Upgrade,
// the gun service passed to a gRPC backend.
class FrontPeer {
 public:
  FrontPeer(std::uint16_t ws_backend, std::uint16_t upgrade_backend, std::uint16_t grpc_backend) {
    port_ = free_port();
    const auto& pki = transport::testing::TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    const std::string p = dir_.path().string();
    auto upgrade_location = [](const std::string& path, std::uint16_t port) {
      return "    location " + path + " {\n      proxy_pass http://127.0.0.1:" + std::to_string(port) +
             ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
             "      proxy_set_header Connection \"upgrade\";\n      proxy_buffering off;\n    }\n";
    };
    const std::string http_body =
        "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n    ssl_certificate " + cert +
        ";\n    ssl_certificate_key " + key + ";\n" + upgrade_location("/ws", ws_backend) +
        upgrade_location("/up", upgrade_backend) +
        "    location /GunService/Tun {\n      grpc_pass grpc://127.0.0.1:" + std::to_string(grpc_backend) +
        ";\n      grpc_read_timeout 60s;\n    }\n  }\n";
    process_ = test_support::start_nginx(p, http_body);
    wait_for_tcp(*process_, port_, "nginx");
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace quarn::proxy_test
