#pragma once
// A TCP peer of the benchmarks (a source or a sink) on 127.0.0.1: a
// listener on a port the kernel picks, served by an accept thread of its
// own. Each accepted connection goes to `serve`, which owns it and closes
// it: on the accept thread, one connection at a time, or on a detached
// thread of its own per connection. The destructor shuts the listener down
// and joins the accept thread.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

#include "tests/support/peer_process.h"

namespace quarn::bench {

class TcpPeer {
 public:
  enum class Threads { Accepting, PerConnection };

  TcpPeer(int backlog, Threads threads, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = test_support::bound_socket(SOCK_STREAM, port_);
    ::listen(fd_, backlog);
    thread_ = std::thread([this, threads] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (threads == Threads::Accepting) {
          serve_(c);
        } else {
          std::thread(serve_, c).detach();
        }
      }
    });
  }
  ~TcpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  std::function<void(int fd)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quarn::bench
