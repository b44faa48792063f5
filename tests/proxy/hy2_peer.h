#pragma once
// The Hysteria2 test server (tests/proxy/hy2_server.go, built with the tests
// from Debian's golang packages) as a peer process on 127.0.0.1.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"

#ifndef QUARN_HY2_SERVER
#error "QUARN_HY2_SERVER must name the built test server"
#endif

namespace quarn::proxy_test {

inline std::size_t count_text(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// One Go Hysteria2 server, restartable on the same port. Started with the test PKI's leaf (chain to its root) unless a certificate
// is given; flags are the server's own (-password, -udp, -auth-never, ...).
class Hy2Server {
 public:
  Hy2Server(const transport::testing::TempDir& dir, std::vector<std::string> flags,
            const transport::testing::TestCert* cert = nullptr)
      : dir_(dir), port_(test_support::free_port()), flags_(std::move(flags)) {
    const auto& pki = transport::testing::TestPki::get();
    cert_ = dir.write(fmt::format("hy2-{}.crt", port_),
                      cert ? cert->cert_pem : pki.leaf.cert_pem + pki.intermediate.cert_pem);
    key_ = dir.write(fmt::format("hy2-{}.key", port_), cert ? cert->key_pem : pki.leaf.key_pem);
    start();
  }

  void start() {
    log_ = (dir_.path() / fmt::format("hy2-{}-{}.log", port_, ++runs_)).string();
    std::vector<std::string> args{QUARN_HY2_SERVER, "-listen", fmt::format("127.0.0.1:{}", port_), "-cert", cert_,
                                  "-key", key_};
    args.insert(args.end(), flags_.begin(), flags_.end());
    process_ = std::make_unique<test_support::PeerProcess>(QUARN_HY2_SERVER, std::move(args), log_);
    const auto started = [&] { return log().find("listening") != std::string::npos; };
    if (!test_support::wait_until(started, std::chrono::seconds(15))) {
      throw std::runtime_error("hy2_server did not start: " + log());
    }
  }
  // Stops the server (it closes its connections first) and starts it again.
  void restart() {
    process_.reset();
    start();
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return test_support::read_text_file(log_); }
  std::size_t handshakes() const { return count_text(log(), "handshake "); }
  // With -hop-ports: the first port of the server's extra range.
  std::uint16_t hop_base() const {
    const std::string text = log();
    const auto at = text.find("hop ports ");
    if (at == std::string::npos) throw std::runtime_error("hy2_server has no hop ports: " + text);
    return static_cast<std::uint16_t>(std::stoi(text.substr(at + 10)));
  }
  // Ports of a multi-port listener that have received datagrams.
  std::size_t ports_reached() const { return count_text(log(), " first datagram"); }

 private:
  const transport::testing::TempDir& dir_;
  std::uint16_t port_;
  std::vector<std::string> flags_;
  std::string cert_, key_, log_;
  int runs_ = 0;
  std::unique_ptr<test_support::PeerProcess> process_;
};

}  // namespace quarn::proxy_test
