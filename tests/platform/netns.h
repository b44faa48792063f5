#pragma once
// Test helpers for running a test body inside a network namespace of its own.
//
// run_in_netns forks; the child unshares its network namespace (root only),
// runs the body with GoogleTest assertions and reports through its exit
// status: 0 passed, 1 failed, kNetnsSkipExit skipped (reason sent over a
// pipe). The parent bounds the child in time and kills it when it overruns.
// Nothing the child does is visible outside its namespace.
//
// The child must not use anything that needs threads inherited from the
// parent (the blocking pool, an io_context created before the fork): make a
// fresh io_context in the body.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/required_peer.h"

namespace quarn::test {

inline constexpr int kNetnsSkipExit = 77;

enum class NetnsStatus { Passed, Failed, Skipped, TimedOut, Crashed };

struct NetnsOutcome {
  NetnsStatus status = NetnsStatus::Failed;
  std::string detail;
};

namespace netns_detail {
inline int& skip_pipe() {
  static int fd = -1;
  return fd;
}
}  // namespace netns_detail

// In the child: ends the child as skipped, with a reason.
[[noreturn]] inline void netns_skip(const std::string& why) {
  int fd = netns_detail::skip_pipe();
  if (fd >= 0) {
    ssize_t n = ::write(fd, why.data(), why.size());
    (void)n;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(kNetnsSkipExit);
}

// Forks; the child enters its network namespace with `enter` (which
// answers an error text, empty on success) and runs the body. See
// run_in_netns.
template <class Enter, class Body>
NetnsOutcome run_in_netns_with(Enter enter, Body body, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {NetnsStatus::Skipped, "pipe failed"};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {NetnsStatus::Skipped, std::string("fork failed: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    netns_detail::skip_pipe() = fds[1];
    if (const std::string why = enter(); !why.empty()) netns_skip(why);
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception in namespace child: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception in namespace child";
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit: the child must not run the parent's exit handlers.
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }

  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool done = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      done = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    return {NetnsStatus::TimedOut, "namespace child did not finish in time"};
  }
  std::string reason;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reason.append(buf, std::size_t(n));
  ::close(fds[0]);

  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {NetnsStatus::Passed, {}};
    if (code == kNetnsSkipExit) return {NetnsStatus::Skipped, reason};
    return {NetnsStatus::Failed, "namespace child exited with status " + std::to_string(code)};
  }
  return {NetnsStatus::Crashed, "namespace child killed by signal " + std::to_string(WTERMSIG(status))};
}

template <class Body>
NetnsOutcome run_in_netns(Body body, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  auto unshare_net = [] {
    if (::unshare(CLONE_NEWNET) == 0) return std::string();
    return std::string("cannot create a network namespace: ") + std::strerror(errno);
  };
  return run_in_netns_with(unshare_net, std::move(body), limit);
}

// The same in the named namespace `name` (made with `ip netns add`).
template <class Body>
NetnsOutcome run_in_named_netns(const std::string& name, Body body,
                                std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  auto join = [name] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open network namespace ") + name + ": " + std::strerror(errno);
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    const int e = errno;
    ::close(fd);
    if (joined) return std::string();
    return std::string("cannot enter network namespace ") + name + ": " + std::strerror(e);
  };
  return run_in_netns_with(join, std::move(body), limit);
}

// Runs `body` in a namespace child and turns the outcome into the test's
// result; a run without namespaces (or a child that ends with netns_skip)
// fails when peers are required and skips otherwise.
#define QUARN_IN_NETNS(...)                                                          \
  do {                                                                               \
    ::quarn::test::NetnsOutcome netns_outcome_ = ::quarn::test::run_in_netns(__VA_ARGS__); \
    if (netns_outcome_.status == ::quarn::test::NetnsStatus::Skipped) {              \
      QUARN_MISSING(netns_outcome_.detail);                                          \
    }                                                                                \
    EXPECT_EQ(netns_outcome_.status, ::quarn::test::NetnsStatus::Passed) << netns_outcome_.detail; \
  } while (0)

#define QUARN_IN_NAMED_NETNS(name, ...)                                                        \
  do {                                                                                         \
    ::quarn::test::NetnsOutcome netns_outcome_ = ::quarn::test::run_in_named_netns(name, __VA_ARGS__); \
    if (netns_outcome_.status == ::quarn::test::NetnsStatus::Skipped) {                        \
      QUARN_MISSING(netns_outcome_.detail);                                                    \
    }                                                                                          \
    EXPECT_EQ(netns_outcome_.status, ::quarn::test::NetnsStatus::Passed) << netns_outcome_.detail; \
  } while (0)

// ---- Namespace set-up (call in the child) --------------------------------

inline int ioctl_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

inline bool copy_ifname(char (&dst)[IFNAMSIZ], const std::string& name) {
  if (name.size() >= IFNAMSIZ) return false;
  std::memset(dst, 0, IFNAMSIZ);
  std::memcpy(dst, name.data(), name.size());
  return true;
}

inline bool link_up(const std::string& name) {
  int s = ioctl_socket();
  if (s < 0) return false;
  ifreq ifr{};
  bool ok = copy_ifname(ifr.ifr_name, name) && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

inline sockaddr_in ipv4_sockaddr(const char* text) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &sin.sin_addr);
  return sin;
}

// Adds an IPv4 address with a netmask to an interface or an alias label
// ("lo:1").
inline bool add_ipv4_address(const std::string& label, const char* address, const char* netmask) {
  int s = ioctl_socket();
  if (s < 0) return false;
  ifreq ifr{};
  bool ok = copy_ifname(ifr.ifr_name, label);
  if (ok) {
    sockaddr_in a = ipv4_sockaddr(address);
    std::memcpy(&ifr.ifr_addr, &a, sizeof a);
    ok = ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  }
  if (ok) {
    sockaddr_in m = ipv4_sockaddr(netmask);
    std::memcpy(&ifr.ifr_netmask, &m, sizeof m);
    ok = ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// Adds an IPv6 address with a prefix length to an interface (a TUN device
// is NOARP, so the kernel skips duplicate-address detection and the
// address is usable at once).
inline bool add_ipv6_address(const std::string& name, const char* address, unsigned prefix) {
  // Without duplicate address detection the address is usable at once: a
  // tentative one cannot be bound for the second or so DAD takes, longer on
  // a busy machine. (The setting belongs to the test's own namespace.)
  if (FILE* f = std::fopen(("/proc/sys/net/ipv6/conf/" + name + "/accept_dad").c_str(), "w")) {
    std::fputs("0", f);
    std::fclose(f);
  }
  struct {  // the kernel's in6_ifreq
    in6_addr addr;
    std::uint32_t prefixlen;
    int ifindex;
  } req{};
  if (::inet_pton(AF_INET6, address, &req.addr) != 1) return false;
  req.prefixlen = prefix;
  req.ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  if (req.ifindex == 0) return false;
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const bool ok = ::ioctl(s, SIOCSIFADDR, &req) == 0;
  ::close(s);
  if (!ok) return false;
  // The address may still be tentative for a moment after the ioctl (the
  // link's carrier, a busy machine): wait until a socket can be bound to it.
  sockaddr_in6 probe{};
  probe.sin6_family = AF_INET6;
  probe.sin6_addr = req.addr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int b = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (b < 0) return false;
    const int r = ::bind(b, reinterpret_cast<const sockaddr*>(&probe), sizeof probe);
    const int err = errno;
    ::close(b);
    if (r == 0) return true;
    if (err != EADDRNOTAVAIL || std::chrono::steady_clock::now() >= until) return false;
    ::poll(nullptr, 0, 10);
  }
}

// Routes an IPv4 network to a device.
inline bool add_ipv4_route(const char* network, const char* netmask, const std::string& device) {
  int s = ioctl_socket();
  if (s < 0) return false;
  rtentry rt{};
  sockaddr_in dst = ipv4_sockaddr(network);
  sockaddr_in mask = ipv4_sockaddr(netmask);
  std::memcpy(&rt.rt_dst, &dst, sizeof dst);
  std::memcpy(&rt.rt_genmask, &mask, sizeof mask);
  rt.rt_flags = RTF_UP;
  std::string dev = device;
  rt.rt_dev = dev.data();
  bool ok = ::ioctl(s, SIOCADDRT, &rt) == 0;
  ::close(s);
  return ok;
}

// Creates a TUN device (no packet information header) and returns its
// non-blocking descriptor, or -1.
inline int open_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (!copy_ifname(ifr.ifr_name, name) || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads IPv4 packets from a TUN descriptor for up to `wait` and returns the
// first one whose destination is `dst` (empty when none came).
inline std::string read_ipv4_packet_to(int tun_fd, const char* dst, std::chrono::milliseconds wait) {
  in_addr want{};
  ::inet_pton(AF_INET, dst, &want);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{tun_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[2048];
    ssize_t n = ::read(tun_fd, buf, sizeof buf);
    if (n < 20) continue;
    if ((static_cast<unsigned char>(buf[0]) >> 4) != 4) continue;  // IPv6 housekeeping traffic
    if (std::memcmp(buf + 16, &want, 4) == 0) return std::string(buf, std::size_t(n));
  }
}

// ---- Socket table ----------------------------------------------------------

// TCP states as in /proc/net/tcp.
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpSynSent = 2;

// Counts the IPv4 TCP sockets of this network namespace whose remote address
// is `remote` (any port) and whose state is `state`.
inline int count_tcp4_sockets(const char* remote, int state) {
  in_addr a{};
  ::inet_pton(AF_INET, remote, &a);
  char want[9];
  std::snprintf(want, sizeof want, "%08X", a.s_addr);
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, st;
    fields >> slot >> local >> rem >> st;
    if (rem.size() < 8 || rem.compare(0, 8, want) != 0) continue;
    if (std::stoi(st, nullptr, 16) == state) ++count;
  }
  return count;
}

inline bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace quarn::test
