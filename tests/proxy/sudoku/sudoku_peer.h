#pragma once
// The Sudoku test server (tests/proxy/sudoku/sudoku_server.go, built with
// the tests from Debian's golang packages) as a peer process on 127.0.0.1.
// Its flags are its own: -key (the canonical key), -table-type, -tables,
// -aead, -packed, -silent, -ws, -split, ... (sudoku_server.go); "-tls" here
// stands for the test PKI's leaf chain and key.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"

#ifndef QUARN_SUDOKU_SERVER
#error "QUARN_SUDOKU_SERVER must name the built test server"
#endif

namespace quarn::proxy_test {

class SudokuServer {
 public:
  // A given port restarts a server where an earlier one ran.
  explicit SudokuServer(std::vector<std::string> flags, std::uint16_t port = 0)
      : port_(port != 0 ? port : test_support::free_port()), log_((dir_.path() / "sudoku.log").string()) {
    std::vector<std::string> args{QUARN_SUDOKU_SERVER, "-listen", fmt::format("127.0.0.1:{}", port_)};
    for (const auto& f : flags) {
      if (f != "-tls") {
        args.push_back(f);
        continue;
      }
      const auto& pki = transport::testing::TestPki::get();
      args.insert(args.end(), {"-tls-cert", dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem),
                               "-tls-key", dir_.write("key.pem", pki.leaf.key_pem)});
    }
    process_ = std::make_unique<test_support::PeerProcess>(QUARN_SUDOKU_SERVER, args, log_);
    if (!test_support::wait_until([&] { return log().find("listening") != std::string::npos; },
                                  std::chrono::seconds(30))) {
      throw std::runtime_error("sudoku_server did not start: " + log());
    }
  }
  std::uint16_t port() const { return port_; }
  void stop() { process_->stop(); }
  std::string log() const { return test_support::read_text_file(log_); }
  int events(const std::string& what) const { return test_support::count_occurrences(log(), what); }

 private:
  transport::testing::TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

}  // namespace quarn::proxy_test
