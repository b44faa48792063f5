#pragma once
// A TCP and a UDP echo on the kernel's own sockets, for tests in a
// namespace. The TCP echo takes one connection, reads a chunk and writes all of it
// back before it reads again, and closes its side after the peer's FIN.
// It stops reading only while the stack is not reading, so a slow way back
// never wedges it. (socat's PIPE echo can: it reads the socket into its own
// pipe and blocks on a full pipe that only it could drain, once the way
// back lags behind the way in.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test_support {

class KernelTcpEcho {
 public:
  // Listens on `address` (IPv4 or IPv6 text) and `port` at once. With
  // `buffer_bytes`, the connection's receive and send buffers are fixed at
  // that size instead of growing with the transfer.
  KernelTcpEcho(const std::string& address, std::uint16_t port, int buffer_bytes = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      error_ = "bad address " + address;
      return;
    }
    listener_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (buffer_bytes > 0) {
      // (An accepted connection takes the listener's.)
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
      ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listener_, 4) != 0) {
      error_ = std::string("listen: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~KernelTcpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  KernelTcpEcho(const KernelTcpEcho&) = delete;
  KernelTcpEcho& operator=(const KernelTcpEcho&) = delete;

  // Empty when the server listens.
  const std::string& error() const noexcept { return error_; }
  std::size_t echoed() const noexcept { return echoed_; }
  // True once the peer's FIN was read and the server closed its side.
  bool finished() const noexcept { return finished_; }

 private:
  // Waits for `events` on `fd` until it comes or the server stops.
  bool wait(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stop_) {
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void run() {
    if (!wait(listener_, POLLIN)) return;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    char buf[16384];
    for (;;) {
      if (!wait(c, POLLIN)) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (n == 0) {
          finished_ = true;  // before the FIN can reach the stack
          ::shutdown(c, SHUT_WR);
        }
        break;
      }
      std::size_t off = 0;
      while (off < std::size_t(n)) {
        const ssize_t w = ::send(c, buf + off, std::size_t(n) - off, MSG_NOSIGNAL);
        if (w > 0) {
          off += std::size_t(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (!wait(c, POLLOUT)) break;
        } else {
          break;
        }
      }
      echoed_ += off;
      if (off < std::size_t(n)) break;
    }
    ::close(c);  // the kernel still retransmits its FIN as needed
  }

  int listener_ = -1;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> echoed_{0};
  std::atomic<bool> finished_{false};
};

// A UDP echo on the kernel's own sockets, on a thread of its own: every
// datagram goes back to its sender. IPv4 `address` text.
class KernelUdpEcho {
 public:
  KernelUdpEcho(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) ::sendto(fd_, buf.data(), std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~KernelUdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  KernelUdpEcho(const KernelUdpEcho&) = delete;
  KernelUdpEcho& operator=(const KernelUdpEcho&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarn::test_support
