#pragma once
// Peers for the DNS client tests, all on loopback: dnsmasq started on a
// free port (or on a given one inside a test namespace), a scripted UDP
// responder on its own thread, and microsocks as a SOCKS5 proxy.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"
#include "tests/support/peer_process.h"

extern char** environ;

namespace quarn::dns::test {

using PeerBytes = std::vector<std::uint8_t>;

using test_support::free_port;
using test_support::have_program;
using test_support::PeerProcess;
using test_support::tcp_port_accepts;
using test_support::wait_for_tcp;

inline constexpr const char* kDnsmasqPath = "/usr/sbin/dnsmasq";
inline constexpr const char* kMicrosocksPath = "/usr/bin/microsocks";

// dnsmasq on 127.0.0.1 answering only from its own records: everything
// under .test is local (names it does not know are NXDOMAIN), nothing is
// forwarded. `records` are further options (--address, --host-record, ...).
class DnsmasqPeer {
 public:
  explicit DnsmasqPeer(std::vector<std::string> records, std::uint16_t port = 0) {
    port_ = port != 0 ? port : free_port();
    std::vector<std::string> args = {"dnsmasq",         "--no-daemon", "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                     "--no-hosts",      "--conf-file=/dev/null", "--pid-file",
                                     "--local=/test/"};
    args.insert(args.end(), records.begin(), records.end());
    process_ = std::make_unique<PeerProcess>(kDnsmasqPath, std::move(args));
    wait_for_tcp(*process_, port_, "dnsmasq");
  }
  SocketAddr addr() const { return SocketAddr(*IpAddr::parse("127.0.0.1"), port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// microsocks: a SOCKS5 proxy without authentication on 127.0.0.1.
class MicrosocksPeer {
 public:
  MicrosocksPeer() {
    port_ = free_port();
    process_ = std::make_unique<PeerProcess>(
        kMicrosocksPath, std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)});
    wait_for_tcp(*process_, port_, "microsocks");
  }
  SocketAddr addr() const { return SocketAddr(*IpAddr::parse("127.0.0.1"), port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// A UDP responder on 127.0.0.1 served by a thread: each datagram received
// is handed to the script, whose datagrams are sent back to the sender. A
// script that returns nothing makes a silent server.
class ScriptedUdpServer {
 public:
  using Script = std::function<std::vector<PeerBytes>(const PeerBytes& query)>;

  explicit ScriptedUdpServer(Script script) : script_(std::move(script)) {
    fd_ = test_support::bound_socket(SOCK_DGRAM, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedUdpServer(const ScriptedUdpServer&) = delete;
  ScriptedUdpServer& operator=(const ScriptedUdpServer&) = delete;

  SocketAddr addr() const { return SocketAddr(*IpAddr::parse("127.0.0.1"), port_); }
  int received() const { return received_; }
  std::vector<PeerBytes> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      PeerBytes query(buf.begin(), buf.begin() + n);
      {
        std::lock_guard lock(mu_);
        queries_.push_back(query);
      }
      ++received_;
      for (const PeerBytes& d : script_(query)) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::vector<PeerBytes> queries_;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace quarn::dns::test
