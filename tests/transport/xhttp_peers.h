#pragma once
// The XHTTP test peers: the python3-h2 XHTTP server (xhttp_peer.py, an echo
// or a relay to a backend) and nginx in front of it. Users define
// QUARN_XHTTP_PEER_SCRIPT.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"

namespace quarn::transport::testing {

// One logged request.
struct Logged {
  long ms = 0;
  std::string method, path, referer, content_type, content_length;
  std::size_t length = 0;
};

class XhttpPeer {
 public:
  // `tls`: TLS with the test leaf, else cleartext HTTP/2. With a `backend`
  // port each session is relayed to its own connection there instead of
  // echoed.
  explicit XhttpPeer(bool tls = true, std::uint16_t backend = 0) : port_(test_support::free_port()) {
    const auto& pki = TestPki::get();
    const std::string cert = tls ? dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem) : "-";
    const std::string key = tls ? dir_.write("key.pem", pki.leaf.key_pem) : "-";
    log_ = (dir_.path() / "requests.log").string();
    std::vector<std::string> argv{"/usr/bin/python3", QUARN_XHTTP_PEER_SCRIPT, std::to_string(port_), cert, key, log_};
    if (backend != 0) argv.push_back(std::to_string(backend));
    process_ = std::make_unique<test_support::PeerProcess>("/usr/bin/python3", argv);
    test_support::wait_for_tcp(*process_, port_, "xhttp_peer.py");
  }
  std::uint16_t port() const { return port_; }

  // The requests, with the connection ends when `closes`.
  std::vector<Logged> requests(bool closes = false) const {
    std::vector<Logged> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string field;
      while (std::getline(ss, field, '\t')) f.push_back(field);
      if (f.size() != 7 || (!closes && f[1] == "CLOSE")) continue;
      out.push_back({std::stol(f[0]), f[1], f[2], f[3], f[4], f[5], std::stoul(f[6])});
    }
    return out;
  }
  // The requests logged once `count` of them have come.
  std::vector<Logged> wait_for(std::size_t count) const {
    std::vector<Logged> got;
    test_support::wait_until([&] { return (got = requests()).size() >= count; }, std::chrono::seconds(10));
    return got;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

// nginx with TLS and HTTP/2 in front, passing every request to a
// cleartext backend with grpc_pass.
class NginxFront {
 public:
  explicit NginxFront(std::uint16_t backend) : port_(test_support::free_port()) {
    const auto& pki = TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    const std::string p = dir_.path().string();
    process_ = test_support::start_nginx(
        p, "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n    ssl_certificate " + cert +
               ";\n    ssl_certificate_key " + key + ";\n    location / {\n      grpc_pass grpc://127.0.0.1:" +
               std::to_string(backend) + ";\n    }\n  }\n");
    test_support::wait_for_tcp(*process_, port_, "nginx");
  }
  static constexpr const char* kPath = "/usr/sbin/nginx";
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

}  // namespace quarn::transport::testing
