#pragma once
// Captures of what real clients send first: a TLS ClientHello from
// `openssl s_client` and QUIC Initial datagrams from ngtcp2's `gtlsclient`,
// both aimed at a socket the test opens on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/peer_process.h"

namespace quarn::listener::test {

inline constexpr const char* kOpenssl = "/usr/bin/openssl";
inline constexpr const char* kGtlsClient = "/usr/bin/gtlsclient";

using test_support::bound_socket;

// The first TLS record `openssl s_client -servername <sni>` sends.
inline std::vector<std::uint8_t> capture_client_hello(const std::string& sni) {
  std::uint16_t port = 0;
  const int l = bound_socket(SOCK_STREAM, port);
  ::listen(l, 4);
  test_support::PeerProcess client(kOpenssl, {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                              "-servername", sni});
  std::vector<std::uint8_t> out;
  pollfd p{l, POLLIN, 0};
  if (::poll(&p, 1, 10000) == 1) {
    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    std::uint8_t buf[16384];
    while (c >= 0) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      if (out.size() >= 5 && out.size() >= 5 + ((std::size_t(out[3]) << 8) | out[4])) break;
    }
    if (c >= 0) ::close(c);
  }
  ::close(l);
  return out;
}

// The datagrams `gtlsclient` sends to `host` (which must resolve to
// 127.0.0.1) within `wait_ms`.
inline std::vector<std::vector<std::uint8_t>> capture_quic_initials(const std::string& version_hex,
                                                                     const std::string& host, int wait_ms = 1500) {
  std::uint16_t port = 0;
  const int u = bound_socket(SOCK_DGRAM, port);
  test_support::PeerProcess client(kGtlsClient, {"gtlsclient", "-q", "--timeout=3s", "--version=" + version_hex,
                                                 host, std::to_string(port)});
  std::vector<std::vector<std::uint8_t>> out;
  std::uint8_t buf[65536];
  pollfd p{u, POLLIN, 0};
  int left = wait_ms;
  while (left > 0 && ::poll(&p, 1, 100) >= 0) {
    left -= 100;
    if (!(p.revents & POLLIN)) continue;
    const ssize_t n = ::recv(u, buf, sizeof buf, 0);
    if (n > 0) out.emplace_back(buf, buf + n);
    if (!out.empty() && left > 300) left = 300;  // the first flight is enough
  }
  ::close(u);
  return out;
}

}  // namespace quarn::listener::test
