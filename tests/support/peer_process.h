#pragma once
// Starting and stopping the peer programs the end-to-end tests talk to, all
// on loopback: free ports, a child process that dies with the test, and
// waiting until a peer accepts connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/required_peer.h"
#include "tests/support/wait.h"

extern char** environ;

namespace quarn::test_support {

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks; the
// port is stored in `port`.
inline int bound_socket(int type, std::uint16_t& port) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return s;
}

// Whether `port` can be bound right now for UDP and TCP on 127.0.0.1 and
// for TCP on ::1.
inline bool port_bindable(std::uint16_t port) {
  const auto binds = [](int family, int type, std::uint16_t p) {
    const int s = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool ok;
    if (family == AF_INET6) {
      sockaddr_in6 sa6{};
      sa6.sin6_family = AF_INET6;
      sa6.sin6_addr = in6addr_loopback;
      sa6.sin6_port = htons(p);
      ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0;
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(p);
      ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ::close(s);
    return ok;
  };
  return binds(AF_INET, SOCK_STREAM, port) && binds(AF_INET, SOCK_DGRAM, port) && binds(AF_INET6, SOCK_STREAM, port);
}

// The ports free_port hands out: those just below the kernel's ephemeral
// range, which no socket bound to port 0 and no outgoing connection ever
// takes, so a port stays free between its handing out and the peer's bind
// however slowly the peer starts.
inline std::pair<std::uint16_t, std::uint16_t> handed_out_range() {
  unsigned low = 32768;
  unsigned high = 60999;
  if (std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range"); !(in >> low >> high)) low = 32768, high = 60999;
  if (low >= 1024 + 4096) return {static_cast<std::uint16_t>(std::max(1024u, low - 16384)), static_cast<std::uint16_t>(low - 1)};
  return {static_cast<std::uint16_t>(high + 1), 65535};
}

// The test processes that share a network namespace (ctest runs a whole
// suite in one) reserve their ports against each other: a port is handed
// out together with a socket bound to its name in the namespace's abstract
// socket space, which no other process can bind while this one lives. -1
// when another process holds the name.
inline int reserve_port_name(std::uint16_t port) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name = "quarn-test-port-" + std::to_string(port);
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A port free for both UDP and TCP on 127.0.0.1 and for TCP on ::1 (at the
// time of asking), never handed out before in this process nor held by
// another test process of this network namespace, and outside the range
// the kernel picks ports from.
inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  static std::vector<int> names;
  static std::uint32_t seed = static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                              static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto [first, last] = handed_out_range();
  const unsigned span = last - first + 1u;
  std::lock_guard lock(mutex);
  for (unsigned attempt = 0; attempt < span; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    const auto port = static_cast<std::uint16_t>(first + (seed >> 8) % span);
    if (handed_out.contains(port)) continue;
    const int held = reserve_port_name(port);
    if (held < 0) continue;
    if (!port_bindable(port)) {
      ::close(held);
      continue;
    }
    handed_out.insert(port);
    names.push_back(held);
    return port;
  }
  throw std::runtime_error("no free port");
}

// 127.0.0.1:port as a socket address.
inline sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A TCP client connected to 127.0.0.1:port (or [::1]:port), or -1.
inline int connect_loopback(std::uint16_t port, bool ipv6 = false) {
  const int t = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) return -1;
  int rc;
  if (ipv6) {
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_loopback;
    sa6.sin6_port = htons(port);
    rc = ::connect(t, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6);
  } else {
    const sockaddr_in sa = loopback_v4(port);
    rc = ::connect(t, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(t);
    return -1;
  }
  return t;
}

// Whether `port` accepts TCP connections on 127.0.0.1 (or on ::1).
inline bool tcp_port_accepts(std::uint16_t port, bool ipv6 = false) {
  const int t = connect_loopback(port, ipv6);
  if (t < 0) return false;
  ::close(t);
  return true;
}

// Whether some socket listens for TCP on `port` (any address, IPv4 or
// IPv6) in this network namespace. Unlike a probing connection it does not
// count as a client, for peers that serve exactly one.
// The connections waiting in the accept queue of the socket that listens
// on `port` (the kernel's count of its backlog), or nothing when none does.
inline std::optional<std::size_t> tcp_accept_queue(std::uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    std::optional<std::size_t> found;
    while (!found && std::fgets(line, sizeof line, f)) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue ...": the
      // local port ends the second field, state 0A is LISTEN, and a
      // listener's rx_queue is its accept queue.
      char local[128], remote[128], state[8];
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line, "%*s %127s %127s %7s %lx:%lx", local, remote, state, &tx, &rx) != 5) continue;
      const std::size_t n = std::strlen(local);
      if (n > 5 && std::strcmp(local + n - 5, want) == 0 && std::strcmp(state, "0A") == 0) found = rx;
    }
    std::fclose(f);
    if (found) return found;
  }
  return std::nullopt;
}

inline bool tcp_port_listening(std::uint16_t port) { return tcp_accept_queue(port).has_value(); }

inline bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

// The whole of a text file (a peer's log); empty when it cannot be read.
inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How often `what` occurs in `text` (a peer's log lines).
inline int count_occurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
  return n;
}

// A child process whose output goes to `log_path` (or nowhere), stopped with
// SIGTERM; it also gets SIGTERM when the test process dies first.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const std::string& path, std::vector<std::string> args, const std::string& log_path = "/dev/null") {
    if (const auto missing = missing_program(path); !missing.empty()) throw std::runtime_error(missing);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + path);
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(path.c_str(), argv.data(), environ);
      ::_exit(127);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  pid_t pid() const noexcept { return pid_; }
  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // Asks the peer to end (SIGTERM) and waits for it; a peer still there
  // after five seconds is killed. (socat, for one, now and then stays in
  // its select loop after taking a SIGTERM.)
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until `port` accepts TCP connections on 127.0.0.1 (or on ::1).
inline void wait_for_tcp(PeerProcess& process, std::uint16_t port, const std::string& what, bool ipv6 = false) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcp_port_accepts(port, ipv6)) return;
    if (process.exited()) throw std::runtime_error(what + " exited at start");
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error(what + " did not start");
}

// Waits until some socket listens on `port` (see tcp_port_listening).
inline void wait_for_listener(PeerProcess& process, std::uint16_t port, const std::string& what) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcp_port_listening(port)) return;
    if (process.exited()) throw std::runtime_error(what + " exited at start");
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error(what + " did not start");
}

}  // namespace quarn::test_support
