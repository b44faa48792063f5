// Connections per second of short HTTP exchanges, directly or through a
// SOCKS5 proxy: each client thread connects, (negotiates SOCKS5 CONNECT,)
// sends one GET with "Connection: close", reads the answer to its end and
// closes, over and over. Used by bench/relay_peers.sh.
//
//   socks_connect_rate <target-port> <seconds> <threads> [<socks5-port>]
//
// Prints "<connections per second> <failures>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/blocking_io.h"

namespace {

using quarn::bench::read_exact;
using quarn::bench::write_all;

// True only when the whole exchange succeeds: a refused connect, a SOCKS refusal, a read error or
// an empty answer is a failure, while the HTTP status is not looked at. A `socks` of 0 means a
// direct connection.
bool one_exchange(std::uint16_t target, std::uint16_t socks) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this option Nagle's algorithm can hold back a small write while earlier data is
  // unacknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(socks != 0 ? socks : target);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && socks != 0) {
    // Version 5 with one offered method, 0 for no authentication; the two-byte reply must be 5, 0.
    const unsigned char hello[] = {5, 1, 0};
    unsigned char reply[10];
    ok = write_all(fd, hello, sizeof hello) && read_exact(fd, reply, 2) && reply[0] == 5 && reply[1] == 0;
    if (ok) {
      const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                       static_cast<unsigned char>(target & 0xff)};
      ok = write_all(fd, request, sizeof request) && read_exact(fd, reply, 10) && reply[1] == 0;
    }
  }
  if (ok) {
    static const char get[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok = write_all(fd, get, sizeof get - 1);
    char buf[4096];
    std::size_t total = 0;
    // Reads until the peer closes, which the `Connection: close` of the request asks for; on a
    // connection kept open, recv would go on waiting.
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) ok = false;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ok = ok && total > 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <target-port> <seconds> <threads> [<socks5-port>]\n", argv[0]);
    return 2;
  }
  const auto target = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  const int threads = std::atoi(argv[3]);
  const auto socks = static_cast<std::uint16_t>(argc > 4 ? std::atoi(argv[4]) : 0);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      // The flag is looked at between exchanges only, so a thread finishes the one it is in.
      while (!stop.load(std::memory_order_relaxed)) {
        if (one_exchange(target, socks)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // Measured after the joins, so the time covers exchanges that ended after the stop: 9000 in 1.5
  // s print 6000. The joins also make the relaxed counters final.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f %llu\n", static_cast<double>(done.load()) / took, static_cast<unsigned long long>(failed.load()));
  return 0;
}
