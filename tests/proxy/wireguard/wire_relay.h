#pragma once
// A UDP relay between our side and wireguard-go on loopback, for watching
// and bending the encrypted datagrams: our side sends to port(), the relay
// forwards from a socket of its own (peer_side_port(), the endpoint
// wireguard-go learns or is given) to wireguard-go, and what comes back
// goes to the address our side last sent from. Every datagram passes the
// hook first, on the relay's thread, which may change it, drop it or hold
// it back until the next datagram the same way has gone (a reordering; a
// held datagram goes anyway once the relay has been idle for 50 ms).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"

namespace quarn::wg {

class WireRelay {
 public:
  enum class Way : std::uint8_t { ToPeer, ToUs };
  enum class Verdict : std::uint8_t { Pass, Drop, Hold };
  using Hook = std::function<Verdict(Way, std::vector<std::uint8_t>&)>;

  // `peer_port`: wireguard-go's port on 127.0.0.1.
  WireRelay(std::uint16_t peer_port, Hook hook) : hook_(std::move(hook)) {
    ours_ = bound_socket(0, port_);
    theirs_ = bound_socket(0, peer_side_port_);
    sockaddr_in sa = test_support::loopback_v4(peer_port);
    ok_ = ours_ >= 0 && theirs_ >= 0 && ::connect(theirs_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~WireRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ours_ >= 0) ::close(ours_);
    if (theirs_ >= 0) ::close(theirs_);
  }
  WireRelay(const WireRelay&) = delete;
  WireRelay& operator=(const WireRelay&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t peer_side_port() const { return peer_side_port_; }

 private:
  static int bound_socket(std::uint16_t want, std::uint16_t& got) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = test_support::loopback_v4(want);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    got = ntohs(sa.sin_port);
    return fd;
  }

  struct Direction {
    std::optional<std::vector<std::uint8_t>> held;
  };

  void forward(Way way, std::vector<std::uint8_t>& d) {
    if (way == Way::ToPeer) {
      ::send(theirs_, d.data(), d.size(), 0);
    } else if (us_len_ > 0) {
      ::sendto(ours_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&us_), us_len_);
    }
  }

  void pass(Way way, std::vector<std::uint8_t> d) {
    Direction& dir = way == Way::ToPeer ? to_peer_ : to_us_;
    switch (hook_(way, d)) {
      case Verdict::Drop:
        return;
      case Verdict::Hold:
        if (!dir.held) {
          dir.held = std::move(d);
          return;
        }
        [[fallthrough]];  // one held at a time: this one goes now
      case Verdict::Pass:
        forward(way, d);
        if (dir.held) {
          forward(way, *dir.held);
          dir.held.reset();
        }
        return;
    }
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p[2] = {{ours_, POLLIN, 0}, {theirs_, POLLIN, 0}};
      const int ready = ::poll(p, 2, 50);
      if (ready == 0) {
        // Quiet for a moment: what was held back goes.
        for (const Way way : {Way::ToPeer, Way::ToUs}) {
          Direction& dir = way == Way::ToPeer ? to_peer_ : to_us_;
          if (dir.held) forward(way, *dir.held);
          dir.held.reset();
        }
      }
      if (ready <= 0) continue;
      if (p[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(ours_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0) {
          us_ = from;
          us_len_ = from_len;
          pass(Way::ToPeer, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(theirs_, buf.data(), buf.size(), 0);
        if (n > 0) pass(Way::ToUs, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
      }
    }
  }

  Hook hook_;
  int ours_ = -1, theirs_ = -1;
  std::uint16_t port_ = 0, peer_side_port_ = 0;
  bool ok_ = false;
  sockaddr_storage us_{};
  socklen_t us_len_ = 0;
  Direction to_peer_, to_us_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarn::wg
