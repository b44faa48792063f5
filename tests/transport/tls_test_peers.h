#pragma once
// Peers of the TLS client tests: `openssl s_server` started per test with
// the throwaway PKI's certificates (package openssl), and a plain loopback
// dial. Shared by the general and the fingerprint backend's tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"
#include "tests/transport/test_pki.h"
#include "transport/socket_conn.h"

extern char** environ;

namespace quarn::transport::testing {

using namespace std::chrono_literals;

struct ServerOptions {
  const TestCert* leaf = nullptr;            // defaults to the PKI leaf
  const TestCert* chain = nullptr;           // defaults to the PKI intermediate; null leaf chain for own roots
  bool send_chain = true;
  std::string alpn{};                        // "h2,http/1.1"
  const TestCert* client_ca = nullptr;       // require a client certificate from this CA
  bool tls12_only = false;
  // Instead of reversing lines, print 32 bytes of keying material exported
  // under this label (s_server prints it only outside -rev, with its input
  // held open).
  std::string keymat_label{};
};

class SServer {
 public:
  explicit SServer(ServerOptions o = {}) {
    const TestPki& pki = TestPki::get();
    const TestCert* leaf = o.leaf ? o.leaf : &pki.leaf;
    const TestCert* chain = o.chain ? o.chain : &pki.intermediate;
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", dir_.write("leaf.pem", leaf->cert_pem),
                                     "-key", dir_.write("leaf.key", leaf->key_pem)};
    if (o.keymat_label.empty()) args.emplace_back("-rev");
    if (o.send_chain) {
      args.push_back("-cert_chain");
      args.push_back(dir_.write("chain.pem", chain->cert_pem));
    }
    if (!o.alpn.empty()) {
      args.push_back("-alpn");
      args.push_back(o.alpn);
    }
    if (o.tls12_only) args.push_back("-tls1_2");
    if (!o.keymat_label.empty()) {
      for (const char* a : {"-keymatexport", o.keymat_label.c_str(), "-keymatexportlen", "32"}) args.emplace_back(a);
    }
    if (o.client_ca) {
      args.push_back("-Verify");
      args.push_back("1");
      args.push_back("-CAfile");
      args.push_back(dir_.write("client_ca.pem", o.client_ca->cert_pem));
    }
    const std::string out = (dir_.path() / "out.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int input[2] = {-1, -1};
    if (o.keymat_label.empty()) {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
      if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&fa, input[0], 0);
      stdin_ = input[1];
    }
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (input[0] >= 0) ::close(input[0]);
    if (rc != 0) throw std::runtime_error("cannot start openssl s_server");

    // Ready once it prints "ACCEPT 127.0.0.1:<port>".
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(out);
      std::string line;
      while (std::getline(f, line)) {
        if (line.rfind("ACCEPT ", 0) == 0) {
          port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("openssl s_server did not start");
  }
  ~SServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  // The first line of the server's output that starts with `prefix` (after
  // leading blanks), without the prefix; empty when none came in time.
  std::string wait_for_line(std::string_view prefix) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(dir_.path() / "out.txt");
      std::string line;
      while (std::getline(f, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0) {
          return line.substr(start + prefix.size());
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

 private:
  TempDir dir_;
  int stdin_ = -1;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP connection to 127.0.0.1:port.
inline Task<IoResult<ConnPtr>> dial(std::uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::socket sock(ex);
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await sock.async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
  co_return make_socket_conn(std::move(sock));
}

}  // namespace quarn::transport::testing
