#pragma once
// Peers for the outbound tests, all on loopback and started by the tests
// themselves: nginx serving a file of known bytes, tinyproxy and squid as
// HTTP CONNECT proxies, stunnel wrapping a proxy in TLS, a socat UDP echo
// and a scripted TCP server on its own thread. Also: free ports, running a
// task to completion on the test thread's event loop, and plain HTTP/1.0
// GETs over a ProxyConn.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async.h"
#include "common/net.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "common/proxy.h"
#include "tests/transport/test_pki.h"

extern char** environ;

namespace quarn::proxy_test {

using namespace std::chrono_literals;
using transport::testing::TempDir;

// ---- Event loop ----------------------------------------------------------------

// The event loop of the test thread. It lives as long as the process, so
// that sockets and connections made in one `run` stay usable in the next.
inline boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

// Runs `task` on the test thread's event loop until it completes (or throws
// after `limit`).
template <class T>
T run(Task<T> task, std::chrono::milliseconds limit = 30s) {
  boost::asio::io_context& io = test_io();
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(20ms);
  }
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("test task timed out");
  // Let work the task left behind run once (cancellations posted by dropped
  // connections), so their sockets close before the loop goes away.
  for (int i = 0; i < 16 && io.poll() != 0; ++i) {
  }
  return fut.get();
}

// ---- Ports and processes -------------------------------------------------------

using test_support::free_port;
using test_support::have_program;
using test_support::PeerProcess;
using test_support::tcp_port_accepts;
using test_support::wait_for_tcp;

inline SocketAddr loopback4(std::uint16_t port) { return SocketAddr(IpAddr::v4(127, 0, 0, 1), port); }

// ---- nginx -----------------------------------------------------------------------

// nginx on 127.0.0.1 and ::1 serving /blob: `blob_size` pseudo-random bytes.
// Its request and send timeouts are long: a test may open many streams
// first and use them one after another on a slow, busy machine (nginx's
// 60 s default closed the last of 64 such streams before their request).
class NginxPeer {
 public:
  static constexpr const char* kPath = "/usr/sbin/nginx";

  explicit NginxPeer(std::size_t blob_size = 1 << 20) {
    port_ = free_port();
    const auto& d = dir_.path();
    std::filesystem::create_directories(d / "www");
    std::mt19937_64 rng(0x5eed'0001);
    blob_.resize(blob_size);
    for (auto& b : blob_) b = static_cast<std::uint8_t>(rng() >> 56);
    dir_.write("www/blob", std::string(blob_.begin(), blob_.end()));
    const std::string p = d.string();
    process_ = test_support::start_nginx(p, "  default_type application/octet-stream;\n  client_header_timeout 600s;\n"
                                                "  send_timeout 600s;\n  server {\n    listen 127.0.0.1:" +
                                                std::to_string(port_) + ";\n    listen [::1]:" + std::to_string(port_) +
                                                ";\n    root " + p + "/www;\n  }\n");
    wait_for_tcp(*process_, port_, "nginx");
  }

  std::uint16_t port() const { return port_; }
  const std::vector<std::uint8_t>& blob() const { return blob_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> blob_;
  std::unique_ptr<PeerProcess> process_;
};

// ---- HTTP proxies ----------------------------------------------------------------

// tinyproxy on 127.0.0.1, CONNECT allowed to `connect_ports`, with Basic
// authentication when `user` is not empty.
class TinyproxyPeer {
 public:
  static constexpr const char* kPath = "/usr/bin/tinyproxy";

  explicit TinyproxyPeer(std::vector<std::uint16_t> connect_ports, const std::string& user = {},
                         const std::string& password = {}) {
    port_ = free_port();
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                       "MaxClients 32\nLogLevel Info\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    for (std::uint16_t p : connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
    const std::string conf_path = dir_.write("tinyproxy.conf", conf);
    process_ = std::make_unique<PeerProcess>(kPath, std::vector<std::string>{"tinyproxy", "-d", "-c", conf_path},
                                             (dir_.path() / "out.log").string());
    wait_for_tcp(*process_, port_, "tinyproxy");
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// squid on 127.0.0.1, CONNECT allowed only to `connect_port`, no cache.
// With `user`, Basic authentication is required, checked against
// `password_hash` (an MD5-crypt hash as `openssl passwd -1` prints it).
// Squid drops its rights to the "proxy" user, so its directory is opened up.
class SquidPeer {
 public:
  static constexpr const char* kPath = "/usr/sbin/squid";
  static constexpr const char* kNcsaAuth = "/usr/lib/squid/basic_ncsa_auth";

  explicit SquidPeer(std::uint16_t connect_port, const std::string& user = {}, const std::string& password_hash = {}) {
    port_ = free_port();
    const std::string p = dir_.path().string();
    ::chmod(p.c_str(), 0777);
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\nacl SSL_ports port " +
                       std::to_string(connect_port) + "\nacl CONNECT method CONNECT\n";
    if (!user.empty()) {
      const std::string passwd = dir_.write("passwd", user + ":" + password_hash + "\n");
      conf += std::string("auth_param basic program ") + kNcsaAuth + " " + passwd +
              "\nauth_param basic children 1\nauth_param basic realm test\nacl authed proxy_auth REQUIRED\n"
              "http_access deny CONNECT !SSL_ports\nhttp_access deny !authed\n";
    } else {
      conf += "http_access deny CONNECT !SSL_ports\n";
    }
    conf += "http_access allow localhost\nhttp_access deny all\npid_filename " + p + "/squid.pid\ncache_log " + p +
            "/cache.log\naccess_log " + p + "/access.log\ncache deny all\ncache_mem 8 MB\n"
            "shutdown_lifetime 0 seconds\ncoredump_dir " + p + "\n";
    const std::string conf_path = dir_.write("squid.conf", conf);
    process_ = std::make_unique<PeerProcess>(kPath, std::vector<std::string>{"squid", "-N", "-f", conf_path},
                                             p + "/out.log");
    wait_for_tcp(*process_, port_, "squid");
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// ---- SOCKS5 ----------------------------------------------------------------------

// dante on 127.0.0.1 without authentication, relaying to loopback.
class PlainDantePeer {
 public:
  PlainDantePeer() {
    port_ = free_port();
    const std::string p = dir_.path().string();
    const std::string conf = "logoutput: " + p + "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                             "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                             "user.privileged: root\nuser.unprivileged: nobody\n"
                             "client pass {\n  from: 127.0.0.0/8 to: 0/0\n}\n"
                             "socks pass {\n  from: 0/0 to: 0/0\n  command: connect\n}\n";
    const std::string conf_path = dir_.write("danted.conf", conf);
    process_ = std::make_unique<PeerProcess>("/usr/sbin/danted", std::vector<std::string>{"danted", "-f", conf_path},
                                             p + "/out.log");
    wait_for_tcp(*process_, port_, "danted");
  }
  std::uint16_t port() const { return port_; }
  void stop() { process_->stop(); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// stunnel accepting TLS on 127.0.0.1 (the test PKI's leaf with its
// intermediate) and forwarding the plaintext to `backend_port`.
class StunnelPeer {
 public:
  static constexpr const char* kPath = "/usr/bin/stunnel4";

  explicit StunnelPeer(std::uint16_t backend_port) {
    port_ = free_port();
    const auto& pki = transport::testing::TestPki::get();
    const std::string cert = dir_.write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir_.write("key.pem", pki.leaf.key_pem);
    const std::string p = dir_.path().string();
    const std::string conf = "foreground = yes\npid = " + p + "/stunnel.pid\noutput = " + p +
                             "/stunnel.log\ndebug = 5\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port_) +
                             "\nconnect = 127.0.0.1:" + std::to_string(backend_port) + "\ncert = " + cert +
                             "\nkey = " + key + "\n";
    const std::string conf_path = dir_.write("stunnel.conf", conf);
    process_ = std::make_unique<PeerProcess>(kPath, std::vector<std::string>{"stunnel4", conf_path}, p + "/out.log");
    wait_for_tcp(*process_, port_, "stunnel");
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// ---- UDP echo --------------------------------------------------------------------

// socat echoing every datagram back to its sender, on 127.0.0.1 or ::1.
class SocatUdpEcho {
 public:
  static constexpr const char* kPath = "/usr/bin/socat";

  // The free port is only free when it is picked: a test running beside this
  // one may take it as an ephemeral port before socat binds it, and socat then
  // exits. Such a start is tried again on another port.
  explicit SocatUdpEcho(bool ipv6 = false) {
    for (int attempt = 0;; ++attempt) {
      if (start(ipv6)) return;
      if (attempt == 4) throw std::runtime_error("socat exited at start");
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  bool start(bool ipv6) {
    port_ = free_port();
    const std::string listen = ipv6 ? "UDP6-RECVFROM:" + std::to_string(port_) + ",bind=[::1],fork"
                                    : "UDP4-RECVFROM:" + std::to_string(port_) + ",bind=127.0.0.1,fork";
    process_ =
        std::make_unique<PeerProcess>(kPath, std::vector<std::string>{"socat", "-b", "65536", listen, "EXEC:cat"});
    // socat binds at once; give it a moment to get there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && !udp_port_bound(ipv6)) {
      if (process_->exited()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  bool udp_port_bound(bool ipv6) const {
    int u = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool in_use = false;
    if (ipv6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sa.sin6_port = htons(port_);
      in_use = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port_);
      in_use = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    }
    ::close(u);
    return in_use;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// ---- Scripted TCP server ---------------------------------------------------------

// Accepts connections on 127.0.0.1 in a thread and runs `body` on each, one
// after another, with the connected descriptor (closed afterwards).
class ScriptedTcpServer {
 public:
  using Body = std::function<void(int fd)>;

  explicit ScriptedTcpServer(Body body) : body_(std::move(body)) {
    fd_ = test_support::bound_socket(SOCK_STREAM, port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedTcpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

  // Blocking helpers for bodies.
  // Reads until the bytes end with CR LF CR LF (or the peer closes).
  static std::string read_head(int fd) {
    std::string out;
    char c = 0;
    while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out.push_back(c);
    return out;
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      body_(c);
      ::close(c);
    }
  }

  Body body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;  // last: it uses the members above
};

// ---- HTTP over a ProxyConn -------------------------------------------------------

// Sends "GET {path} HTTP/1.0" over the stream and reads until the end of the
// stream; returns the body (everything after the header block), or throws.
inline Task<std::vector<std::uint8_t>> http_get(ProxyConn& conn, std::string path, std::string host = "localhost") {
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const ConstByteSpan bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto w = co_await write_all(conn, bytes);
  if (!w) throw std::runtime_error("write: " + w.error().to_string());
  auto f = co_await conn.poll_flush();
  if (!f) throw std::runtime_error("flush: " + f.error().to_string());
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await conn.poll_read(ByteSpan(buf));
    if (!n) throw std::runtime_error("read: " + n.error().to_string());
    if (*n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  const std::string_view text(reinterpret_cast<const char*>(all.data()), all.size());
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos || !text.starts_with("HTTP/1.1 200")) {
    throw std::runtime_error("bad response: " + std::string(text.substr(0, 64)));
  }
  co_return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(end + 4), all.end());
}

// Dials the target through the adapter and fetches /blob; "ok" when the
// body equals `expected`, otherwise what went wrong.
inline Task<std::string> fetch_blob(ProxyAdapter& adapter, Metadata md, const std::vector<std::uint8_t>& expected) {
  const DialContext ctx;
  auto conn = co_await adapter.dial_tcp(md, ctx);
  if (!conn) co_return conn.error().to_string();
  auto body = co_await http_get(**conn, "/blob");
  co_return body == expected ? "ok" : "body differs (" + std::to_string(body.size()) + " bytes)";
}

// Sends datagrams of the given sizes to the echo through the association and
// checks that each comes back unchanged from the echo's address.
inline Task<std::string> echo_datagrams(ProxyAdapter& adapter, SocketAddr echo,
                                        std::vector<std::size_t> sizes = {1, 100, 1400, 4000}) {
  const DialContext ctx;
  Metadata md;
  md.network = Network::Udp;
  md.destination_ip = echo.ip();
  md.destination_port = echo.port();
  auto conn = co_await adapter.dial_udp(md, ctx);
  if (!conn) co_return conn.error().to_string();
  PacketConnPtr pc = std::move(*conn);
  std::vector<std::uint8_t> buf(65536);
  std::mt19937 rng(static_cast<std::uint32_t>(sizes.size() * 7 + 1));
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    auto sent = co_await pc->write_packet(ConstByteSpan(payload), echo);
    if (!sent) co_return "send: " + sent.error().to_string();
    if (*sent != size) co_return "short send";
    auto got = co_await pc->read_packet(ByteSpan(buf));
    if (!got) co_return "read: " + got.error().to_string();
    if (got->from != echo) co_return "reply from " + got->from.to_string();
    if (std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->len)) != payload) {
      co_return "payload of " + std::to_string(size) + " bytes differs";
    }
  }
  co_return "ok";
}

}  // namespace quarn::proxy_test
