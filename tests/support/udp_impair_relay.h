#pragma once
// An impaired path for UDP tests and benchmarks, since the kernel here has
// no netem: a forwarder on 127.0.0.1 between one client and one server that
// delays, drops and rate-limits datagrams in each direction on its own
// thread. Clients send to port(); the relay forwards to the server from a
// socket of its own and sends the answers back to the last client address
// it heard from. Loss is drawn from a seeded generator, so a run repeats.
//
// With a rate cap each direction is a bottleneck: a datagram leaves after
// the ones queued before it have been serialised at the rate, and one that
// finds `queue_bytes` already waiting is dropped (tail drop), as a router
// with that much buffer would.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"

namespace quarn::test_support {

struct PathImpairment {
  std::chrono::microseconds delay{0};  // one way
  double loss = 0;                     // probability per datagram
  double rate = 0;                     // bytes per second; 0: no cap
  std::size_t queue_bytes = 1u << 20;  // bottleneck buffer, with a rate cap
};

class UdpImpairRelay {
 public:
  struct Counts {
    std::atomic<std::uint64_t> forwarded{0}, lost{0}, overflowed{0};
  };

  UdpImpairRelay(std::uint16_t server_port, PathImpairment up, PathImpairment down, std::uint32_t seed = 1)
      : rng_(seed) {
    dir_[0].cfg = up;
    dir_[1].cfg = down;
    front_ = bound_socket(SOCK_DGRAM, port_);
    std::uint16_t back_port = 0;
    back_ = bound_socket(SOCK_DGRAM, back_port);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_port);
    if (::connect(back_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error("impairment relay: connect failed");
    }
    for (int fd : {front_, back_}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      const int size = 8 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpImpairRelay() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : {front_, back_, stop_}) ::close(fd);
  }
  UdpImpairRelay(const UdpImpairRelay&) = delete;
  UdpImpairRelay& operator=(const UdpImpairRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Direction 0: client to server; 1: server to client.
  const Counts& counts(int direction) const { return dir_[direction].counts; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Pending {
    Clock::time_point due;
    std::vector<std::uint8_t> data;
  };
  struct Direction {
    PathImpairment cfg;
    std::deque<Pending> queue;
    Clock::time_point link_free{};
    std::size_t queued_bytes = 0;  // not yet serialised at the rate
    std::deque<std::pair<Clock::time_point, std::size_t>> serialising;
    Counts counts;
  };

  void take(Direction& d, const std::uint8_t* data, std::size_t n, Clock::time_point now) {
    // Bytes whose serialisation has finished leave the bottleneck buffer.
    while (!d.serialising.empty() && d.serialising.front().first <= now) {
      d.queued_bytes -= d.serialising.front().second;
      d.serialising.pop_front();
    }
    if (d.cfg.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < d.cfg.loss) {
      ++d.counts.lost;
      return;
    }
    Clock::time_point leave = now;
    if (d.cfg.rate > 0) {
      if (d.queued_bytes + n > d.cfg.queue_bytes) {
        ++d.counts.overflowed;
        return;
      }
      const auto serialise = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(n) * 1e9 / d.cfg.rate));
      leave = std::max(now, d.link_free) + serialise;
      d.link_free = leave;
      d.queued_bytes += n;
      d.serialising.emplace_back(leave, n);
    }
    d.queue.push_back({leave + d.cfg.delay, std::vector<std::uint8_t>(data, data + n)});
  }

  // `to` null: the socket is connected.
  void flush(Direction& d, int fd, const sockaddr* to, socklen_t to_len, Clock::time_point now) {
    while (!d.queue.empty() && d.queue.front().due <= now) {
      const auto& p = d.queue.front();
      (void)::sendto(fd, p.data.data(), p.data.size(), MSG_DONTWAIT, to, to_len);
      ++d.counts.forwarded;
      d.queue.pop_front();
    }
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage client{};
    socklen_t client_len = 0;
    for (;;) {
      auto now = Clock::now();
      std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
      for (const auto& d : dir_) {
        if (!d.queue.empty()) wait = std::clamp<std::chrono::nanoseconds>(d.queue.front().due - now, {}, wait);
      }
      pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stop_, POLLIN, 0}};
      const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
      ::ppoll(fds, 3, &ts, nullptr);
      if (fds[2].revents) return;
      now = Clock::now();
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     &from_len);
        if (n < 0) break;
        client = from;
        client_len = from_len;
        take(dir_[0], buf.data(), static_cast<std::size_t>(n), now);
      }
      for (;;) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        take(dir_[1], buf.data(), static_cast<std::size_t>(n), now);
      }
      now = Clock::now();
      flush(dir_[0], back_, nullptr, 0, now);
      if (client_len != 0) flush(dir_[1], front_, reinterpret_cast<const sockaddr*>(&client), client_len, now);
    }
  }

  int front_ = -1, back_ = -1, stop_ = -1;
  std::uint16_t port_ = 0;
  std::mt19937 rng_;
  Direction dir_[2];
  std::thread thread_;
};

}  // namespace quarn::test_support
