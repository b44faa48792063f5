#pragma once
// The TUIC test server (tests/proxy/tuic_server.go, built with the tests from
// Debian's golang packages) as a peer process on 127.0.0.1, with the test
// PKI's leaf for "localhost", user id kTuicUuid, password "pw" and token "tok".

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"

#ifndef QUARN_TUIC_SERVER
#error "QUARN_TUIC_SERVER must name the built test server"
#endif

namespace quarn::proxy_test {

inline constexpr const char* kTuicUuid = "5f3c0b2e-8d8a-4a61-9f5e-3c1d2b4a6e70";

// Flags are the server's own (-version, -reply, -zero-rtt, ...); a given
// port restarts a server where an earlier one ran.
class TuicServer {
 public:
  explicit TuicServer(std::vector<std::string> extra = {}, std::uint16_t port = 0)
      : port_(port != 0 ? port : test_support::free_port()), log_((dir_.path() / "tuic.log").string()) {
    const auto& pki = transport::testing::TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    std::vector<std::string> args{QUARN_TUIC_SERVER, "-listen", fmt::format("127.0.0.1:{}", port_), "-cert", cert,
                                  "-key", key, "-uuid", "5f3c0b2e8d8a4a619f5e3c1d2b4a6e70", "-password", "pw",
                                  "-token", "tok"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test_support::PeerProcess>(QUARN_TUIC_SERVER, args, log_);
    if (!test_support::wait_until([&] { return log().find("listening") != std::string::npos; },
                                  std::chrono::seconds(15))) {
      throw std::runtime_error("tuic_server did not start: " + log());
    }
  }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int events(const std::string& what) const {
    const std::string text = log();
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
  // Waits until the server printed `what` at least `n` times.
  bool wait_events(const std::string& what, int n, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    return test_support::wait_until([&] { return events(what) >= n; }, limit);
  }

 private:
  transport::testing::TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

}  // namespace quarn::proxy_test
